// Benchmark driver for the triggered recorder: one recording from "hw:2,0" into ./base.pcm,
// with /dev/null as the caller's descriptor, stopped by the real watchdog ten seconds after it
// has seen the recording running with a wake-up pending (raised here before the start).
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "app_task_mic_dev.h"
#include "com_test.h"
#include "record.h"

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if_awake.store(1);
  pthread_t watchdog;
  if (pthread_create(&watchdog, nullptr, time_count, nullptr) != 0) return 2;
  const int fd = open("/dev/null", O_WRONLY);
  get_the_record_sound(fd, nullptr);
  return 0;
}
