// The service's one log writer: its buffers, the client tasks' intake, and the log budget.
#include "service_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "monotonic_time.h"

namespace {

constexpr int64_t LOG_BUDGET_WINDOW_MS = 1000;
// Lines taken from the intake per call: the loop's next period is never held up by a burst.
constexpr int INTAKE_LINES_PER_CALL = 64;
// Room in the intake for about a second of the budget's lines (the kernel may grant less).
constexpr int INTAKE_BUFFER_BYTES = 1 << 20;

struct pending_lines {
  int fd;
  std::array<char, SERVICE_LOG_BUFFER_BYTES> bytes;
  size_t length = 0;
  uint32_t dropped = 0;
};

// The service's threads all write through the buffers, under log_lock; a client task never
// touches them (the lock may have been held by another thread at its fork).
std::mutex log_lock;
pending_lines out_lines{STDOUT_FILENO, {}, 0, 0};
pending_lines err_lines{STDERR_FILENO, {}, 0, 0};
LOG_BUDGET_T budget{};
bool budget_on = false;
uint32_t budget_bytes_per_second = LOG_BUDGET_BYTES_PER_SECOND;

int intake_read_fd = -1;
int intake_send_fd = -1;
// In a client task: its lines go to the intake, and those it had no room for are counted here.
bool in_client_task = false;
std::atomic<uint32_t> task_dropped{0};

// An intake message: which descriptor, the lines the task dropped before it, then the text.
constexpr size_t INTAKE_HEAD_BYTES = 1 + sizeof(uint32_t);

pending_lines &lines_of(int fd) { return fd == STDERR_FILENO ? err_lines : out_lines; }

// Whether fd takes a write now without waiting: a pipe or socket that polls writable takes one
// of at most PIPE_BUF bytes whole; files and terminals always poll writable.
bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// Writes whole lines from the front while the descriptor takes them.
void write_waiting(pending_lines &lines) {
  while (lines.length > 0 && writable_now(lines.fd)) {
    size_t chunk = lines.length < PIPE_BUF ? lines.length : PIPE_BUF;
    // Cut after the last line feed in the chunk, so that no line is split between two writes.
    if (chunk < lines.length) {
      size_t cut = chunk;
      while (cut > 0 && lines.bytes[cut - 1] != '\n') --cut;
      if (cut > 0) chunk = cut;
    }
    ssize_t n = write(lines.fd, lines.bytes.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A log that fails (no reader) takes nothing, now or later.
      lines.length = 0;
      return;
    }
    memmove(lines.bytes.data(), lines.bytes.data() + n, lines.length - static_cast<size_t>(n));
    lines.length -= static_cast<size_t>(n);
  }
}

void append(pending_lines &lines, const char *text, size_t size) {
  if (lines.dropped > 0) {
    char note[96];
    int n = snprintf(note, sizeof note, "%u log lines dropped: the log did not take them\n", lines.dropped);
    if (n > 0 && lines.length + static_cast<size_t>(n) + size <= lines.bytes.size()) {
      memcpy(lines.bytes.data() + lines.length, note, static_cast<size_t>(n));
      lines.length += static_cast<size_t>(n);
      lines.dropped = 0;
    }
  }
  // While the note waits, every line waits behind it: none may overtake it.
  if (lines.dropped > 0 || lines.length + size > lines.bytes.size()) {
    ++lines.dropped;
    return;
  }
  memcpy(lines.bytes.data() + lines.length, text, size);
  lines.length += size;
}

// Under log_lock: the count line of a budget second that is over.
void roll_budget(int64_t now_ms) {
  uint32_t left_out = log_budget_roll(&budget, now_ms);
  if (left_out == 0) return;
  char line[128];
  int n = snprintf(line, sizeof line,
                   "[MID_TASK_SOCKET]%u log lines left out: the log takes at most %u bytes a second\n", left_out,
                   budget_bytes_per_second);
  if (n > 0) append(out_lines, line, static_cast<size_t>(n));
}

// Under log_lock: a line that counts against the budget.
void append_budgeted(pending_lines &lines, const char *text, size_t size) {
  int64_t now = monotonic_ms();
  roll_budget(now);
  if (log_budget_allow(&budget, now, size)) append(lines, text, size);
}

// In a client task: the line as one message, never waiting. Only calls that a signal handler
// may make.
void send_to_intake(int fd, const char *text, size_t size) {
  if (intake_send_fd < 0) return;
  char message[INTAKE_HEAD_BYTES + SERVICE_LOG_LINE_MAX];
  if (size > SERVICE_LOG_LINE_MAX) size = SERVICE_LOG_LINE_MAX;
  uint32_t dropped = task_dropped.exchange(0);
  message[0] = static_cast<char>(fd == STDERR_FILENO ? STDERR_FILENO : STDOUT_FILENO);
  memcpy(message + 1, &dropped, sizeof dropped);
  memcpy(message + INTAKE_HEAD_BYTES, text, size);
  ssize_t n;
  do {
    n = send(intake_send_fd, message, INTAKE_HEAD_BYTES + size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) task_dropped.fetch_add(dropped + 1);
}

}  // namespace

bool log_budget_allow(LOG_BUDGET_T *b, int64_t now_ms, size_t bytes) {
  if (b->window_end_ms == 0) b->window_end_ms = now_ms + LOG_BUDGET_WINDOW_MS;
  if (b->left_out == 0 && b->bytes + bytes <= budget_bytes_per_second) {
    b->bytes += static_cast<uint32_t>(bytes);
    return true;
  }
  ++b->left_out;
  return false;
}

uint32_t log_budget_roll(LOG_BUDGET_T *b, int64_t now_ms) {
  if (b->window_end_ms == 0 || now_ms < b->window_end_ms) return 0;
  uint32_t left_out = b->left_out;
  *b = LOG_BUDGET_T{};
  return left_out;
}

int log_budget_timeout_ms(const LOG_BUDGET_T *b, int64_t now_ms) {
  if (b->left_out == 0) return -1;
  return now_ms >= b->window_end_ms ? 0 : static_cast<int>(b->window_end_ms - now_ms);
}

void service_log_set_budget_for_tests(uint32_t bytes_per_second) { budget_bytes_per_second = bytes_per_second; }

void service_say_text(int fd, const char *text) {
  size_t size = strlen(text);
  if (in_client_task) {
    send_to_intake(fd, text, size);
    return;
  }
  std::lock_guard<std::mutex> hold(log_lock);
  pending_lines &lines = lines_of(fd);
  if (budget_on && fd != STDERR_FILENO)
    append_budgeted(lines, text, size);
  else
    append(lines, text, size);
  write_waiting(lines);
}

void service_say(int fd, const char *format, ...) {
  char line[SERVICE_LOG_LINE_MAX + 1];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  service_say_text(fd, line);
}

int service_log_poll_fds(pollfd *fds) {
  std::lock_guard<std::mutex> hold(log_lock);
  int count = 0;
  for (pending_lines *lines : {&out_lines, &err_lines})
    if (lines->length > 0) fds[count++] = {lines->fd, POLLOUT, 0};
  return count;
}

void service_log_flush() {
  std::lock_guard<std::mutex> hold(log_lock);
  if (budget_on) roll_budget(monotonic_ms());
  if (out_lines.length > 0) write_waiting(out_lines);
  if (err_lines.length > 0) write_waiting(err_lines);
}

void service_log_forget() {
  out_lines.length = 0;
  out_lines.dropped = 0;
  err_lines.length = 0;
  err_lines.dropped = 0;
}

int32_t service_log_open_intake() {
  if (intake_read_fd >= 0) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    service_say(STDERR_FILENO, "log intake: %s; client tasks log nothing\n", strerror(errno));
    return -1;
  }
  // Every send and receive on the pair is MSG_DONTWAIT: neither end is made non-blocking.
  int room = INTAKE_BUFFER_BYTES;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  intake_read_fd = pair[0];
  intake_send_fd = pair[1];
  std::lock_guard<std::mutex> hold(log_lock);
  budget_on = true;
  return 0;
}

int32_t service_log_intake_fd() { return in_client_task ? -1 : intake_read_fd; }
int32_t service_log_task_end_fd() { return intake_send_fd; }

void service_log_read_intake() {
  if (intake_read_fd < 0 || in_client_task) return;
  for (int i = 0; i < INTAKE_LINES_PER_CALL; ++i) {
    char message[INTAKE_HEAD_BYTES + SERVICE_LOG_LINE_MAX];
    ssize_t n = recv(intake_read_fd, message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(INTAKE_HEAD_BYTES)) return;
    uint32_t dropped = 0;
    memcpy(&dropped, message + 1, sizeof dropped);
    std::lock_guard<std::mutex> hold(log_lock);
    pending_lines &lines = lines_of(message[0]);
    lines.dropped += dropped;
    append_budgeted(lines, message + INTAKE_HEAD_BYTES, static_cast<size_t>(n) - INTAKE_HEAD_BYTES);
    write_waiting(lines);
  }
}

int service_log_timeout_ms() {
  std::lock_guard<std::mutex> hold(log_lock);
  return budget_on ? log_budget_timeout_ms(&budget, monotonic_ms()) : -1;
}

void service_log_enter_client_task() {
  in_client_task = true;
  task_dropped.store(0);
  service_log_forget();
  if (intake_read_fd >= 0) close(intake_read_fd);
  intake_read_fd = -1;
}
