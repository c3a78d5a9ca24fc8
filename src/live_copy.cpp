// The copy "test.pcm": its queue, filled by the connection manager's loop, and its writer thread.
#include "live_copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "private_file.h"
#include "service_log.h"
#include "stream_format.h"

// The copy stops growing at this many bytes: ten minutes of the stream (a test build sets a
// smaller cap).
#ifndef MIC_COPY_CAP_BYTES
#define MIC_COPY_CAP_BYTES 230400000ull
#endif
// A test build makes every write of the copy this slow, as a stuck disk would.
#ifndef MIC_COPY_WRITE_DELAY_MS
#define MIC_COPY_WRITE_DELAY_MS 0
#endif

namespace {

constexpr size_t COPY_QUEUE_BYTES = 1u << 20;
// The writer is woken once this much has been queued (about 85 ms of the stream), not for every
// period: one wake-up less per period for the whole service.
constexpr size_t COPY_WAKE_BYTES = 32u << 10;

// The queue: bytes queued and bytes taken since the process started (indexes into the ring
// modulo its size), under copy_lock, which is never held across a write or a call that can
// block. The loop only appends whole periods.
std::mutex copy_lock;
unsigned char *copy_ring = nullptr;
uint64_t copy_queued = 0;
uint64_t copy_taken = 0;
// A new open of the device: everything queued before copy_restart_at is dropped, the file
// emptied, and the copy goes on in periods of copy_restart_period bytes.
bool copy_restart = false;
uint64_t copy_restart_at = 0;
size_t copy_restart_period = 0;
// The device has closed: the file is closed once everything before copy_finish_at is written.
bool copy_finish = false;
uint64_t copy_finish_at = 0;
// Each open of the device is a generation of the copy; the loop's current one.
uint32_t copy_generation = 0;
// Bumped with every change for the writer, which waits on it.
std::atomic<uint32_t> copy_signal{0};
// The generation whose copy has stopped (cap, failed write, not a file): the loop queues no
// more of it.
std::atomic<uint32_t> copy_stopped_generation{0};
// Loop only: a full queue has been reported for this open; bytes queued since the writer was
// last woken.
bool copy_drop_reported = false;
size_t copy_unsignalled = 0;

// The writer's lines, through the service's log (never waiting on it). It formats on its stack
// and calls no allocator, so that a client task forked at any moment inherits no lock of it
// that it would ever take (a client task never takes the log's lock).
[[gnu::format(printf, 1, 2)]] void writer_say(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) service_say_text(STDERR_FILENO, line);
}

void copy_notify() {
  copy_signal.fetch_add(1);
  copy_signal.notify_one();
}

// Writer side: the copy file, its length, and the period length it holds whole periods of.
struct copy_file_state {
  int fd = -1;
  uint64_t length = 0;
  size_t period = 0;
  uint32_t generation = 0;
  bool writing = false;
};

void copy_close(copy_file_state &file) {
  if (file.fd < 0) return;
  close(file.fd);
  file.fd = -1;
}

void copy_stop(copy_file_state &file) {
  file.writing = false;
  copy_stopped_generation.store(file.generation);
  copy_close(file);
}

void slow_write_for_tests() {
  if (MIC_COPY_WRITE_DELAY_MS <= 0) return;
  timespec pause{MIC_COPY_WRITE_DELAY_MS / 1000, (MIC_COPY_WRITE_DELAY_MS % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Writes bytes to the copy; on a failed or short write cuts the file back to its last whole
// period and stops the copy with one line. False when the copy has stopped.
bool copy_write(copy_file_state &file, const unsigned char *bytes, size_t size) {
  const uint64_t cap = MIC_COPY_CAP_BYTES - MIC_COPY_CAP_BYTES % file.period;
  bool capped = file.length + size >= cap;
  if (capped) size = static_cast<size_t>(cap - file.length);
  while (size > 0) {
    slow_write_for_tests();
    ssize_t n = write(file.fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      uint64_t whole = file.length - file.length % file.period;
      int cut = ftruncate(file.fd, static_cast<off_t>(whole));
      writer_say(cut == 0 ? "test.pcm: a write failed, the copy ends on its last whole period (%llu bytes): %s\n"
                          : "test.pcm: a write failed and the copy could not be cut back (%llu bytes): %s\n",
                 static_cast<unsigned long long>(whole), strerror(err));
      copy_stop(file);
      return false;
    }
    file.length += static_cast<uint64_t>(n);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  if (capped) {
    writer_say("test.pcm has reached %llu bytes%s: the copy stops here\n", static_cast<unsigned long long>(cap),
               cap == 230400000ull ? " (ten minutes of the stream)" : "");
    copy_stop(file);
    return false;
  }
  return true;
}

// Opens the copy for a new capture; only a regular file (or none yet) is written: a FIFO, a
// device or a symbolic link at that name could block the writer or write somewhere else.
void copy_open(copy_file_state &file) {
  copy_close(file);
  file.length = 0;
  const char *why = nullptr;
  int fd = open_private_file(LIVE_COPY_FILE, O_WRONLY | O_CREAT, &why);
  if (fd < 0) {
    writer_say("test.pcm cannot be opened: %s; no copy of this capture\n", why);
  } else if (ftruncate(fd, 0) != 0) {
    writer_say("test.pcm cannot be emptied: %s; no copy of this capture\n", strerror(errno));
    close(fd);
    fd = -1;
  }
  file.fd = fd;
  file.writing = fd >= 0 && file.period > 0;
  if (fd < 0) copy_stopped_generation.store(file.generation);
}

// 1 once the writer runs its own code.
std::atomic<int32_t> writer_running{0};

void *copy_writer_thread(void *) {
  writer_running.store(1);
  writer_running.notify_all();
  copy_file_state file;
  for (;;) {
    uint32_t seen = copy_signal.load();
    const unsigned char *chunk = nullptr;
    size_t size = 0;
    bool restart = false;
    bool finished = false;
    {
      std::lock_guard<std::mutex> lock(copy_lock);
      if (copy_finish && copy_taken >= copy_finish_at) {
        copy_finish = false;
        finished = true;
      } else if (copy_restart) {
        restart = true;
        copy_restart = false;
        copy_taken = copy_restart_at;
        file.period = copy_restart_period;
        file.generation = copy_generation;
      } else if (copy_queued > copy_taken) {
        size_t at = static_cast<size_t>(copy_taken % COPY_QUEUE_BYTES);
        uint64_t waiting = copy_queued - copy_taken;
        size = waiting < COPY_QUEUE_BYTES - at ? static_cast<size_t>(waiting) : COPY_QUEUE_BYTES - at;
        chunk = copy_ring + at;
      }
    }
    if (finished) {
      copy_close(file);
      file.writing = false;
      continue;
    }
    if (restart) {
      copy_open(file);
      continue;
    }
    if (chunk == nullptr) {
      copy_signal.wait(seen);
      continue;
    }
    // Written outside the lock: the loop appends behind copy_taken, never over what is written.
    if (file.writing) copy_write(file, chunk, size);
    std::lock_guard<std::mutex> lock(copy_lock);
    copy_taken += size;
  }
}

}  // namespace

int32_t live_copy_start() {
  static int32_t started = 1;
  if (started <= 0) return started;
  copy_ring = static_cast<unsigned char *>(malloc(COPY_QUEUE_BYTES));
  pthread_t writer;
  int err = copy_ring == nullptr ? ENOMEM : pthread_create(&writer, nullptr, copy_writer_thread, nullptr);
  if (err != 0) {
    free(copy_ring);
    copy_ring = nullptr;
    service_say(STDERR_FILENO, "test.pcm: %s; no copy of the capture\n", strerror(err));
    return started = -1;
  }
  pthread_detach(writer);
  // The writer runs its own code before the loop forks its first client task: a fork while a
  // new thread is still being set up (which allocates) copies the allocator in the middle of
  // that, and the child hangs for good (seen under AddressSanitizer).
  while (writer_running.load() == 0) writer_running.wait(0);
  return started = 0;
}

void live_copy_begin(size_t period_bytes) {
  {
    std::lock_guard<std::mutex> lock(copy_lock);
    copy_restart = true;
    copy_finish = false;
    copy_restart_at = copy_queued;
    copy_restart_period = period_bytes;
    ++copy_generation;
  }
  copy_drop_reported = false;
  copy_unsignalled = 0;
  copy_notify();
}

void live_copy_end() {
  {
    std::lock_guard<std::mutex> lock(copy_lock);
    copy_finish = true;
    copy_finish_at = copy_queued;
  }
  copy_unsignalled = 0;
  copy_notify();
}

void live_copy_append(const unsigned char *period, size_t size) {
  if (copy_ring == nullptr || copy_stopped_generation.load() == copy_generation) return;
  {
    std::lock_guard<std::mutex> lock(copy_lock);
    if (copy_queued - copy_taken + size > COPY_QUEUE_BYTES) {
      if (!copy_drop_reported)
        service_say(STDERR_FILENO, "test.pcm: the disk does not keep up; the copy loses whole periods\n");
      copy_drop_reported = true;
      return;
    }
    size_t at = static_cast<size_t>(copy_queued % COPY_QUEUE_BYTES);
    size_t first = size < COPY_QUEUE_BYTES - at ? size : COPY_QUEUE_BYTES - at;
    memcpy(copy_ring + at, period, first);
    memcpy(copy_ring, period + first, size - first);
    copy_queued += size;
  }
  copy_unsignalled += size;
  if (copy_unsignalled >= COPY_WAKE_BYTES) {
    copy_unsignalled = 0;
    copy_notify();
  }
}
