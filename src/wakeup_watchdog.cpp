// The recording watchdog and the serial wake-up listener's body, tied by the wake-up flags.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "app_task_mic_dev.h"
#include "com_test.h"
#include "record.h"
#include "service_log.h"

namespace {

constexpr time_t WATCHDOG_DELAY_S = 10;

void sleep_seconds(time_t seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void (*watchdog_sleep)(time_t seconds) = sleep_seconds;

void *time_count(void *args) {
  (void)args;
  for (;;) {
    int32_t recorder_state = init_success.load();
    if (recorder_state != 0) {
      init_success.wait(recorder_state);
      continue;
    }
    if (if_awake.load() == 0) {
      if_awake.wait(0);
      continue;
    }
    // Counted from the first moment both hold; a wake-up raised meanwhile does not extend it.
    watchdog_sleep(WATCHDOG_DELAY_S);
    stop_pending_recording();
  }
}

void stop_pending_recording() {
  std::lock_guard<std::mutex> lock(wakeup_flag_lock);
  record_finish.store(1);
  if_awake.store(0);
  if_awake.notify_all();
}

void clear_record_finish_while_awake() {
  // Test and store under the watchdog's lock: a pass that saw if_awake set must not write its
  // 0 after the watchdog's stop (record_finish = 1, if_awake = 0) and cancel it.
  std::lock_guard<std::mutex> lock(wakeup_flag_lock);
  if (if_awake.load() != 0) record_finish.store(0);
}

void *serial_wakeup_listener(const char *uartname) {
  const int32_t fd = open_port(uartname);
  if (fd < 0) {
    service_say(STDOUT_FILENO, "open %s is failed\n", uartname);
    return nullptr;
  }
  // The array may still talk with the line unconfigured; keep reading either way.
  set_opt(fd, 115200, 8, 'N', 1);
  for (;;) {
    // Paced, not blocking: the flag step below must run about once a millisecond even on a
    // silent line, and VMIN 0 makes the read return at once.
    usleep(1000);
    uint8_t byte = 0;
    if (read(fd, &byte, 1) > 0) deal_with(byte);
    clear_record_finish_while_awake();
  }
}

void *com_wakeup(void *args) {
  (void)args;
  return serial_wakeup_listener(WAKEUP_SERIAL_DEVICE);
}

