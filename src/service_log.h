// The connection manager's own lines on standard output and standard error: written at once
// when the descriptor takes them, otherwise kept in a bounded buffer and written when it does,
// so that a log nobody reads never stops the loop.
#pragma once

#include <poll.h>

#include <cstdint>

// One formatted line (or several) on STDOUT_FILENO or STDERR_FILENO. Never blocks: what the
// descriptor does not take now waits in a buffer of SERVICE_LOG_BUFFER_BYTES per descriptor;
// lines that do not fit are dropped and counted, and the count goes out in one line once there
// is room again.
[[gnu::format(printf, 2, 3)]] void service_say(int fd, const char *format, ...);
// The same for a line already formatted.
void service_say_text(int fd, const char *text);
// Descriptors with lines waiting, to be watched for POLLOUT (at most 2); their count.
int service_log_poll_fds(pollfd *fds);
// Writes what the descriptors take now.
void service_log_flush();
// In a freshly forked child: the service's waiting lines are not its own.
void service_log_forget();

constexpr uint32_t SERVICE_LOG_BUFFER_BYTES = 64u * 1024;
