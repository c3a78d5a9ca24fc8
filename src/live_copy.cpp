// The copy "test.pcm": its queue, filled by the connection manager's loop, and its writer thread.
#include "live_copy.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "private_file.h"
#include "service_log.h"
#include "stream_format.h"

namespace {

// The copy stops growing at this many bytes (rounded down to whole periods): ten minutes of the
// stream, unless a test has set another cap.
std::atomic<uint64_t> copy_cap_bytes{LIVE_COPY_CAP_BYTES};
// A test makes every write of the copy this slow, as a stuck disk would.
std::atomic<int32_t> copy_write_delay_ms{0};

// The writer is woken once this much has been queued (about 0.68 s of the stream), or a second
// after the oldest byte it has not written, whichever comes first: one wake-up and one write of
// the copy per 256 KiB, not per period.
constexpr size_t COPY_WAKE_BYTES = 256u << 10;
constexpr auto COPY_WAKE_AT_LEAST = std::chrono::seconds(1);
// What is being written and what the loop queues meanwhile: a write may take as long as the
// stream needs to fill the second half (0.68 s) before the copy loses a period.
constexpr size_t COPY_QUEUE_BYTES = 2 * COPY_WAKE_BYTES;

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
// Set (under copy_lock) with every change the writer must see at once; it waits on copy_wake,
// which blocks in the kernel at once (an atomic's wait spins before it sleeps).
// Never destroyed: the writer waits on it for the life of the process, and a condition's
// destruction waits for its waiters (an exit would hang).
bool copy_woken = false;
std::condition_variable &copy_wake = *new std::condition_variable;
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

// Called with copy_lock held; the writer is woken once the lock is let go.
void copy_notify_locked() { copy_woken = true; }
void copy_notify() { copy_wake.notify_one(); }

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
  const int32_t delay_ms = copy_write_delay_ms.load(std::memory_order_relaxed);
  if (delay_ms <= 0) return;
  timespec pause{delay_ms / 1000, (delay_ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Writes bytes to the copy; on a failed or short write cuts the file back to its last whole
// period and stops the copy with one line. False when the copy has stopped.
bool copy_write(copy_file_state &file, const unsigned char *bytes, size_t size) {
  const uint64_t cap_bytes = copy_cap_bytes.load(std::memory_order_relaxed);
  const uint64_t cap = cap_bytes - cap_bytes % file.period;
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
               cap == LIVE_COPY_CAP_BYTES ? " (ten minutes of the stream)" : "");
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
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Two captures writing one file would make a mix of both.
    writer_say("test.pcm is held by another capture: no copy of this capture\n");
    close(fd);
    fd = -1;
  } else if (ftruncate(fd, 0) != 0) {
    writer_say("test.pcm cannot be emptied: %s; no copy of this capture\n", strerror(errno));
    close(fd);
    fd = -1;
  }
  file.fd = fd;
  file.writing = fd >= 0 && file.period > 0;
  if (fd < 0) copy_stopped_generation.store(file.generation);
}

// The copy of a capture without the loop, written by its own thread at once.
copy_file_state copy_here;

// 1 once the writer runs its own code.
std::atomic<int32_t> writer_running{0};

void *copy_writer_thread(void *) {
  writer_running.store(1);
  writer_running.notify_all();
  copy_file_state file;
  for (;;) {
    const unsigned char *chunk = nullptr;
    size_t size = 0;
    bool restart = false;
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(copy_lock);
      auto due = [] {
        return copy_woken || copy_restart || copy_finish || copy_queued - copy_taken >= COPY_WAKE_BYTES;
      };
      if (copy_queued > copy_taken)
        copy_wake.wait_for(lock, COPY_WAKE_AT_LEAST, due);
      else
        copy_wake.wait(lock, due);
      copy_woken = false;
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
    if (chunk == nullptr) continue;
    // Written outside the lock: the loop appends behind copy_taken, never over what is written.
    if (file.writing) copy_write(file, chunk, size);
    std::lock_guard<std::mutex> lock(copy_lock);
    copy_taken += size;
  }
}

}  // namespace

void live_copy_set_for_tests(uint64_t cap_bytes, int32_t write_delay_ms) {
  copy_cap_bytes.store(cap_bytes);
  copy_write_delay_ms.store(write_delay_ms);
}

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
    copy_notify_locked();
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
    copy_notify_locked();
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
    copy_unsignalled += size;
    if (copy_unsignalled < COPY_WAKE_BYTES) return;
    copy_unsignalled = 0;
    copy_notify_locked();
  }
  copy_notify();
}

void live_copy_open_here(size_t period_bytes) {
  copy_here.period = period_bytes;
  copy_open(copy_here);
}

void live_copy_write_here(const unsigned char *period, size_t size) {
  if (copy_here.writing) copy_write(copy_here, period, size);
}
