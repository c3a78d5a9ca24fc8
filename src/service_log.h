// The service's one log writer: every line of the service's threads and of its client tasks
// reaches standard output or standard error through here, written only when the descriptor
// takes it, so that a log nobody reads never stops the loop or a client task; and one budget of
// bytes a second for every line clients cause.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

// One formatted line (or several) on STDOUT_FILENO or STDERR_FILENO. Never blocks: what the
// descriptor does not take now waits in a buffer of SERVICE_LOG_BUFFER_BYTES per descriptor;
// lines that do not fit are dropped and counted, and the count goes out in one line once there
// is room again, before any later line. In a client task the line goes whole, as one message,
// to the service's intake instead (dropped and counted when the intake is full; the count goes
// with a later line). Safe from any thread; in a client task also from a signal handler.
[[gnu::format(printf, 2, 3)]] void service_say(int fd, const char *format, ...);
// The same for a line already formatted.
void service_say_text(int fd, const char *text);
// Descriptors with lines waiting, to be watched for POLLOUT (at most 2); their count.
int service_log_poll_fds(pollfd *fds);
// Writes what the descriptors take now, and the budget's count line once its second is over.
void service_log_flush();
// In a freshly forked child: the service's waiting lines are not its own.
void service_log_forget();

// The intake of the client tasks' lines: one datagram socket pair, made by the service before
// its first fork, whose sending end every client task keeps. From then on the service's lines
// on standard output and every line from the intake count against the log budget. 0, or -1
// (the tasks then write nothing).
int32_t service_log_open_intake();
// The loop's end, to watch for POLLIN (-1 without an intake), and the end a client task keeps.
int32_t service_log_intake_fd();
int32_t service_log_task_end_fd();
// Readable intake: takes the waiting lines (a bounded number per call) into the log.
void service_log_read_intake();
// Milliseconds until the budget's count line is due (0: now), -1 while none is due.
int service_log_timeout_ms();
// In a client task just forked: its lines go to the intake from now on.
void service_log_enter_client_task();

constexpr uint32_t SERVICE_LOG_BUFFER_BYTES = 64u * 1024;
// Bytes of lines that clients cause, in all, per second.
constexpr uint32_t LOG_BUDGET_BYTES_PER_SECOND = 64u * 1024;
// The budget's bytes a second instead of LOG_BUDGET_BYTES_PER_SECOND, before the first line
// (the service's test variant: a test that counts every line of a storm keeps them all).
void service_log_set_budget_for_tests(uint32_t bytes_per_second);
// The longest line a client task sends whole (a dump of a 1024-byte block fits).
constexpr size_t SERVICE_LOG_LINE_MAX = 4000;

// The budget: a second opens with the first line after the last one ended; within it lines
// are taken while their bytes fit, the rest counted. A zero-filled budget has no second running.
struct LOG_BUDGET_T {
  int64_t window_end_ms;
  uint32_t bytes;
  uint32_t left_out;
};
// Whether a line of `bytes` may go out at now_ms (after log_budget_roll at the same now_ms);
// one that may not is counted.
bool log_budget_allow(LOG_BUDGET_T *budget, int64_t now_ms, size_t bytes);
// Ends the second when it is over at now_ms: the count of lines it left out (0 for none).
uint32_t log_budget_roll(LOG_BUDGET_T *budget, int64_t now_ms);
// Milliseconds until a due count may go out (0: now), -1 while none is due.
int log_budget_timeout_ms(const LOG_BUDGET_T *budget, int64_t now_ms);
