// The parsers log to stdout on every input; libFuzzer reports on stderr, so stdout can go.
#pragma once

#include <fcntl.h>
#include <unistd.h>

inline void send_stdout_to_dev_null() {
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
}
