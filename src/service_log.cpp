// The connection manager's own log lines, written only when the descriptor takes them.
#include "service_log.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct pending_lines {
  int fd;
  std::array<char, SERVICE_LOG_BUFFER_BYTES> bytes;
  size_t length = 0;
  uint32_t dropped = 0;
};

pending_lines out_lines{STDOUT_FILENO, {}, 0, 0};
pending_lines err_lines{STDERR_FILENO, {}, 0, 0};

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
  if (lines.dropped > 0 || lines.length + size > lines.bytes.size()) {
    ++lines.dropped;
    return;
  }
  memcpy(lines.bytes.data() + lines.length, text, size);
  lines.length += size;
}

}  // namespace

void service_say_text(int fd, const char *text) {
  pending_lines &lines = lines_of(fd);
  append(lines, text, strlen(text));
  write_waiting(lines);
}

void service_say(int fd, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  service_say_text(fd, line);
}

int service_log_poll_fds(pollfd *fds) {
  int count = 0;
  for (pending_lines *lines : {&out_lines, &err_lines})
    if (lines->length > 0) fds[count++] = {lines->fd, POLLOUT, 0};
  return count;
}

void service_log_flush() {
  if (out_lines.length > 0) write_waiting(out_lines);
  if (err_lines.length > 0) write_waiting(err_lines);
}

void service_log_forget() {
  out_lines.length = 0;
  out_lines.dropped = 0;
  err_lines.length = 0;
  err_lines.dropped = 0;
}
