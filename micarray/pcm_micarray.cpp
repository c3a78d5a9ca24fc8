// The array as a capture card on the PC: an ALSA external I/O plugin (pcm type "micarray") that
// records the service's TCP stream, so that any program that opens a sound card by name
// (arecord, ffmpeg, GStreamer, PulseAudio, PipeWire ...) records the board.
//
// No thread: the frames are taken off the socket whenever libasound asks where the hardware is
// (pointer, poll_revents, delay), into a ring of the configured buffer size; the hardware
// position is the count of whole frames received. A read that ends inside a frame leaves that
// frame's first bytes in the ring, where the next read completes it. The poll descriptors are
// the connection (an idle eventfd under the same number while not running, so a program that
// took the numbers once keeps valid ones) and a timer for the 2 s without audio that end a run.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream_format.h"

namespace {

constexpr uint64_t NS_PER_MS = 1000000ull;
constexpr uint64_t NS_PER_S = 1000000000ull;
// A connection attempt to one address that has not completed by then fails with ETIMEDOUT.
constexpr int CONNECT_TIMEOUT_MS = 5000;
// A running stream without a byte for this long has lost its service (as an unplugged card).
constexpr uint64_t SILENCE_NS = 2 * NS_PER_S;
// A connection without audio after this long gets one line: the service may have no free slot.
constexpr uint64_t NO_AUDIO_NOTE_NS = 1 * NS_PER_S;
// The reader was away longer than its buffer while audio flowed and at least this much piled up
// in the socket: an overrun, even where the socket holds less than the buffer (the service then
// drops periods for this client).
constexpr uint64_t STALE_BYTES = STREAM_FRAME_BYTES * STREAM_RATE / 10;
constexpr unsigned PERIOD_MIN_FRAMES = 32;
constexpr unsigned BUFFER_MAX_FRAMES = 10 * STREAM_RATE;

struct micarray {
  snd_pcm_ioplug_t io{};
  std::string host = "127.0.0.1";
  std::string port = std::to_string(LISTENER_PORT);
  // Always the same descriptor number: the connection while running, an eventfd otherwise.
  int stream_fd = -1;
  int timer_fd = -1;
  bool connected = false;
  // The idle eventfd under stream_fd is readable.
  bool idle_wakes = false;
  // The service went away in this run; why, for the error line.
  bool gone = false;
  bool audio_seen = false;
  bool note_said = false;
  std::vector<uint8_t> ring;
  // Bytes taken in during this run: whole frames, and the first bytes of a frame begun.
  uint64_t rx_bytes = 0;
  uint64_t started_ns = 0;
  uint64_t last_byte_ns = 0;
  uint64_t last_look_ns = 0;
  uint64_t buffer_ns = 0;
  snd_pcm_uframes_t avail_min = 1;
};

uint64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * NS_PER_S + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t held_frames(const micarray *ma) { return ma->rx_bytes / STREAM_FRAME_BYTES; }

uint64_t appl_frames(const micarray *ma) { return ma->io.appl_ptr; }

void arm_timer(micarray *ma, uint64_t after_ns) {
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(after_ns / NS_PER_S);
  setting.it_value.tv_nsec = static_cast<long>(after_ns % NS_PER_S);
  timerfd_settime(ma->timer_fd, 0, &setting, nullptr);
}

// Puts fd under the stable descriptor number (closing what stood there) and closes fd.
int replace_stream_fd(micarray *ma, int fd) {
  int err = dup3(fd, ma->stream_fd, O_CLOEXEC) < 0 ? -errno : 0;
  close(fd);
  return err;
}

// Ends the connection. With wake, the idle descriptor stays readable, so a reader in poll comes
// back to learn how the run ended instead of sleeping for good.
// Without wake it is quiet again (a prepare after an overrun), so a poll before the next start
// sleeps.
void disconnect(micarray *ma, bool wake) {
  if (ma->connected || ma->idle_wakes != wake) {
    int idle = eventfd(wake ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (idle >= 0 && replace_stream_fd(ma, idle) == 0) ma->idle_wakes = wake;
    ma->connected = false;
  }
  arm_timer(ma, 0);
}

// The service is gone: the frames already held are still delivered, then the state turns
// DISCONNECTED and reads fail with -ENODEV.
void lose_service(micarray *ma, const char *why) {
  ma->gone = true;
  SNDERR("micarray: %s port %s: %s", ma->host.c_str(), ma->port.c_str(), why);
  disconnect(ma, true);
}

// The 2 s watch on a running stream, and the line about a connection that brings no audio.
void watch(micarray *ma, uint64_t now, bool rearm) {
  if (!ma->connected) return;
  if (!ma->audio_seen) {
    if (now - ma->started_ns >= NO_AUDIO_NOTE_NS) {
      if (!ma->note_said)
        SNDERR("micarray: connected to %s port %s, no audio yet: the service may be serving ten "
               "clients already",
               ma->host.c_str(), ma->port.c_str());
      ma->note_said = true;
    } else if (rearm) {
      arm_timer(ma, ma->started_ns + NO_AUDIO_NOTE_NS - now);
    }
    return;
  }
  if (now - ma->last_byte_ns >= SILENCE_NS) {
    lose_service(ma, "no audio for 2 s, the service is gone");
    return;
  }
  if (rearm) arm_timer(ma, ma->last_byte_ns + SILENCE_NS - now);
}

// Takes what the socket holds into the ring, as far as the ring has room: 0, or -EPIPE for an
// overrun (the connection is then ended; prepare and start make a fresh one).
int fill(micarray *ma) {
  if (!ma->connected) return 0;
  uint64_t now = now_ns();
  uint64_t away = now - ma->last_look_ns;
  ma->last_look_ns = now;
  const uint64_t ring_bytes = ma->ring.size();
  const uint64_t consumed = appl_frames(ma) * STREAM_FRAME_BYTES;
  // Only while audio flows: the first audio after a wait for a slot may come in a burst.
  if (ma->audio_seen && away > ma->buffer_ns) {
    int queued = 0;
    if (ioctl(ma->stream_fd, FIONREAD, &queued) == 0 && static_cast<uint64_t>(queued) >= STALE_BYTES) {
      disconnect(ma, true);
      return -EPIPE;
    }
  }
  bool full = false;
  for (;;) {
    uint64_t room = ring_bytes - (ma->rx_bytes - consumed);
    if (room == 0) {
      full = true;
      break;
    }
    uint64_t at = ma->rx_bytes % ring_bytes;
    size_t chunk = static_cast<size_t>(std::min(room, ring_bytes - at));
    ssize_t n = recv(ma->stream_fd, ma->ring.data() + at, chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (!ma->audio_seen) {
        ma->audio_seen = true;
        arm_timer(ma, SILENCE_NS);
      }
      ma->rx_bytes += static_cast<uint64_t>(n);
      ma->last_byte_ns = now;
      if (static_cast<size_t>(n) < chunk) break;
      continue;
    }
    if (n == 0) {
      lose_service(ma, "the service closed the connection");
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lose_service(ma, strerror(errno));
      return 0;
    }
    break;
  }
  if (full) {
    // A card overruns when its buffer is full and the next frame comes.
    uint8_t next;
    if (recv(ma->stream_fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
      disconnect(ma, true);
      return -EPIPE;
    }
  }
  watch(ma, now, false);
  return 0;
}

// Past the frames held, and the service gone: the run ends as an unplugged card's.
bool run_lost(micarray *ma) {
  if (!ma->gone || held_frames(ma) > appl_frames(ma)) return false;
  if (ma->io.state != SND_PCM_STATE_DISCONNECTED) snd_pcm_ioplug_set_state(&ma->io, SND_PCM_STATE_DISCONNECTED);
  return true;
}

// ---- connection ----

// Connects to one address within CONNECT_TIMEOUT_MS: the socket, or -errno.
int connect_one(const addrinfo *to) {
  int fd = socket(to->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  if (connect(fd, to->ai_addr, to->ai_addrlen) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, CONNECT_TIMEOUT_MS)) < 0 && errno == EINTR) {
    }
    err = ETIMEDOUT;
    socklen_t len = sizeof err;
    if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return fd;
  }
  close(fd);
  return -err;
}

// Connects to the first address of host and port that answers: the socket, or -errno with one
// error line that names the address and the reason.
int connect_service(const micarray *ma) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int gai = getaddrinfo(ma->host.c_str(), ma->port.c_str(), &hints, &found);
  if (gai != 0) {
    SNDERR("micarray: cannot find %s port %s: %s", ma->host.c_str(), ma->port.c_str(),
           gai == EAI_SYSTEM ? strerror(errno) : gai_strerror(gai));
    return -ENXIO;
  }
  int result = -EADDRNOTAVAIL;
  for (const addrinfo *at = found; at != nullptr; at = at->ai_next) {
    result = connect_one(at);
    if (result >= 0) break;
  }
  freeaddrinfo(found);
  if (result < 0)
    SNDERR("micarray: cannot connect to %s port %s: %s", ma->host.c_str(), ma->port.c_str(), strerror(-result));
  return result;
}

// ---- callbacks ----

int ma_start(snd_pcm_ioplug_t *io) {
  auto *ma = static_cast<micarray *>(io->private_data);
  disconnect(ma, false);
  int fd = connect_service(ma);
  if (fd < 0) return fd;
  // poll wakes once a period's bytes are queued, not for every segment that arrives.
  int lowat = static_cast<int>(std::min<uint64_t>(ma->avail_min * STREAM_FRAME_BYTES, ma->ring.size() / 2));
  if (lowat > 1) setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  int err = replace_stream_fd(ma, fd);
  if (err < 0) return err;
  ma->connected = true;
  ma->gone = false;
  ma->audio_seen = false;
  ma->note_said = false;
  ma->rx_bytes = 0;
  ma->started_ns = ma->last_look_ns = now_ns();
  arm_timer(ma, NO_AUDIO_NOTE_NS);
  return 0;
}

int ma_stop(snd_pcm_ioplug_t *io) {
  disconnect(static_cast<micarray *>(io->private_data), false);
  return 0;
}

int ma_prepare(snd_pcm_ioplug_t *io) {
  auto *ma = static_cast<micarray *>(io->private_data);
  disconnect(ma, false);
  ma->gone = false;
  ma->rx_bytes = 0;
  return 0;
}

snd_pcm_sframes_t ma_pointer(snd_pcm_ioplug_t *io) {
  auto *ma = static_cast<micarray *>(io->private_data);
  int err = fill(ma);
  if (err < 0) return err;
  run_lost(ma);
  return static_cast<snd_pcm_sframes_t>(held_frames(ma));
}

// Copies frames from the ring. With read/write access the areas are the reader's own and start
// at the application position; with mmap access they are libasound's ring, filled from the
// application position on, possibly again for the same frames (nothing is consumed here: the
// application position moving on is what frees the ring).
snd_pcm_sframes_t ma_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  auto *ma = static_cast<micarray *>(io->private_data);
  uint64_t first = appl_frames(ma);
  if (io->access == SND_PCM_ACCESS_MMAP_INTERLEAVED && io->buffer_size > 0)
    first += (offset + io->buffer_size - io->appl_ptr % io->buffer_size) % io->buffer_size;
  uint64_t held = held_frames(ma);
  if (first >= held) return 0;
  size = static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(size, held - first));
  const uint64_t ring_frames = ma->ring.size() / STREAM_FRAME_BYTES;
  // Interleaved S16_LE with 12 channels: area 0 addresses whole frames.
  auto *dst = static_cast<uint8_t *>(areas[0].addr) + areas[0].first / 8 + offset * STREAM_FRAME_BYTES;
  snd_pcm_uframes_t done = 0;
  while (done < size) {
    uint64_t at = (first + done) % ring_frames;
    uint64_t run = std::min<uint64_t>(size - done, ring_frames - at);
    memcpy(dst + done * STREAM_FRAME_BYTES, ma->ring.data() + at * STREAM_FRAME_BYTES, run * STREAM_FRAME_BYTES);
    done += static_cast<snd_pcm_uframes_t>(run);
  }
  return static_cast<snd_pcm_sframes_t>(size);
}

int ma_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
  auto *ma = static_cast<micarray *>(io->private_data);
  ma->ring.assign(io->buffer_size * STREAM_FRAME_BYTES, 0);
  ma->buffer_ns = static_cast<uint64_t>(io->buffer_size) * NS_PER_S / io->rate;
  ma->rx_bytes = 0;
  return 0;
}

int ma_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
  auto *ma = static_cast<micarray *>(io->private_data);
  snd_pcm_uframes_t avail_min = 1;
  if (snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0) ma->avail_min = std::max<snd_pcm_uframes_t>(avail_min, 1);
  return 0;
}

int ma_poll_descriptors_count(snd_pcm_ioplug_t *) { return 2; }

int ma_poll_descriptors(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int space) {
  auto *ma = static_cast<micarray *>(io->private_data);
  if (space < 2) return -EINVAL;
  pfd[0] = {ma->stream_fd, POLLIN, 0};
  pfd[1] = {ma->timer_fd, POLLIN, 0};
  return 2;
}

int ma_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
  auto *ma = static_cast<micarray *>(io->private_data);
  bool timer = false;
  for (unsigned i = 0; i < nfds; ++i) {
    if (pfd[i].fd == ma->timer_fd && (pfd[i].revents & POLLIN)) {
      uint64_t expirations;
      timer = read(ma->timer_fd, &expirations, sizeof expirations) > 0;
    }
  }
  // After an overrun the idle descriptor stays readable: a reader that waits again (arecord
  // after a short read) must learn of the overrun, not spin on a descriptor without frames.
  if (io->state == SND_PCM_STATE_XRUN || fill(ma) < 0) {
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    *revents = POLLERR;
    return 0;
  }
  if (timer) watch(ma, now_ns(), true);
  if (run_lost(ma)) {
    *revents = POLLIN | POLLERR;
    return 0;
  }
  uint64_t avail = held_frames(ma) - appl_frames(ma);
  bool ready = avail >= ma->avail_min || (ma->gone && avail > 0);
  *revents = ready ? POLLIN : 0;
  return 0;
}

int ma_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
  auto *ma = static_cast<micarray *>(io->private_data);
  int err = fill(ma);
  if (err < 0) {
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
    return err;
  }
  *delayp = static_cast<snd_pcm_sframes_t>(held_frames(ma) - appl_frames(ma));
  return 0;
}

int ma_close(snd_pcm_ioplug_t *io) {
  auto *ma = static_cast<micarray *>(io->private_data);
  if (ma->stream_fd >= 0) close(ma->stream_fd);
  if (ma->timer_fd >= 0) close(ma->timer_fd);
  delete ma;
  return 0;
}

const snd_pcm_ioplug_callback_t callbacks = {
    .start = ma_start,
    .stop = ma_stop,
    .pointer = ma_pointer,
    .transfer = ma_transfer,
    .close = ma_close,
    .hw_params = ma_hw_params,
    .hw_free = nullptr,
    .sw_params = ma_sw_params,
    .prepare = ma_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = ma_poll_descriptors_count,
    .poll_descriptors = ma_poll_descriptors,
    .poll_revents = ma_poll_revents,
    .dump = nullptr,
    .delay = ma_delay,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// The stream's format only; plug: converts to anything else.
int apply_constraints(snd_pcm_ioplug_t *io) {
  static constexpr std::array<unsigned, 2> access{SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static constexpr std::array<unsigned, 1> format{SND_PCM_FORMAT_S16_LE};
  static constexpr std::array<unsigned, 1> channels{STREAM_CHANNELS};
  static constexpr std::array<unsigned, 1> rate{STREAM_RATE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, access.size(), access.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, format.size(), format.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, channels.size(), channels.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, rate.size(), rate.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, PERIOD_MIN_FRAMES * STREAM_FRAME_BYTES,
                                             BUFFER_MAX_FRAMES / 2 * STREAM_FRAME_BYTES)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * PERIOD_MIN_FRAMES * STREAM_FRAME_BYTES,
                                             BUFFER_MAX_FRAMES * STREAM_FRAME_BYTES)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
    return err;
  return 0;
}

// Host names and ports come as strings or integers, depending on how they were written.
int get_text(snd_config_t *node, std::string &out) {
  char *text = nullptr;
  int err = snd_config_get_ascii(node, &text);
  if (err < 0) return err;
  out = text;
  free(text);
  return out.empty() ? -EINVAL : 0;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(micarray) {
  (void)root;
  if (stream != SND_PCM_STREAM_CAPTURE) {
    SNDERR("micarray: the array is a capture device only");
    return -EINVAL;
  }
  auto *ma = new micarray;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *node = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(node, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    int err;
    if (strcmp(id, "host") == 0) {
      err = get_text(node, ma->host);
    } else if (strcmp(id, "port") == 0) {
      err = get_text(node, ma->port);
    } else {
      SNDERR("micarray: unknown field %s", id);
      delete ma;
      return -EINVAL;
    }
    if (err < 0) {
      SNDERR("micarray: invalid value for %s", id);
      delete ma;
      return -EINVAL;
    }
  }

  ma->stream_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ma->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (ma->stream_fd < 0 || ma->timer_fd < 0) {
    int err = -errno;
    if (ma->stream_fd >= 0) close(ma->stream_fd);
    if (ma->timer_fd >= 0) close(ma->timer_fd);
    delete ma;
    return err;
  }

  ma->io.version = SND_PCM_IOPLUG_VERSION;
  ma->io.name = "Microphone array (network)";
  ma->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  ma->io.poll_fd = ma->stream_fd;
  ma->io.poll_events = POLLIN;
  ma->io.mmap_rw = 0;
  ma->io.callback = &callbacks;
  ma->io.private_data = ma;

  int err = snd_pcm_ioplug_create(&ma->io, name, stream, mode);
  if (err < 0) {
    close(ma->stream_fd);
    close(ma->timer_fd);
    delete ma;
    return err;
  }
  err = apply_constraints(&ma->io);
  if (err < 0) {
    snd_pcm_ioplug_delete(&ma->io);  // runs ma_close, which frees ma
    return err;
  }
  *pcmp = ma->io.pcm;
  return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(micarray)
}
