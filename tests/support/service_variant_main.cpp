// The service for tests that need its copy of another cap or speed, or a log of another budget:
// the settings come from the environment, then the service runs as it ships.
// MIC_TEST_COPY_CAP_BYTES: the copy's cap in bytes; MIC_TEST_COPY_WRITE_DELAY_MS: a pause before
// every write of the copy; MIC_TEST_LOG_BUDGET_BYTES: the log's budget in bytes a second.
#include <cstdint>
#include <cstdlib>

#include "app_task_mic_dev.h"
#include "live_copy.h"
#include "service_log.h"

int main(int argc, char **argv) {
  uint64_t cap_bytes = LIVE_COPY_CAP_BYTES;
  int32_t write_delay_ms = 0;
  if (const char *cap = getenv("MIC_TEST_COPY_CAP_BYTES")) cap_bytes = strtoull(cap, nullptr, 10);
  if (const char *delay = getenv("MIC_TEST_COPY_WRITE_DELAY_MS")) write_delay_ms = atoi(delay);
  live_copy_set_for_tests(cap_bytes, write_delay_ms);
  if (const char *budget = getenv("MIC_TEST_LOG_BUDGET_BYTES"))
    service_log_set_budget_for_tests(static_cast<uint32_t>(strtoul(budget, nullptr, 10)));
  return app_task_mic_dev_main(argc, argv);
}
