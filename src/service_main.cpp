// The service's process entry.
#include "app_task_mic_dev.h"

int main(int argc, char **argv) { return app_task_mic_dev_main(argc, argv); }
