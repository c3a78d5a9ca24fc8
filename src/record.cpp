#include "record.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "monotonic_time.h"
#include "private_file.h"
#include "process_exit.h"
#include "stream_format.h"

// The copy "test.pcm" stops growing at this many bytes: ten minutes of the stream (a test build
// sets a smaller cap).
#ifndef MIC_COPY_CAP_BYTES
#define MIC_COPY_CAP_BYTES 230400000ull
#endif

std::atomic<int32_t> init_success{1};
std::atomic<int32_t> record_finish{0};

namespace {

// ---- live capture stream ----

constexpr snd_pcm_access_t LIVE_ACCESS = SND_PCM_ACCESS_RW_INTERLEAVED;
constexpr snd_pcm_format_t LIVE_FORMAT = SND_PCM_FORMAT_S16_LE;
constexpr unsigned LIVE_CHANNELS = STREAM_CHANNELS;
constexpr unsigned LIVE_RATE = STREAM_RATE;
constexpr snd_pcm_uframes_t LIVE_PERIOD_REQUEST = STREAM_PERIOD_FRAMES;
constexpr size_t LIVE_FRAME_BYTES = STREAM_FRAME_BYTES;

// Part of a period that the connection took only in part, still to be sent.
struct pending_rest {
  unsigned char *bytes;
  size_t offset;
  size_t length;
};

// Bytes the connection took; a full send buffer or a broken connection takes none. The hub's
// sends never wait and never raise SIGPIPE (a gone client would be reported 250 times a second).
size_t send_some(int32_t fd, const unsigned char *bytes, size_t length, bool from_hub) {
  ssize_t written;
  do {
    written = from_hub ? send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, bytes, length);
  } while (written < 0 && errno == EINTR);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

// Sends one period without ever cutting a frame for the receiver: the rest of an earlier period
// goes first, and while that rest is not out whole the new period is dropped whole.
void forward_period(int32_t fd, const unsigned char *period, size_t size, pending_rest &rest,
                    bool from_hub = false) {
  if (rest.length > 0) {
    size_t sent = send_some(fd, rest.bytes + rest.offset, rest.length, from_hub);
    rest.offset += sent;
    rest.length -= sent;
    if (rest.length > 0) return;
  }
  size_t sent = send_some(fd, period, size, from_hub);
  if (sent < size) {
    memcpy(rest.bytes, period + sent, size - sent);
    rest.offset = 0;
    rest.length = size - sent;
  }
}

// The copy file, emptied and held for this stream alone, or null when it cannot be opened or
// another client task's stream holds it (two streams writing one file make a mix of both).
FILE *open_live_copy() {
  const char *why = nullptr;
  int fd = open_private_file(LIVE_COPY_FILE, O_RDWR | O_CREAT, &why);
  if (fd < 0) {
    fprintf(stderr, "test.pcm cannot be opened: %s; no copy of this stream\n", why);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fprintf(stderr, "test.pcm is held by another client task: no copy of this stream\n");
    close(fd);
    return nullptr;
  }
  FILE *copy = ftruncate(fd, 0) == 0 ? fdopen(fd, "wb+") : nullptr;
  if (copy == nullptr) {
    close(fd);
    return nullptr;
  }
  // Unbuffered: the process ends by exit() from the other thread, and flushing a stdio buffer
  // that this thread is in the middle of updating writes a block twice or cuts a frame. One
  // write per period (250 a second) costs next to nothing.
  setvbuf(copy, nullptr, _IONBF, 0);
  return copy;
}

void report_refusal(const char *what, int err) {
  if (err < 0) fprintf(stderr, "unable to set %s: %s\n", what, snd_strerror(err));
}

// Sets the live stream's parameters on an open device and reads back the granted period P;
// false after the refusal's line on standard error.
bool configure_live(snd_pcm_t *handle, snd_pcm_uframes_t &frames) {
  snd_pcm_hw_params_t *params;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_hw_params_any(handle, params);
  // A refused request leaves that parameter open; the check after installing decides.
  report_refusal("access type", snd_pcm_hw_params_set_access(handle, params, LIVE_ACCESS));
  report_refusal("sample format", snd_pcm_hw_params_set_format(handle, params, LIVE_FORMAT));
  report_refusal("channel count", snd_pcm_hw_params_set_channels(handle, params, LIVE_CHANNELS));
  unsigned int rate = LIVE_RATE;
  report_refusal("rate", snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr));
  frames = LIVE_PERIOD_REQUEST;
  report_refusal("period size", snd_pcm_hw_params_set_period_size_near(handle, params, &frames, nullptr));

  int rc = snd_pcm_hw_params(handle, params);
  if (rc < 0) {
    fprintf(stderr, "unable to set hw parameters: %s\n", snd_strerror(rc));
    return false;
  }

  // The receiver reads 24-byte frames of 12 S16_LE samples; anything else would be misread.
  snd_pcm_access_t access = LIVE_ACCESS;
  snd_pcm_format_t format = LIVE_FORMAT;
  unsigned int channels = LIVE_CHANNELS;
  snd_pcm_hw_params_get_access(params, &access);
  snd_pcm_hw_params_get_format(params, &format);
  snd_pcm_hw_params_get_channels(params, &channels);
  if (access != LIVE_ACCESS || format != LIVE_FORMAT || channels != LIVE_CHANNELS) {
    fprintf(stderr,
            "installed configuration is %u channels of %s with %s access, not 12 channels of "
            "S16_LE with RW_INTERLEAVED access\n",
            channels, snd_pcm_format_name(format), snd_pcm_access_name(access));
    return false;
  }

  snd_pcm_hw_params_get_period_size(params, &frames, nullptr);
  size_t period_bytes = frames * LIVE_FRAME_BYTES;
  if (frames == 0 || period_bytes / LIVE_FRAME_BYTES != frames ||
      period_bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    fprintf(stderr, "unable to allocate the period buffer for %lu frames\n", static_cast<unsigned long>(frames));
    return false;
  }
  return true;
}

// Set in a client task of the service: the channel to the service's capture hub.
int32_t hub_channel_fd = -1;

[[noreturn]] void stream_through_hub();

}  // namespace

int32_t alsa_mic_data_services(int32_t socket_fd, const char *file_name) {
  if (socket_fd < 0) {
    printf("[APP_TASK_ALSA------SERVICES]input socket fd is error error num : %d\r\n", socket_fd);
    return -1;
  }
  if (hub_channel_fd >= 0) stream_through_hub();

  // The copy always goes to the fixed name; the argument only switches it on.
  FILE *out_fd = file_name != nullptr ? open_live_copy() : nullptr;

  snd_pcm_t *handle = nullptr;
  int rc = snd_pcm_open(&handle, LIVE_DEVICE, SND_PCM_STREAM_CAPTURE, 0);
  puts("cccccccccccc\r");
  if (rc < 0) {
    fprintf(stderr, "unable to open pcm device: %s\n", snd_strerror(rc));
    exit_process(1);
  }

  snd_pcm_uframes_t frames = 0;
  if (!configure_live(handle, frames)) exit_process(1);
  size_t period_bytes = frames * LIVE_FRAME_BYTES;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(period_bytes));
  unsigned char *rest_bytes = static_cast<unsigned char *>(malloc(period_bytes));
  if (buffer == nullptr || rest_bytes == nullptr) {
    fprintf(stderr, "unable to allocate the period buffer for %lu frames\n", static_cast<unsigned long>(frames));
    exit_process(1);
  }
  const int32_t size = static_cast<int32_t>(period_bytes);
  pending_rest rest{rest_bytes, 0, 0};

  for (;;) {
    snd_pcm_sframes_t got = snd_pcm_readi(handle, buffer, frames);
    if (got == -EPIPE) {
      fprintf(stderr, "overrun occured\n");
      snd_pcm_prepare(handle);
      continue;
    }
    if (got == -ENODEV || got == -EBADFD) {
      // Retrying a device that has gone would spin for ever.
      fprintf(stderr, "capture device lost: %s\n", snd_strerror(static_cast<int>(got)));
      exit_process(1);
    }
    if (got < 0) {
      fprintf(stderr, "error from read: %s\n", snd_strerror(static_cast<int>(got)));
      continue;
    }
    if (static_cast<snd_pcm_uframes_t>(got) != frames) {
      fprintf(stderr, "short read, read %d frames\n", static_cast<int>(got));
      continue;
    }
    forward_period(socket_fd, buffer, static_cast<size_t>(size), rest);
    if (out_fd != nullptr) fwrite(buffer, 1, static_cast<size_t>(size), out_fd);
  }
}

// ---- capture hub ----

namespace {

constexpr int32_t HUB_SLOTS = 10;
constexpr int HUB_NO_PERIOD_MS = 2000;
// Failed reads in a row (other than an overrun) after which the device counts as lost.
constexpr int HUB_READ_TRIES = 5;
constexpr unsigned HUB_MAX_PCM_FDS = 8;

// Channel messages, one byte each: the client task asks for its stream; the hub answers that
// the stream runs, that the device could not be opened or set up, or that it is lost.
constexpr char HUB_ASK = 'R';
constexpr char HUB_STREAMING = 'S';
constexpr char HUB_OPEN_FAILED = 'F';
constexpr char HUB_LOST = 'L';

enum hub_slot_state : int32_t {
  SLOT_FREE,       // no client task
  SLOT_ATTACHED,   // a client task, its stream not asked for yet
  SLOT_WAITING,    // asked for; waits for the device to open
  SLOT_STREAMING,  // gets every period
  SLOT_ENDED,      // told to end, or its client task has gone; waits for the reaping
};

struct hub_slot {
  int32_t state = SLOT_FREE;
  int conn_fd = -1;
  int channel_fd = -1;
  bool channel_open = false;
  // Attached while an open of the device ended under it (the device was lost): its client task
  // may still hold the device through descriptors and mappings inherited at the fork, so the
  // device is not opened again before it has been reaped.
  bool stale = false;
  // Changes with every attach and detach, so that a poll result for an earlier occupant of the
  // slot (whose descriptor number may have been reused) is ignored.
  uint32_t seq = 0;
  pending_rest rest{nullptr, 0, 0};
};

// Slots, shared by the listener (attach, detach) and the hub thread, under hub_lock; every send
// onto a connection happens under it, so a detach can never close a descriptor mid-send.
std::mutex hub_lock;
std::array<hub_slot, HUB_SLOTS> hub_slots;
// Wakes the hub thread when a slot changes; constant once the hub runs.
int hub_wake_fd = -1;
std::atomic<int32_t> hub_started{0};
// Threads of the hub that have started (the hub itself and the copy's writer).
std::atomic<int32_t> hub_threads_running{0};

// Called first by each thread of the hub.
void hub_thread_running() {
  hub_threads_running.fetch_add(1);
  hub_threads_running.notify_all();
}
int32_t hub_start_result = -1;

// The device, touched by the hub thread only, always while it holds library_call_guard.
snd_pcm_t *hub_pcm = nullptr;
snd_pcm_uframes_t hub_frames = 0;
size_t hub_period_bytes = 0;
unsigned char *hub_buffer = nullptr;
unsigned char *hub_rest_block = nullptr;
// The device's poll descriptors; read by a freshly forked client task to close its copies. The
// count is stored after the descriptors and cleared before they are closed, so a fork at any
// moment finds only descriptors that are the device's.
std::array<pollfd, HUB_MAX_PCM_FDS> hub_pcm_fds{};
std::atomic<unsigned> hub_pcm_fd_count{0};
int64_t hub_last_period_ms = 0;
int64_t hub_retry_at_ms = 0;
int hub_failed_reads = 0;

void wake_hub() {
  uint64_t one = 1;
  ssize_t ignored = write(hub_wake_fd, &one, sizeof one);
  (void)ignored;
}

// One line on standard error, written whole with one write: no stdio lock is ever held by the
// hub or the copy's writer, so a client task forked at any moment inherits none.
[[gnu::format(printf, 1, 2)]] void hub_say(const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= 0) return;
  size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
}

void tell(const hub_slot &slot, char verdict) {
  if (slot.channel_open) send(slot.channel_fd, &verdict, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// ---- the copy "test.pcm", written by a thread of its own behind a bounded queue ----

constexpr size_t COPY_QUEUE_BYTES = 1u << 20;
// The writer is woken once this much has been queued (about 85 ms of the stream), not for every
// period: one wake-up less per period for the whole service.
constexpr size_t COPY_WAKE_BYTES = 32u << 10;

// The queue: bytes queued and bytes taken since the process started (indexes into the ring
// modulo its size), under copy_lock. The hub only appends whole periods.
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
// Each open of the device is a generation of the copy; the hub's current one.
uint32_t copy_generation = 0;
// Bumped with every change for the writer, which waits on it.
std::atomic<uint32_t> copy_signal{0};
// The generation whose copy has stopped (cap, failed write): the hub queues no more of it.
std::atomic<uint32_t> copy_stopped_generation{0};
// The copy file's descriptor, or -1; stored after the open and cleared before the close, so a
// client task forked at any moment closes only a descriptor that is the copy.
std::atomic<int32_t> copy_fd{-1};
// Hub thread only: a full queue has been reported for this open; bytes queued since the writer
// was last woken.
bool copy_drop_reported = false;
size_t copy_unsignalled = 0;

void copy_notify() {
  copy_signal.fetch_add(1);
  copy_signal.notify_one();
}

// By the hub at each open of the device.
void copy_start_anew(size_t period_bytes) {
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

// By the hub when the device closes.
void copy_end() {
  {
    std::lock_guard<std::mutex> lock(copy_lock);
    copy_finish = true;
    copy_finish_at = copy_queued;
  }
  copy_unsignalled = 0;
  copy_notify();
}

// By the hub for each full period; a period that does not fit is dropped whole, reported once.
void copy_append(const unsigned char *period, size_t size) {
  if (copy_ring == nullptr || copy_stopped_generation.load() == copy_generation) return;
  {
    std::lock_guard<std::mutex> lock(copy_lock);
    if (copy_queued - copy_taken + size > COPY_QUEUE_BYTES) {
      if (!copy_drop_reported)
        hub_say("test.pcm: the disk does not keep up; the copy loses whole periods\n");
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
  copy_fd.store(-1);
  close(file.fd);
  file.fd = -1;
}


void copy_stop(copy_file_state &file) {
  file.writing = false;
  copy_stopped_generation.store(file.generation);
  copy_close(file);
}

// Writes bytes to the copy; on a failed or short write cuts the file back to its last whole
// period and stops the copy with one line. False when the copy has stopped.
bool copy_write(copy_file_state &file, const unsigned char *bytes, size_t size) {
  const uint64_t cap = MIC_COPY_CAP_BYTES - MIC_COPY_CAP_BYTES % file.period;
  bool capped = file.length + size >= cap;
  if (capped) size = static_cast<size_t>(cap - file.length);
  while (size > 0) {
    ssize_t n = write(file.fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      uint64_t whole = file.length - file.length % file.period;
      int cut = ftruncate(file.fd, static_cast<off_t>(whole));
      hub_say(cut == 0 ? "test.pcm: a write failed, the copy ends on its last whole period (%llu bytes): %s\n"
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
    hub_say("test.pcm has reached %llu bytes%s: the copy stops here\n", static_cast<unsigned long long>(cap),
             cap == 230400000ull ? " (ten minutes of the stream)" : "");
    copy_stop(file);
    return false;
  }
  return true;
}

void *copy_writer_thread(void *) {
  hub_thread_running();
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
      copy_close(file);
      const char *why = nullptr;
      file.fd = open_private_file(LIVE_COPY_FILE, O_WRONLY | O_CREAT | O_TRUNC, &why);
      file.length = 0;
      file.writing = file.fd >= 0 && file.period > 0;
      if (file.fd >= 0) copy_fd.store(file.fd);
      if (file.fd < 0) {
        hub_say("test.pcm cannot be opened: %s; no copy of this capture\n", why);
        copy_stopped_generation.store(file.generation);
      }
      continue;
    }
    if (chunk == nullptr) {
      copy_signal.wait(seen);
      continue;
    }
    // Written outside the lock: the hub appends behind copy_taken, never over what is written.
    if (file.writing) {
      std::lock_guard<std::mutex> busy(library_call_guard);
      copy_write(file, chunk, size);
    }
    std::lock_guard<std::mutex> lock(copy_lock);
    copy_taken += size;
  }
}

// ---- the device ----

void hub_close_device() {
  copy_end();
  hub_pcm_fd_count.store(0);
  snd_pcm_close(hub_pcm);
  hub_pcm = nullptr;
  free(hub_buffer);
  hub_buffer = nullptr;
  std::lock_guard<std::mutex> lock(hub_lock);
  for (hub_slot &slot : hub_slots) slot.rest = {nullptr, 0, 0};
  free(hub_rest_block);
  hub_rest_block = nullptr;
}

// Opens and sets up the device and starts the capture; false after the failure's line (the
// device then closed again).
bool hub_open_device() {
  // Non-blocking: a busy device fails at once instead of holding the hub in the open.
  int rc = snd_pcm_open(&hub_pcm, LIVE_DEVICE, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) {
    hub_say("unable to open pcm device: %s\n", snd_strerror(rc));
    hub_pcm = nullptr;
    return false;
  }
  snd_pcm_uframes_t frames = 0;
  bool ready = configure_live(hub_pcm, frames);
  if (ready) {
    hub_frames = frames;
    hub_period_bytes = frames * LIVE_FRAME_BYTES;
    hub_buffer = static_cast<unsigned char *>(malloc(hub_period_bytes));
    hub_rest_block = static_cast<unsigned char *>(malloc(hub_period_bytes * HUB_SLOTS));
    if (hub_buffer == nullptr || hub_rest_block == nullptr) {
      hub_say("unable to allocate the period buffer for %lu frames\n", static_cast<unsigned long>(frames));
      ready = false;
    }
  }
  int count = ready ? snd_pcm_poll_descriptors_count(hub_pcm) : 0;
  if (ready && (count <= 0 || static_cast<unsigned>(count) > HUB_MAX_PCM_FDS)) {
    hub_say("unable to watch the pcm device: %d poll descriptors\n", count);
    ready = false;
  }
  if (ready && (rc = snd_pcm_start(hub_pcm)) < 0) {
    hub_say("unable to start the capture: %s\n", snd_strerror(rc));
    ready = false;
  }
  if (!ready) {
    hub_close_device();
    return false;
  }
  hub_pcm_fd_count.store(static_cast<unsigned>(snd_pcm_poll_descriptors(hub_pcm, hub_pcm_fds.data(), count)));
  {
    std::lock_guard<std::mutex> lock(hub_lock);
    for (int32_t i = 0; i < HUB_SLOTS; ++i) hub_slots[i].rest = {hub_rest_block + i * hub_period_bytes, 0, 0};
  }
  hub_last_period_ms = monotonic_ms();
  hub_retry_at_ms = 0;
  hub_failed_reads = 0;
  copy_start_anew(hub_period_bytes);
  return true;
}

// The device is gone: closed, reported once, and every client task told to end.
void hub_device_lost(const char *reason) {
  hub_say("capture device lost: %s\n", reason);
  hub_close_device();
  std::lock_guard<std::mutex> lock(hub_lock);
  for (hub_slot &slot : hub_slots) {
    if (slot.state == SLOT_FREE) continue;
    slot.stale = true;
    if (slot.state != SLOT_ENDED) tell(slot, HUB_LOST);
    slot.state = SLOT_ENDED;
  }
}

// The slot served first in the next period: it moves on each period, so that no client is always
// the last one written (each send on loopback costs some microseconds).
int32_t hub_first_served = 0;

void hub_deliver(const unsigned char *period) {
  {
    std::lock_guard<std::mutex> lock(hub_lock);
    for (int32_t i = 0; i < HUB_SLOTS; ++i) {
      hub_slot &slot = hub_slots[(hub_first_served + i) % HUB_SLOTS];
      if (slot.state == SLOT_STREAMING) forward_period(slot.conn_fd, period, hub_period_bytes, slot.rest, true);
    }
    hub_first_served = (hub_first_served + 1) % HUB_SLOTS;
  }
  copy_append(period, hub_period_bytes);
}

// Reads every full period the device has ready. False when the device has been closed.
bool hub_read_periods() {
  for (;;) {
    snd_pcm_sframes_t got = snd_pcm_readi(hub_pcm, hub_buffer, hub_frames);
    if (got == -EAGAIN) return true;
    if (got == static_cast<snd_pcm_sframes_t>(hub_frames)) {
      hub_deliver(hub_buffer);
      hub_last_period_ms = monotonic_ms();
      hub_failed_reads = 0;
      continue;
    }
    if (got >= 0) {
      // Frames before an overrun: dropped whole, as the receivers could not place them.
      hub_say("short read, read %d frames\n", static_cast<int>(got));
      continue;
    }
    int err = static_cast<int>(got);
    if (err == -ENODEV || err == -EBADFD) {
      hub_device_lost(snd_strerror(err));
      return false;
    }
    if (err == -EPIPE || err == -ESTRPIPE) {
      if (err == -EPIPE) hub_say("overrun occured\n");
      int rc = err == -EPIPE ? snd_pcm_prepare(hub_pcm) : snd_pcm_recover(hub_pcm, err, 1);
      if (rc >= 0) rc = snd_pcm_start(hub_pcm);
      if (rc < 0) {
        hub_device_lost(snd_strerror(rc));
        return false;
      }
      hub_last_period_ms = monotonic_ms();
      return true;
    }
    hub_say("error from read: %s\n", snd_strerror(err));
    if (++hub_failed_reads >= HUB_READ_TRIES) {
      hub_device_lost(snd_strerror(err));
      return false;
    }
    // Tried again after a period's time, not at once.
    hub_retry_at_ms = monotonic_ms() + static_cast<int64_t>(hub_frames * 1000 / LIVE_RATE) + 1;
    return true;
  }
}

// Reads what the client tasks said on the polled channels.
void hub_read_channels(const pollfd *polled, const int32_t *slot_of, const uint32_t *seq_of, int count) {
  std::lock_guard<std::mutex> lock(hub_lock);
  for (int i = 0; i < count; ++i) {
    if (polled[i].revents == 0) continue;
    hub_slot &slot = hub_slots[slot_of[i]];
    if (slot.seq != seq_of[i] || !slot.channel_open) continue;
    for (;;) {
      char message[16];
      ssize_t n = recv(slot.channel_fd, message, sizeof message, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        // The client task has gone: nothing more for its client.
        slot.channel_open = false;
        slot.state = SLOT_ENDED;
        break;
      }
      if (memchr(message, HUB_ASK, static_cast<size_t>(n)) != nullptr && slot.state == SLOT_ATTACHED)
        slot.state = SLOT_WAITING;
    }
  }
}

// Opens the device for streams asked for, closes it when no client task is left, and lets the
// waiting ones stream.
void hub_settle() {
  bool anyone = false;
  bool waiting = false;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(hub_lock);
    for (const hub_slot &slot : hub_slots) {
      anyone = anyone || slot.state != SLOT_FREE;
      waiting = waiting || slot.state == SLOT_WAITING;
      stale = stale || (slot.state != SLOT_FREE && slot.stale);
    }
  }
  if (hub_pcm != nullptr && !anyone) hub_close_device();
  bool failed = false;
  if (waiting && hub_pcm == nullptr && !stale) failed = !hub_open_device();
  if (!waiting || (hub_pcm == nullptr && !failed)) return;
  std::lock_guard<std::mutex> lock(hub_lock);
  for (hub_slot &slot : hub_slots) {
    if (slot.state != SLOT_WAITING) continue;
    tell(slot, failed ? HUB_OPEN_FAILED : HUB_STREAMING);
    slot.state = failed ? SLOT_ENDED : SLOT_STREAMING;
    slot.rest.length = 0;
  }
}

void *capture_hub_thread(void *) {
  hub_thread_running();
  constexpr int MAX_POLLED = 1 + HUB_SLOTS + HUB_MAX_PCM_FDS;
  std::array<pollfd, MAX_POLLED> polled{};
  std::array<int32_t, MAX_POLLED> slot_of{};
  std::array<uint32_t, MAX_POLLED> seq_of{};
  for (;;) {
    int count = 0;
    polled[count++] = {hub_wake_fd, POLLIN, 0};
    {
      std::lock_guard<std::mutex> lock(hub_lock);
      for (int32_t i = 0; i < HUB_SLOTS; ++i) {
        if (hub_slots[i].state == SLOT_FREE || !hub_slots[i].channel_open) continue;
        slot_of[count] = i;
        seq_of[count] = hub_slots[i].seq;
        polled[count++] = {hub_slots[i].channel_fd, POLLIN, 0};
      }
    }
    const int channels_end = count;
    int timeout = -1;  // no device open: nothing to wait for but the listener and the channels
    bool watch_pcm = false;
    if (hub_pcm != nullptr) {
      int64_t now = monotonic_ms();
      watch_pcm = now >= hub_retry_at_ms;
      if (watch_pcm)
        for (unsigned i = 0; i < hub_pcm_fd_count.load(); ++i) polled[count++] = hub_pcm_fds[i];
      int64_t until = hub_last_period_ms + HUB_NO_PERIOD_MS;
      if (!watch_pcm && hub_retry_at_ms < until) until = hub_retry_at_ms;
      timeout = until > now ? static_cast<int>(until - now) : 0;
    }
    int ready = poll(polled.data(), static_cast<nfds_t>(count), timeout);
    if (ready < 0 && errno != EINTR) {
      // Not expected; a pause keeps a persistent failure from spinning.
      usleep(10000);
      continue;
    }

    std::lock_guard<std::mutex> busy(library_call_guard);
    if (ready > 0 && polled[0].revents != 0) {
      uint64_t wakes;
      ssize_t ignored = read(hub_wake_fd, &wakes, sizeof wakes);
      (void)ignored;
    }
    if (ready > 0) hub_read_channels(polled.data() + 1, slot_of.data() + 1, seq_of.data() + 1, channels_end - 1);
    if (hub_pcm != nullptr && watch_pcm && ready > 0) {
      unsigned short revents = 0;
      snd_pcm_poll_descriptors_revents(hub_pcm, polled.data() + channels_end, hub_pcm_fd_count.load(), &revents);
      if (revents & (POLLIN | POLLERR)) hub_read_periods();
    }
    if (hub_pcm != nullptr && monotonic_ms() - hub_last_period_ms >= HUB_NO_PERIOD_MS)
      hub_device_lost("no period for 2 seconds");
    hub_settle();
  }
}

// The client task's side: asks for the stream and waits for the hub's word.
void stream_through_hub() {
  char ask = HUB_ASK;
  bool said = send(hub_channel_fd, &ask, 1, MSG_NOSIGNAL) == 1;
  bool opened = false;
  while (said) {
    char verdict = 0;
    ssize_t n = recv(hub_channel_fd, &verdict, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;  // the service has gone
    if ((verdict == HUB_STREAMING || verdict == HUB_OPEN_FAILED) && !opened) {
      puts("cccccccccccc\r");
      opened = true;
    }
    if (verdict != HUB_STREAMING) break;
  }
  exit_process(1);
}

}  // namespace

int32_t capture_hub_start() {
  if (hub_started.exchange(1) != 0) return hub_start_result;
  hub_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  copy_ring = static_cast<unsigned char *>(malloc(COPY_QUEUE_BYTES));
  if (hub_wake_fd < 0 || copy_ring == nullptr) {
    hub_say("capture hub: %s; every client task opens the device itself\n", strerror(errno ? errno : ENOMEM));
    return hub_start_result = -1;
  }
  pthread_t writer;
  pthread_t hub;
  int err = pthread_create(&writer, nullptr, copy_writer_thread, nullptr);
  if (err == 0) {
    pthread_detach(writer);
    err = pthread_create(&hub, nullptr, capture_hub_thread, nullptr);
  }
  if (err != 0) {
    hub_say("capture hub: %s; every client task opens the device itself\n", strerror(err));
    return hub_start_result = -1;
  }
  library_call_guard_used.store(1);
  pthread_detach(hub);
  // Both threads run their own code before the listener forks its first client task: a fork
  // while a new thread is still being set up (which allocates) would copy the allocator in the
  // middle of that (under AddressSanitizer the child's threads then hang for good).
  for (int32_t running = hub_threads_running.load(); running < 2; running = hub_threads_running.load())
    hub_threads_running.wait(running);
  return hub_start_result = 0;
}

int32_t capture_hub_attach(int32_t slot, int32_t conn_fd, int32_t channel_fd) {
  if (hub_start_result != 0 || slot < 0 || slot >= HUB_SLOTS) return -1;
  {
    std::lock_guard<std::mutex> lock(hub_lock);
    hub_slot &row = hub_slots[slot];
    if (row.state != SLOT_FREE) return -1;
    row.state = SLOT_ATTACHED;
    row.conn_fd = conn_fd;
    row.channel_fd = channel_fd;
    row.channel_open = true;
    row.stale = false;
    row.rest.length = 0;
    ++row.seq;
  }
  wake_hub();
  return 0;
}

void capture_hub_detach(int32_t slot) {
  if (slot < 0 || slot >= HUB_SLOTS) return;
  {
    std::lock_guard<std::mutex> lock(hub_lock);
    hub_slot &row = hub_slots[slot];
    if (row.state == SLOT_FREE) return;
    close(row.conn_fd);
    close(row.channel_fd);
    row.conn_fd = -1;
    row.channel_fd = -1;
    row.channel_open = false;
    row.state = SLOT_FREE;
    ++row.seq;
  }
  wake_hub();
}

void capture_hub_enter_client_task(int32_t channel_fd) {
  // This process holds only the forking thread: the hub and the writer do not run here (and the
  // guard may have been copied while the hub held it).
  library_call_guard_used.store(0);
  if (hub_wake_fd >= 0) close(hub_wake_fd);
  hub_wake_fd = -1;
  for (unsigned i = 0; i < hub_pcm_fd_count.load(); ++i) close(hub_pcm_fds[i].fd);
  hub_pcm_fd_count.store(0);
  int copy = copy_fd.exchange(-1);
  if (copy >= 0) close(copy);
  hub_start_result = -1;
  hub_channel_fd = channel_fd;
}

// ---- triggered recorder ----

record_handle_t record{};
record_params_t param{2, 16, 16000};

namespace {

constexpr const char *RECORD_DEVICE = "hw:2,0";
constexpr const char *RECORD_FILE = "./base.pcm";
constexpr unsigned RECORD_MAX_BUFFER_TIME_US = 500000;
constexpr unsigned RECORD_PERIODS_PER_BUFFER = 4;
constexpr int RECORD_WAIT_MS = 1000;

void set_init_success(int32_t value) {
  init_success.store(value);
  init_success.notify_all();
}

// The second before each open stays whole when a handled signal interrupts the sleep.
void settle_before_open() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

snd_pcm_format_t get_format_from_params(const record_params_t *params) {
  if (params == nullptr) return SND_PCM_FORMAT_S16_LE;
  switch (params->format) {
    case 0: return SND_PCM_FORMAT_S8;
    case 1: return SND_PCM_FORMAT_U8;
    case 2: return SND_PCM_FORMAT_S16_LE;
    case 3: return SND_PCM_FORMAT_S16_BE;
    default: return SND_PCM_FORMAT_S16_LE;
  }
}

// Prints a refused step's message with the ALSA error text; true when err is a failure.
bool refused(int err, const char *message) {
  if (err >= 0) return false;
  printf(message, snd_strerror(err));
  return true;
}

// Negotiates and installs params on the open device; false after the refused step's message.
bool configure_recording(record_handle_t *h, const record_params_t *params) {
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_t *pcm = h->pcm;
  if (refused(snd_pcm_hw_params_any(pcm, hw), "初始化参数结构失败 : [%s]\n") ||
      refused(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED),
              "访问类型设置失败 : [%s]\n"))
    return false;
  h->format = get_format_from_params(params);
  if (refused(snd_pcm_hw_params_set_format(pcm, hw, h->format), "设置pcm数据格式失败 : [%s]\n") ||
      refused(snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(params->channel)),
              "channel设置失败 : [%s]\n"))
    return false;
  unsigned rate = static_cast<unsigned>(params->rate);
  if (refused(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr), "采样率设置失败 : [%s]\n"))
    return false;

  unsigned buffer_time = 0;
  if (snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_time, nullptr) < 0) {
    puts("snd_pcm_hw_params_get_buffer_time_max fail.");
    return false;
  }
  if (buffer_time > RECORD_MAX_BUFFER_TIME_US) buffer_time = RECORD_MAX_BUFFER_TIME_US;
  // From the asked-for buffer time, not from what the device grants for it.
  unsigned period_time = buffer_time / RECORD_PERIODS_PER_BUFFER;
  if (snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, nullptr) < 0) {
    puts("snd_pcm_hw_params_set_buffer_time_near fail.");
    return false;
  }
  if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, nullptr) < 0) {
    puts("snd_pcm_hw_params_set_period_time_near fail.");
    return false;
  }
  if (refused(snd_pcm_hw_params(pcm, hw), "写入配置参数失败 : [%s]\n") ||
      refused(snd_pcm_prepare(pcm), "无法使用音频接口 : [%s]\n"))
    return false;

  snd_pcm_uframes_t buffer_size = 0;
  snd_pcm_hw_params_get_period_size(hw, &h->chunk_size, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
  if (h->chunk_size == buffer_size) {
    printf("Can't use period equal to buffer size (%lu == %lu).\n",
           static_cast<unsigned long>(h->chunk_size), static_cast<unsigned long>(buffer_size));
    return false;
  }
  h->bits_per_sample = static_cast<size_t>(snd_pcm_format_width(h->format)) / 8;
  h->bits_per_frame = h->bits_per_sample * static_cast<size_t>(params->channel);
  h->chunk_bytes = h->chunk_size * h->bits_per_frame;
  h->buffer = static_cast<unsigned char *>(malloc(h->chunk_bytes));
  if (h->buffer == nullptr) {
    puts("Error malloc");
    return false;
  }
  return true;
}

// Reads and passes on one period; false when the recording is to end.
bool record_one_period(int32_t socket_fd, FILE *out) {
  snd_pcm_sframes_t got = snd_pcm_readi(record.pcm, record.buffer, record.chunk_size);
  if (got == -EAGAIN) {
    snd_pcm_wait(record.pcm, RECORD_WAIT_MS);
    puts("snd_pcm_readi return EAGAIN.");
    return false;
  }
  if (got == -EPIPE) {
    snd_pcm_prepare(record.pcm);
    puts("snd_pcm_readi return EPIPE.");
    return false;
  }
  if (got == -ESTRPIPE) {
    puts("snd_pcm_readi return ESTRPIPE.");
    return false;
  }
  if (got < 0) {
    puts("snd_pcm_readi return fail.");
    return false;
  }
  if (static_cast<snd_pcm_uframes_t>(got) < record.chunk_size) {
    printf("写入数据失败");
    return false;
  }
  const size_t samples = record.chunk_size * static_cast<size_t>(param.channel);
  printf("chunk size : %d bit size %d frame size : %d\r\n", static_cast<int32_t>(samples),
         static_cast<int32_t>(record.bits_per_sample), static_cast<int32_t>(record.bits_per_frame));
  const ssize_t written = write(socket_fd, record.buffer, samples * record.bits_per_sample);
  if (written > 0)
    printf("[APP_TASK_SOCKET------SERVICES]write fw frame data success send data len : %d\r\n",
           static_cast<int32_t>(written));
  else
    puts("[APP_TASK_SOCKET------SERVICES]write fw frame data error\r");
  fwrite(record.buffer, samples, record.bits_per_sample, out);
  return record_finish.load() == 0;
}

}  // namespace

int32_t Record_Params_Init(record_handle_t *pcm_handle, record_params_t *params) {
  if (pcm_handle == nullptr) return -1;
  settle_before_open();
  if (snd_pcm_open(&pcm_handle->pcm, RECORD_DEVICE, SND_PCM_STREAM_CAPTURE, 0) < 0) {
    fprintf(stderr, "Error snd_pcm_open [ %s]\n", RECORD_DEVICE);
    exit_process(1);
  }
  if (!configure_recording(pcm_handle, params)) {
    snd_pcm_close(pcm_handle->pcm);
    pcm_handle->pcm = nullptr;
    return -1;
  }
  puts("已初始化录音参数");
  return 0;
}

void finish_to_record_sound() {
  // Cleared on release, so a later stop after a failed set-up frees nothing twice.
  if (record.buffer != nullptr) {
    free(record.buffer);
    record.buffer = nullptr;
  }
  if (init_success.load() == 0) {
    snd_pcm_close(record.pcm);
    record.pcm = nullptr;
  }
  set_init_success(1);
  puts("停止录音........");
}

int32_t get_the_record_sound(int32_t socket_fd, const char *file) {
  (void)file;  // recordings always go to RECORD_FILE
  if (socket_fd < 0)
    printf("[APP_TASK_SOCKET----SERVICES]socket fd error error num : %d\r\n", socket_fd);
  const char *why = nullptr;
  int fd = open_private_file(RECORD_FILE, O_WRONLY | O_CREAT | O_APPEND, &why);
  FILE *out = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (out == nullptr) {
    puts("无法创建音频文件");
    exit_process(1);
  }
  set_init_success(Record_Params_Init(&record, &param));
  puts("\n正在录音........");
  while (init_success.load() == 0 && record_one_period(socket_fd, out)) {
  }
  fclose(out);
  finish_to_record_sound();
  return 0;
}
