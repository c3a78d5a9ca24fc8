// The capture hub: the device's open, read, delivery and loss, run by the connection manager's loop.
#include "capture_hub.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "event_loop.h"
#include "live_copy.h"
#include "live_stream.h"
#include "monotonic_time.h"
#include "pcm_read.h"
#include "process_exit.h"
#include "record.h"
#include "service_log.h"
#include "stream_format.h"

namespace {

// Where a slot's stream stands.
enum CLIENT_STREAM_STATE_T : int32_t {
  STREAM_NO_CLIENT = 0,  // no connection in the slot
  STREAM_NOT_ASKED,      // a client task, its stream not asked for yet
  STREAM_WAITING,        // asked for; waits for the device to open
  STREAM_RUNNING,        // gets every period
  STREAM_ENDED,          // told to end, or its client task has gone; waits for the reaping
};

// What the hub holds for a slot: its client's connection, the service's end of the channel to
// the slot's client task, and its stream.
struct CLIENT_TASK_LINK_T {
  int32_t conn_fd;     // -1 for none
  int32_t channel_fd;  // -1 for none; SOCK_SEQPACKET, one byte a message
  int32_t stream_state;
  // The slot had a stream on an open of the device that was lost: its task may still hold that
  // device (a stopped task that has not read its verdict), it is never served again, and a
  // reopen that finds the device busy waits for it.
  bool lost_open;
  LIVE_PENDING_REST_T rest;
};

constexpr int HUB_NO_PERIOD_MS = 2000;

// The device, touched by the loop only.
snd_pcm_t *hub_pcm = nullptr;
snd_pcm_uframes_t hub_frames = 0;
size_t hub_period_bytes = 0;
unsigned char *hub_buffer = nullptr;
// The read step's state: it keeps what a read returns short (a device may move its position in
// steps smaller than a period) until the period is complete.
PCM_READER_T hub_reader;
unsigned char *hub_rest_block = nullptr;
std::array<pollfd, HUB_MAX_PCM_FDS> hub_pcm_fds{};
int hub_pcm_fd_count = 0;
// Whether the device's descriptors are watched now (not while a failed read waits for its retry),
// and whether the last wait found them ready.
bool hub_pcm_watched = false;
bool hub_pcm_ready = false;
int64_t hub_last_period_ms = 0;
int64_t hub_retry_at_ms = 0;
// The slot served first in the next period: it moves on each period, so that no client is always
// the last one written (each send on loopback costs some microseconds).
int32_t hub_first_served = 0;

// Each slot's link, indexed by slot; touched by the loop only.
std::array<CLIENT_TASK_LINK_T, CLIENT_TASK_SLOTS> hub_links = [] {
  std::array<CLIENT_TASK_LINK_T, CLIENT_TASK_SLOTS> links{};
  for (CLIENT_TASK_LINK_T &link : links) link = {-1, -1, STREAM_NO_CLIENT, false, {nullptr, 0, 0}};
  return links;
}();

// Set in a client task of the service: the channel to the service's capture hub.
int32_t hub_channel_fd = -1;

// Descriptors held while the device is closed and given up just before it opens: a service short
// of descriptors (a low RLIMIT_NOFILE) then takes clients only as far as leaves the device, its
// timers and the copy their descriptors, instead of finding at the open that none is left for
// any client.
constexpr size_t HUB_DEVICE_RESERVE_FDS = 8;
std::array<int32_t, HUB_DEVICE_RESERVE_FDS> hub_device_reserve = [] {
  std::array<int32_t, HUB_DEVICE_RESERVE_FDS> reserve{};
  reserve.fill(-1);
  return reserve;
}();

void hub_take_device_reserve() {
  for (int32_t &fd : hub_device_reserve)
    if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void hub_give_up_device_reserve() {
  for (int32_t &fd : hub_device_reserve) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The device's descriptors: their events are kept for the read that follows the wait, so that
// the device sees every descriptor's events of one wait at once.
void on_device_ready(int32_t fd, uint32_t revents, void *) {
  for (int i = 0; i < hub_pcm_fd_count; ++i)
    if (hub_pcm_fds[i].fd == fd) hub_pcm_fds[i].revents = static_cast<short>(revents);
  hub_pcm_ready = true;
}

void hub_watch_device(bool watch) {
  if (watch == hub_pcm_watched) return;
  hub_pcm_watched = watch;
  for (int i = 0; i < hub_pcm_fd_count; ++i) loop_watch(hub_pcm_fds[i].fd, watch ? hub_pcm_fds[i].events : 0);
}

void hub_read_channel(CLIENT_TASK_LINK_T &link);
void on_channel_ready(int32_t, uint32_t, void *context) { hub_read_channel(*static_cast<CLIENT_TASK_LINK_T *>(context)); }
// Each slot's rate rule, the periods its connection dropped since its last line about them, and
// its client task's pid.
std::array<STREAM_RATE_RULE_T, CLIENT_TASK_SLOTS> hub_rate{};
std::array<int32_t, CLIENT_TASK_SLOTS> hub_dropped_periods{};
std::array<int64_t, CLIENT_TASK_SLOTS> hub_dropped_told_ms{};
std::array<pid_t, CLIENT_TASK_SLOTS> hub_task_pid{};

void say_line(const char *line) { service_say_text(STDERR_FILENO, line); }

void tell(const CLIENT_TASK_LINK_T &link, char verdict) {
  if (link.channel_fd >= 0) send(link.channel_fd, &verdict, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A mapping of the device's status, control or data pages keeps the device open in whoever
// holds it, after every descriptor is closed: the service's mappings are left out of every
// client task forked from now on, so that a task that outlives a lost open never holds it.
void keep_device_mappings_out_of_forks() {
  FILE *maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t start = 0;
    uintptr_t end = 0;
    char path[256] = {};
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %*s %255s", &start, &end, path) != 3) continue;
    if (strncmp(path, "/dev/snd/", 9) == 0)
      madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTFORK);
  }
  fclose(maps);
}

void hub_close_device(CLIENT_TASK_LINK_T *links) {
  live_copy_end();
  for (int i = 0; i < hub_pcm_fd_count; ++i) loop_remove_source(hub_pcm_fds[i].fd);
  hub_pcm_fd_count = 0;
  hub_pcm_watched = false;
  hub_pcm_ready = false;
  snd_pcm_close(hub_pcm);
  hub_pcm = nullptr;
  free(hub_buffer);
  hub_buffer = nullptr;
  hub_reader = {};
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) links[i].rest = {nullptr, 0, 0};
  free(hub_rest_block);
  hub_rest_block = nullptr;
  hub_take_device_reserve();
}

// Opens and sets up the device and starts the capture: 0, or the open's error (-EBUSY: held by
// another) or -1 after the failure's line (the device then closed again).
int hub_open_device(CLIENT_TASK_LINK_T *links, bool quiet_when_busy) {
  hub_give_up_device_reserve();
  // Non-blocking: a busy device fails at once instead of holding the loop in the open.
  int rc = snd_pcm_open(&hub_pcm, LIVE_DEVICE, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) {
    hub_pcm = nullptr;
    hub_take_device_reserve();
    if (rc == -EBUSY && quiet_when_busy) return rc;
    service_say(STDERR_FILENO, "unable to open pcm device: %s\n", snd_strerror(rc));
    return rc;
  }
  keep_device_mappings_out_of_forks();
  snd_pcm_uframes_t frames = 0;
  bool ready = live_configure(hub_pcm, frames, say_line);
  if (ready) {
    hub_frames = frames;
    hub_period_bytes = frames * STREAM_FRAME_BYTES;
    hub_buffer = static_cast<unsigned char *>(malloc(hub_period_bytes));
    hub_rest_block = static_cast<unsigned char *>(malloc(hub_period_bytes * CLIENT_TASK_SLOTS));
    if (hub_buffer == nullptr || hub_rest_block == nullptr) {
      service_say(STDERR_FILENO, "unable to allocate the period buffer for %lu frames\n",
                  static_cast<unsigned long>(frames));
      ready = false;
    }
  }
  int count = ready ? snd_pcm_poll_descriptors_count(hub_pcm) : 0;
  if (ready && (count <= 0 || count > HUB_MAX_PCM_FDS)) {
    service_say(STDERR_FILENO, "unable to watch the pcm device: %d poll descriptors\n", count);
    ready = false;
  }
  if (ready && (rc = snd_pcm_start(hub_pcm)) < 0) {
    service_say(STDERR_FILENO, "unable to start the capture: %s\n", snd_strerror(rc));
    ready = false;
  }
  if (!ready) {
    hub_close_device(links);
    return -1;
  }
  // The hw layer maps its pages at the set-up as well.
  keep_device_mappings_out_of_forks();
  hub_pcm_fd_count = snd_pcm_poll_descriptors(hub_pcm, hub_pcm_fds.data(), static_cast<unsigned>(count));
  for (int i = 0; i < hub_pcm_fd_count; ++i)
    loop_add_source(hub_pcm_fds[i].fd, static_cast<uint16_t>(hub_pcm_fds[i].events), on_device_ready, nullptr);
  hub_pcm_watched = true;
  hub_pcm_ready = false;
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) links[i].rest = {hub_rest_block + i * hub_period_bytes, 0, 0};
  hub_last_period_ms = monotonic_ms();
  hub_retry_at_ms = 0;
  hub_reader = {hub_pcm, hub_buffer, hub_frames, STREAM_FRAME_BYTES};
  live_copy_begin(hub_period_bytes);
  return 0;
}

// The device is gone: closed, reported once, and every client task of this open told to end.
void hub_device_lost(CLIENT_TASK_LINK_T *links, const char *reason) {
  service_say(STDERR_FILENO, "capture device lost: %s\n", reason);
  hub_close_device(links);
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) {
    CLIENT_TASK_LINK_T &link = links[i];
    if (link.stream_state == STREAM_NO_CLIENT) continue;
    link.lost_open = true;
    if (link.stream_state != STREAM_ENDED) tell(link, HUB_LOST);
    link.stream_state = STREAM_ENDED;
  }
}

// A period the connection of slot had no room for: counted, and told at most once a second.
void hub_count_dropped_period(int32_t slot, int64_t now) {
  ++hub_dropped_periods[slot];
  if (now - hub_dropped_told_ms[slot] < HUB_NOT_TAKEN_LINE_MS) return;
  service_say(STDOUT_FILENO, "[CLIENT_TASK_%d]client did not take %d periods\n", static_cast<int>(hub_task_pid[slot]),
              hub_dropped_periods[slot]);
  hub_dropped_periods[slot] = 0;
  hub_dropped_told_ms[slot] = now;
}

void hub_deliver(CLIENT_TASK_LINK_T *links, const unsigned char *period) {
  const int64_t now = monotonic_ms();
  for (int32_t i = 0, slot = hub_first_served; i < CLIENT_TASK_SLOTS; ++i, slot = slot + 1 < CLIENT_TASK_SLOTS ? slot + 1 : 0) {
    CLIENT_TASK_LINK_T &link = links[slot];
    if (link.stream_state != STREAM_RUNNING) continue;
    const size_t rest_before = link.rest.length;
    const size_t taken = live_forward_period(link.conn_fd, period, hub_period_bytes, link.rest, true);
    // The rest of an earlier period not gone yet: this one is dropped whole.
    if (rest_before > 0 && taken < rest_before) hub_count_dropped_period(slot, now);
    if (stream_rate_note(&hub_rate[slot], now, hub_period_bytes, taken)) {
      tell(link, HUB_NOT_TAKEN);
      link.stream_state = STREAM_ENDED;
    }
  }
  hub_first_served = (hub_first_served + 1) % CLIENT_TASK_SLOTS;
  live_copy_append(period, hub_period_bytes);
}

// Reads every frame the device has ready and delivers each period completed, until none is
// ready, a fault has been dealt with, or the device has been closed.
void hub_read_periods(CLIENT_TASK_LINK_T *links) {
  for (bool first = true;; first = false) {
    // After the first read, another only when the device has frames: on a hardware device a
    // read that finds none costs a system call as one that finds some.
    if (!first && snd_pcm_avail_update(hub_pcm) == 0) return;
    switch (pcm_read_step(hub_reader)) {
      case PCM_READ_PERIOD:
        hub_deliver(links, hub_buffer);
        hub_last_period_ms = monotonic_ms();
        continue;
      case PCM_READ_PART:
        continue;
      case PCM_READ_NONE:
        return;
      case PCM_READ_OVERRUN:
        service_say_text(STDERR_FILENO, "overrun occured\n");
        hub_last_period_ms = monotonic_ms();
        return;
      case PCM_READ_SUSPENDED:
        hub_last_period_ms = monotonic_ms();
        return;
      case PCM_READ_ERROR:
        service_say(STDERR_FILENO, "error from read: %s\n", snd_strerror(static_cast<int>(hub_reader.got)));
        // Tried again after a period's time, not at once.
        hub_retry_at_ms = monotonic_ms() + static_cast<int64_t>(hub_frames * 1000 / STREAM_RATE) + 1;
        hub_watch_device(false);
        return;
      default:
        hub_device_lost(links, snd_strerror(hub_reader.err));
        return;
    }
  }
}

void hub_read_channel(CLIENT_TASK_LINK_T &link) {
  for (;;) {
    char message[16];
    ssize_t n = recv(link.channel_fd, message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The client task has gone: nothing more for its client.
      loop_remove_source(link.channel_fd);
      close(link.channel_fd);
      link.channel_fd = -1;
      link.stream_state = STREAM_ENDED;
      return;
    }
    if (memchr(message, HUB_ASK, static_cast<size_t>(n)) != nullptr && link.stream_state == STREAM_NOT_ASKED) {
      link.stream_state = STREAM_WAITING;
      // A channel says something only until its task has asked for the stream; a task's end
      // after that is seen on its pidfd. Not watched from now on.
      loop_watch(link.channel_fd, 0);
    }
  }
}

// The device's events of the last wait: reads every period ready and delivers it.
void hub_take_device_events(CLIENT_TASK_LINK_T *links) {
  if (!hub_pcm_ready) return;
  hub_pcm_ready = false;
  if (hub_pcm == nullptr) return;
  unsigned short revents = 0;
  snd_pcm_poll_descriptors_revents(hub_pcm, hub_pcm_fds.data(), static_cast<unsigned>(hub_pcm_fd_count), &revents);
  for (int i = 0; i < hub_pcm_fd_count; ++i) hub_pcm_fds[i].revents = 0;
  if (revents & (POLLIN | POLLERR)) hub_read_periods(links);
}

}  // namespace

void stream_rate_start(STREAM_RATE_RULE_T *rule, int64_t now_ms) {
  *rule = STREAM_RATE_RULE_T{};
  rule->start_ms = now_ms;
}

bool stream_rate_note(STREAM_RATE_RULE_T *rule, int64_t now_ms, uint64_t offered, uint64_t taken) {
  const int64_t second = now_ms > rule->start_ms ? (now_ms - rule->start_ms) / 1000 : 0;
  bool too_slow = false;
  // Seconds without a period (the loop held up) close with nothing offered.
  while (rule->seconds_closed < second) {
    const int64_t at = rule->seconds_closed % STREAM_RATE_WINDOW_SECONDS;
    rule->offered[at] = rule->offered_now;
    rule->taken[at] = rule->taken_now;
    rule->offered_now = 0;
    rule->taken_now = 0;
    ++rule->seconds_closed;
    if (rule->seconds_closed < STREAM_RATE_WINDOW_SECONDS) continue;
    uint64_t offered_sum = 0;
    uint64_t taken_sum = 0;
    for (int32_t i = 0; i < STREAM_RATE_WINDOW_SECONDS; ++i) {
      offered_sum += rule->offered[i];
      taken_sum += rule->taken[i];
    }
    too_slow = too_slow || 2 * taken_sum < offered_sum;
  }
  rule->offered_now += offered;
  rule->taken_now += taken;
  return too_slow;
}

int32_t capture_hub_start() {
  hub_take_device_reserve();
  return live_copy_start();
}

void capture_hub_link_task(int32_t slot, pid_t pid) {
  if (slot >= 0 && slot < CLIENT_TASK_SLOTS) hub_task_pid[slot] = pid;
}

int32_t capture_hub_attach(int32_t slot, int32_t conn_fd, int32_t channel_fd) {
  if (slot < 0 || slot >= CLIENT_TASK_SLOTS || hub_links[slot].conn_fd >= 0) return -1;
  CLIENT_TASK_LINK_T &link = hub_links[slot];
  int send_buffer = HUB_SEND_BUFFER_BYTES / 2;  // the kernel doubles it for its own bookkeeping
  setsockopt(conn_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  link.conn_fd = conn_fd;
  link.channel_fd = channel_fd;
  link.stream_state = STREAM_NOT_ASKED;
  link.lost_open = false;
  link.rest.offset = 0;
  link.rest.length = 0;
  if (channel_fd >= 0) loop_add_source(channel_fd, POLLIN, on_channel_ready, &link);
  return 0;
}

void capture_hub_release(int32_t slot) {
  if (slot < 0 || slot >= CLIENT_TASK_SLOTS) return;
  CLIENT_TASK_LINK_T &link = hub_links[slot];
  if (link.conn_fd >= 0) close(link.conn_fd);
  if (link.channel_fd >= 0) {
    loop_remove_source(link.channel_fd);
    close(link.channel_fd);
  }
  link.conn_fd = -1;
  link.channel_fd = -1;
  link.stream_state = STREAM_NO_CLIENT;
  link.lost_open = false;
  link.rest.offset = 0;
  link.rest.length = 0;
}

bool capture_hub_has_connection(int32_t slot) {
  return slot >= 0 && slot < CLIENT_TASK_SLOTS && hub_links[slot].conn_fd >= 0;
}

int capture_hub_timeout_ms() {
  if (hub_pcm == nullptr) return -1;
  int64_t now = monotonic_ms();
  int64_t until = hub_last_period_ms + HUB_NO_PERIOD_MS;
  if (now < hub_retry_at_ms && hub_retry_at_ms < until) until = hub_retry_at_ms;
  return until > now ? static_cast<int>(until - now) : 0;
}

void capture_hub_settle() {
  CLIENT_TASK_LINK_T *const links = hub_links.data();
  std::lock_guard<std::timed_mutex> busy(library_call_guard);
  hub_take_device_events(links);
  if (hub_pcm != nullptr && !hub_pcm_watched && monotonic_ms() >= hub_retry_at_ms) hub_watch_device(true);
  if (hub_pcm != nullptr && monotonic_ms() - hub_last_period_ms >= HUB_NO_PERIOD_MS)
    hub_device_lost(links, "no period for 2 seconds");
  bool anyone = false;
  bool waiting = false;
  bool lost_task_alive = false;
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) {
    const CLIENT_TASK_LINK_T &link = links[i];
    if (link.stream_state == STREAM_NO_CLIENT) continue;
    anyone = anyone || !link.lost_open;
    waiting = waiting || link.stream_state == STREAM_WAITING;
    lost_task_alive = lost_task_alive || link.lost_open;
  }
  if (hub_pcm != nullptr && !anyone) hub_close_device(links);
  if (!waiting) return;
  int opened = hub_pcm != nullptr ? 0 : hub_open_device(links, lost_task_alive);
  // Still held by a task of the lost open: tried again once one of them has been reaped.
  if (opened == -EBUSY && lost_task_alive) return;
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) {
    CLIENT_TASK_LINK_T &link = links[i];
    if (link.stream_state != STREAM_WAITING) continue;
    tell(link, opened == 0 ? HUB_STREAMING : HUB_OPEN_FAILED);
    link.stream_state = opened == 0 ? STREAM_RUNNING : STREAM_ENDED;
    link.rest.offset = 0;
    link.rest.length = 0;
    stream_rate_start(&hub_rate[i], monotonic_ms());
    hub_dropped_periods[i] = 0;
    hub_dropped_told_ms[i] = 0;
  }
}

bool capture_hub_device_open() { return hub_pcm != nullptr; }

void capture_hub_enter_client_task(int32_t channel_fd) {
  // What the service's hub held is not this process's: its descriptors are closed already.
  hub_pcm = nullptr;
  hub_pcm_fd_count = 0;
  hub_device_reserve.fill(-1);
  hub_channel_fd = channel_fd;
}

void capture_hub_serve_client_task() {
  if (hub_channel_fd < 0) return;
  char ask = HUB_ASK;
  bool said = send(hub_channel_fd, &ask, 1, MSG_NOSIGNAL) == 1;
  bool opened = false;
  while (said) {
    char verdict = 0;
    ssize_t n = recv(hub_channel_fd, &verdict, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;  // the service has gone
    if ((verdict == HUB_STREAMING || verdict == HUB_OPEN_FAILED) && !opened) {
      service_say_text(STDOUT_FILENO, "cccccccccccc\r\n");
      opened = true;
    }
    if (verdict == HUB_NOT_TAKEN)
      service_say(STDOUT_FILENO, "[CLIENT_TASK_%d]client took less than half of the stream for %d s, closing\n",
                  getpid(), STREAM_RATE_WINDOW_SECONDS);
    if (verdict != HUB_STREAMING) break;
  }
  exit_process(1);
}
