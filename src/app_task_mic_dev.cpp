#include "app_task_mic_dev.h"

#include "com_test.h"
#include "mid_task_socket.h"
#include "record.h"

// ---- serial wake-up listener (com_wakeup) ----
// ---- end of serial wake-up listener ----

#ifndef APP_TASK_MIC_DEV_WITHOUT_MAIN
int main() { return 0; }
#endif
