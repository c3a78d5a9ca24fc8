#include "record.h"

std::atomic<int32_t> init_success{1};
std::atomic<int32_t> record_finish{0};
