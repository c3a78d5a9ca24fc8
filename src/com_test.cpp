#include "com_test.h"

std::atomic<int32_t> if_awake{0};
std::atomic<int32_t> angle_int{0};
std::mutex wakeup_flag_lock;
