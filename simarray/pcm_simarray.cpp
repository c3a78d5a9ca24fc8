// Simulated microphone array: an ALSA external I/O plugin (pcm type "simarray") that captures
// generated frames in real time, with the constraints and the faults its configuration asks for.
//
// Pacing: a timer descriptor fires once per period and is the PCM's poll descriptor, so a
// blocking read sleeps in poll(). The hardware position is derived from the elapsed time in whole
// periods; it is reported unwrapped (BOUNDARY_WA), which also serves a period equal to the buffer.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "simarray_sample.h"

namespace {

// One hardware constraint: either a list of values or a min/max range.
struct constraint {
  std::vector<unsigned> list;
  unsigned min;
  unsigned max;
};

struct simarray {
  snd_pcm_ioplug_t io{};
  int timer_fd = -1;

  std::vector<unsigned> formats{SND_PCM_FORMAT_S16_LE};
  std::vector<unsigned> channels{12, 16};
  std::vector<unsigned> rates{16000};
  constraint period_bytes{{}, 64, 256 * 1024};
  constraint buffer_bytes{{}, 128, 512 * 1024};
  constraint periods{{}, 2, 1024};

  // Device frame at which one overrun is injected (-1: none): the frames before it are
  // delivered, the rest of its period is lost. A value inside a period therefore makes the read
  // before the overrun come up short.
  int64_t xrun_at = -1;
  // Device frame whose read fails once with -read_error (-1: never); the retry gets it.
  int64_t read_error_at = -1;
  long read_error = EIO;
  // Every this many device frames (0: never) one read fails with -read_error: the read that
  // reaches past each multiple, once; its retry gets the frames. Transient faults spread over a
  // long stream.
  uint64_t read_error_every = 0;
  uint64_t next_read_error = 0;
  // Reads in a row that each such fault fails (1: the retry gets the frames), and how many of
  // the fault under way are still to fail.
  long read_error_reads = 1;
  long read_errors_left = 0;
  // Device frame from which on the device is gone (-1: never), as an unplugged USB array: every
  // read fails with -ENODEV, prepare fails too, and the state is DISCONNECTED.
  int64_t unplug_at = -1;
  bool unplugged = false;
  // Device frame after which no further period becomes ready (-1: never): a blocking read
  // waits for ever.
  int64_t stall_at = -1;
  // Frames by which the position moves (0: a period), as drivers that report the position in
  // steps smaller than a period while poll still waits for a period.
  unsigned position_step = 0;
  // With stall_at: the poll descriptor keeps waking the reader once a period after the stall and
  // says the device is ready, though no frame comes (a driver that wakes without data).
  bool stall_wakes = false;
  // A line on standard error for each open and close (to count them).
  bool log_opens = false;
  // The samples: the frame counters, or the tones signal (key tones 1).
  bool tones = false;
  // File to which "start FRAME SECONDS" is appended at every start: the device frame number of
  // the run's first frame and the CLOCK_MONOTONIC time it began, so a receiver can tell when
  // each period became ready.
  std::string stamp_file;
  // The kernel-held hold on card and device while exclusive (-1: none).
  int hold_fd = -1;

  uint64_t period_ns = 0;
  bool running = false;
  timespec started{};
  // Device frame number of position 0 of the current run.
  uint64_t run_base = 0;
};

constexpr uint64_t NS_PER_S = 1000000000ull;

uint64_t ns_since(const timespec &t0) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec - t0.tv_sec) * NS_PER_S + now.tv_nsec - t0.tv_nsec;
}

// Frames the device has captured in this run, in whole periods (or whole position steps).
uint64_t elapsed_frames(const simarray *sa) {
  if (!sa->running || sa->io.period_size == 0) return 0;
  auto frames = static_cast<uint64_t>(static_cast<unsigned __int128>(ns_since(sa->started)) *
                                      sa->io.rate / NS_PER_S);
  uint64_t step = sa->position_step > 0 ? sa->position_step : sa->io.period_size;
  return frames / step * step;
}

void arm_timer(simarray *sa, uint64_t interval_ns) {
  itimerspec setting{};
  setting.it_interval.tv_sec = static_cast<time_t>(interval_ns / NS_PER_S);
  setting.it_interval.tv_nsec = static_cast<long>(interval_ns % NS_PER_S);
  setting.it_value = setting.it_interval;
  timerfd_settime(sa->timer_fd, 0, &setting, nullptr);
}

// Ends a run: the device clock moves on by what the run captured, read or not.
void end_run(simarray *sa) {
  if (!sa->running) return;
  sa->run_base += elapsed_frames(sa);
  sa->running = false;
  arm_timer(sa, 0);
}

// Position for the ioplug layer, or -EPIPE when an overrun is due. consume disarms the
// injected overrun once it is reported.
snd_pcm_sframes_t position(simarray *sa, bool consume) {
  uint64_t pos = elapsed_frames(sa);
  uint64_t appl = sa->io.appl_ptr;
  // Unplugged: the position stops where the device went, the state says DISCONNECTED, and every
  // read, start and prepare fails with -ENODEV from then on.
  if (sa->unplug_at >= 0) {
    uint64_t at = static_cast<uint64_t>(sa->unplug_at);
    uint64_t limit = at > sa->run_base ? at - sa->run_base : 0;
    if (pos > limit) {
      pos = limit;
      if (!sa->unplugged) {
        sa->unplugged = true;
        snd_pcm_ioplug_set_state(&sa->io, SND_PCM_STATE_DISCONNECTED);
      }
    }
  }
  if (sa->stall_at >= 0) {
    uint64_t at = static_cast<uint64_t>(sa->stall_at);
    uint64_t limit = at > sa->run_base ? at - sa->run_base : 0;
    if (pos > limit) {
      pos = limit;
      // No more expiries: a reader waiting in poll sleeps for good.
      if (!sa->stall_wakes) arm_timer(sa, 0);
    }
  }
  if (sa->xrun_at >= 0) {
    uint64_t at = static_cast<uint64_t>(sa->xrun_at);
    uint64_t limit = at > sa->run_base ? at - sa->run_base : 0;
    if (pos >= limit) {
      // Due once the device has captured past the limit and the reader has what came before.
      bool due = pos > limit && appl >= limit;
      pos = limit;
      if (due) {
        if (consume) sa->xrun_at = -1;
        return -EPIPE;
      }
    }
  }
  if (pos > appl + sa->io.buffer_size) return -EPIPE;
  return static_cast<snd_pcm_sframes_t>(pos);
}

void stamp_start(const simarray *sa) {
  if (sa->stamp_file.empty()) return;
  FILE *stamps = fopen(sa->stamp_file.c_str(), "ae");
  if (stamps == nullptr) return;
  fprintf(stamps, "start %" PRIu64 " %lld.%09ld\n", sa->run_base, static_cast<long long>(sa->started.tv_sec),
          sa->started.tv_nsec);
  fclose(stamps);
}

int sa_start(snd_pcm_ioplug_t *io) {
  auto *sa = static_cast<simarray *>(io->private_data);
  if (sa->unplugged) return -ENODEV;
  clock_gettime(CLOCK_MONOTONIC, &sa->started);
  sa->running = true;
  arm_timer(sa, sa->period_ns);
  stamp_start(sa);
  return 0;
}

int sa_stop(snd_pcm_ioplug_t *io) {
  end_run(static_cast<simarray *>(io->private_data));
  return 0;
}

int sa_prepare(snd_pcm_ioplug_t *io) {
  auto *sa = static_cast<simarray *>(io->private_data);
  end_run(sa);
  return sa->unplugged ? -ENODEV : 0;
}

snd_pcm_sframes_t sa_pointer(snd_pcm_ioplug_t *io) {
  return position(static_cast<simarray *>(io->private_data), true);
}

// The 8-bit formats carry the word's upper byte, S32_LE carries the word as its upper half.
void put_sample(uint8_t *dst, snd_pcm_format_t format, uint16_t word) {
  switch (format) {
    case SND_PCM_FORMAT_S8: dst[0] = static_cast<uint8_t>(word >> 8); break;
    case SND_PCM_FORMAT_U8: dst[0] = static_cast<uint8_t>((word >> 8) ^ 0x80); break;
    case SND_PCM_FORMAT_S16_BE:
      dst[0] = static_cast<uint8_t>(word >> 8);
      dst[1] = static_cast<uint8_t>(word);
      break;
    case SND_PCM_FORMAT_S32_LE:
      dst[0] = 0;
      dst[1] = 0;
      dst[2] = static_cast<uint8_t>(word);
      dst[3] = static_cast<uint8_t>(word >> 8);
      break;
    default:
      dst[0] = static_cast<uint8_t>(word);
      dst[1] = static_cast<uint8_t>(word >> 8);
      break;
  }
}

// Fills frames for the reader. With read/write access the areas are the reader's own and start
// at the application position. With mmap access (what the plug layer's converters use) the
// areas are the ring buffer, filled from the application position on, possibly again for the
// same frames: the content depends on the position only, so a second fill writes the same.
snd_pcm_sframes_t sa_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  auto *sa = static_cast<simarray *>(io->private_data);
  if (sa->unplugged) return -ENODEV;
  uint64_t first = sa->run_base + io->appl_ptr;
  if (io->access == SND_PCM_ACCESS_MMAP_INTERLEAVED && io->buffer_size > 0)
    first += (offset + io->buffer_size - io->appl_ptr % io->buffer_size) % io->buffer_size;
  if (sa->read_errors_left > 0) {
    --sa->read_errors_left;
    return -sa->read_error;
  }
  if (sa->read_error_at >= 0 && first + size > static_cast<uint64_t>(sa->read_error_at)) {
    sa->read_error_at = -1;
    sa->read_errors_left = sa->read_error_reads - 1;
    return -sa->read_error;
  }
  if (sa->read_error_every > 0 && first + size > sa->next_read_error) {
    while (sa->next_read_error < first + size) sa->next_read_error += sa->read_error_every;
    sa->read_errors_left = sa->read_error_reads - 1;
    return -sa->read_error;
  }
  for (unsigned c = 0; c < io->channels; ++c) {
    const snd_pcm_channel_area_t &area = areas[c];
    auto *base = static_cast<uint8_t *>(area.addr);
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
      uint64_t bit = area.first + static_cast<uint64_t>(offset + i) * area.step;
      put_sample(base + bit / 8, io->format,
                 sa->tones ? simarray_tones_word(first + i, c) : simarray_sample_word(first + i, c));
    }
  }
  return static_cast<snd_pcm_sframes_t>(size);
}

int sa_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
  auto *sa = static_cast<simarray *>(io->private_data);
  // Rounded up, so every expiry finds at least one more whole period.
  sa->period_ns = (static_cast<uint64_t>(io->period_size) * NS_PER_S + io->rate - 1) / io->rate;
  return 0;
}

int sa_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                    unsigned short *revents) {
  auto *sa = static_cast<simarray *>(io->private_data);
  uint64_t expirations;
  if (nfds > 0 && (pfd[0].revents & POLLIN)) {
    ssize_t ignored = read(sa->timer_fd, &expirations, sizeof expirations);
    (void)ignored;
  }
  // An overrun that is due wakes the reader too; it then learns of it from the pointer. While a
  // run lasts the timer keeps firing, so a reader that polls again is not left asleep.
  snd_pcm_sframes_t pos = position(sa, false);
  bool ready = pos < 0 || static_cast<uint64_t>(pos) > io->appl_ptr || !sa->running;
  if (sa->stall_wakes && sa->running && sa->stall_at >= 0 &&
      sa->run_base + elapsed_frames(sa) > static_cast<uint64_t>(sa->stall_at))
    ready = true;
  *revents = sa->unplugged ? POLLIN | POLLERR : ready ? POLLIN : 0;
  return 0;
}

void log_open(const simarray *sa, const char *what) {
  if (sa->log_opens) fprintf(stderr, "simarray: %s\n", what);
}

int sa_close(snd_pcm_ioplug_t *io) {
  auto *sa = static_cast<simarray *>(io->private_data);
  if (sa->timer_fd >= 0) close(sa->timer_fd);
  if (sa->hold_fd >= 0) close(sa->hold_fd);
  log_open(sa, "closed");
  delete sa;
  return 0;
}

const snd_pcm_ioplug_callback_t callbacks = {
    .start = sa_start,
    .stop = sa_stop,
    .pointer = sa_pointer,
    .transfer = sa_transfer,
    .close = sa_close,
    .hw_params = sa_hw_params,
    .hw_free = nullptr,
    .sw_params = nullptr,
    .prepare = sa_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = sa_poll_revents,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// Takes the card and device for this process, as a hardware PCM admits one open: a unix socket
// bound to a name in the abstract namespace, which the kernel releases when the descriptor is
// closed or its process dies (SIGKILL included). The abstract namespace belongs to the network
// namespace, so tests in namespaces of their own never meet. -EBUSY while another holds it.
int take_hold(const std::string &card, long device, int &hold_fd) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "simarray.card" + card + ".device" + std::to_string(device);
  size_t len = std::min(name.size(), sizeof addr.sun_path - 1);
  memcpy(addr.sun_path + 1, name.data(), len);  // sun_path[0] stays 0: the abstract namespace
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
    int err = errno == EADDRINUSE ? EBUSY : errno;
    close(fd);
    return -err;
  }
  hold_fd = fd;
  return 0;
}

// ---- configuration ----

int get_unsigned(snd_config_t *node, unsigned &out) {
  long value;
  int err = snd_config_get_integer(node, &value);
  if (err < 0) return err;
  if (value < 0 || value > static_cast<long>(UINT32_MAX)) return -EINVAL;
  out = static_cast<unsigned>(value);
  return 0;
}

int get_format(snd_config_t *node, unsigned &out) {
  const char *text;
  int err = snd_config_get_string(node, &text);
  if (err < 0) return err;
  snd_pcm_format_t format = snd_pcm_format_value(text);
  // The formats put_sample can write.
  if (format != SND_PCM_FORMAT_S16_LE && format != SND_PCM_FORMAT_S16_BE &&
      format != SND_PCM_FORMAT_S8 && format != SND_PCM_FORMAT_U8 &&
      format != SND_PCM_FORMAT_S32_LE)
    return -EINVAL;
  out = static_cast<unsigned>(format);
  return 0;
}

// A single value or a compound of values, each read by get_one.
int get_list(snd_config_t *node, std::vector<unsigned> &out, int (*get_one)(snd_config_t *, unsigned &)) {
  out.clear();
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
    unsigned value;
    int err = get_one(node, value);
    if (err == 0) out.push_back(value);
    return err;
  }
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, node) {
    unsigned value;
    int err = get_one(snd_config_iterator_entry(i), value);
    if (err < 0) return err;
    out.push_back(value);
  }
  return out.empty() ? -EINVAL : 0;
}

int get_unsigned_list(snd_config_t *node, std::vector<unsigned> &out) { return get_list(node, out, get_unsigned); }

int get_format_list(snd_config_t *node, std::vector<unsigned> &out) { return get_list(node, out, get_format); }

// Card numbers come as integers or strings, depending on who filled in the argument.
int get_text(snd_config_t *node, std::string &out) {
  char *text = nullptr;
  int err = snd_config_get_ascii(node, &text);
  if (err < 0) return err;
  out = text;
  free(text);
  return 0;
}

// Reads key "<name>", "<name>_min" or "<name>_max" into a constraint; 1 when the key matched.
int parse_constraint(const char *id, const char *name, snd_config_t *node, constraint &out,
                     int &err) {
  size_t len = strlen(name);
  if (strncmp(id, name, len) != 0) return 0;
  const char *rest = id + len;
  if (*rest == '\0') {
    err = get_unsigned_list(node, out.list);
  } else if (strcmp(rest, "_min") == 0) {
    err = get_unsigned(node, out.min);
    out.list.clear();
  } else if (strcmp(rest, "_max") == 0) {
    err = get_unsigned(node, out.max);
    out.list.clear();
  } else {
    return 0;
  }
  return 1;
}

int apply_constraint(snd_pcm_ioplug_t *io, int type, const constraint &c) {
  if (!c.list.empty())
    return snd_pcm_ioplug_set_param_list(io, type, static_cast<unsigned>(c.list.size()),
                                         c.list.data());
  return snd_pcm_ioplug_set_param_minmax(io, type, c.min, c.max);
}

int apply_constraints(simarray *sa) {
  static constexpr std::array<unsigned, 2> access{SND_PCM_ACCESS_RW_INTERLEAVED,
                                                  SND_PCM_ACCESS_MMAP_INTERLEAVED};
  snd_pcm_ioplug_t *io = &sa->io;
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, access.size(),
                                           access.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, sa->formats.size(),
                                           sa->formats.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_CHANNELS, sa->channels.size(),
                                           sa->channels.data())) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, sa->rates.size(),
                                           sa->rates.data())) < 0 ||
      (err = apply_constraint(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, sa->period_bytes)) < 0 ||
      (err = apply_constraint(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, sa->buffer_bytes)) < 0 ||
      (err = apply_constraint(io, SND_PCM_IOPLUG_HW_PERIODS, sa->periods)) < 0)
    return err;
  return 0;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(simarray) {
  (void)root;
  std::string card = "2";
  long device = 0;
  std::string array_card = "2";
  long array_device = 0;
  long open_error = 0;
  long exclusive = 1;
  auto *sa = new simarray;

  int err = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t *node = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(node, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0 ||
        strcmp(id, "subdevice") == 0)
      continue;
    if (strcmp(id, "card") == 0) {
      err = get_text(node, card);
    } else if (strcmp(id, "device") == 0) {
      err = snd_config_get_integer(node, &device);
    } else if (strcmp(id, "array_card") == 0) {
      err = get_text(node, array_card);
    } else if (strcmp(id, "array_device") == 0) {
      err = snd_config_get_integer(node, &array_device);
    } else if (strcmp(id, "open_error") == 0) {
      err = snd_config_get_integer(node, &open_error);
    } else if (strcmp(id, "formats") == 0) {
      err = get_format_list(node, sa->formats);
    } else if (strcmp(id, "channels") == 0) {
      err = get_unsigned_list(node, sa->channels);
    } else if (strcmp(id, "rates") == 0) {
      err = get_unsigned_list(node, sa->rates);
    } else if (strcmp(id, "xrun_at") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      sa->xrun_at = value;
    } else if (strcmp(id, "read_error_at") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      sa->read_error_at = value;
    } else if (strcmp(id, "unplug_at") == 0 || strcmp(id, "stall_at") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      (id[1] == 'n' ? sa->unplug_at : sa->stall_at) = value;
    } else if (strcmp(id, "read_error_every") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      if (err == 0 && value <= 0) err = -EINVAL;
      sa->read_error_every = sa->next_read_error = static_cast<uint64_t>(value);
    } else if (strcmp(id, "stall_wakes") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      sa->stall_wakes = value != 0;
    } else if (strcmp(id, "exclusive") == 0) {
      err = snd_config_get_integer(node, &exclusive);
    } else if (strcmp(id, "position_step") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      if (err == 0 && value < 0) err = -EINVAL;
      sa->position_step = static_cast<unsigned>(value);
    } else if (strcmp(id, "log_opens") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      sa->log_opens = value != 0;
    } else if (strcmp(id, "tones") == 0) {
      long value;
      err = snd_config_get_integer(node, &value);
      sa->tones = value != 0;
    } else if (strcmp(id, "stamp_file") == 0) {
      err = get_text(node, sa->stamp_file);
    } else if (strcmp(id, "read_error_reads") == 0) {
      err = snd_config_get_integer(node, &sa->read_error_reads);
      if (err == 0 && sa->read_error_reads <= 0) err = -EINVAL;
    } else if (strcmp(id, "read_error") == 0) {
      err = snd_config_get_integer(node, &sa->read_error);
      if (err == 0 && sa->read_error <= 0) err = -EINVAL;
    } else if (parse_constraint(id, "period_bytes", node, sa->period_bytes, err) ||
               parse_constraint(id, "buffer_bytes", node, sa->buffer_bytes, err) ||
               parse_constraint(id, "periods", node, sa->periods, err)) {
    } else {
      SNDERR("simarray: unknown field %s", id);
      err = -EINVAL;
    }
    if (err < 0) {
      SNDERR("simarray: invalid value for %s", id);
      delete sa;
      return err;
    }
  }

  // The array is card 2, device 0; any other card is as absent as on a machine without it.
  if (card != array_card || device != array_device) {
    delete sa;
    return -ENOENT;
  }
  if (open_error > 0) {
    delete sa;
    return static_cast<int>(-open_error);
  }
  if (stream != SND_PCM_STREAM_CAPTURE) {
    delete sa;
    return -EINVAL;
  }

  if (exclusive != 0) {
    err = take_hold(card, device, sa->hold_fd);
    if (err < 0) {
      delete sa;
      return err;
    }
  }

  sa->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (sa->timer_fd < 0) {
    err = -errno;
    if (sa->hold_fd >= 0) close(sa->hold_fd);
    delete sa;
    return err;
  }

  sa->io.version = SND_PCM_IOPLUG_VERSION;
  sa->io.name = "Simulated microphone array";
  sa->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  sa->io.poll_fd = sa->timer_fd;
  sa->io.poll_events = POLLIN;
  sa->io.mmap_rw = 0;
  sa->io.callback = &callbacks;
  sa->io.private_data = sa;

  err = snd_pcm_ioplug_create(&sa->io, name, stream, mode);
  if (err < 0) {
    close(sa->timer_fd);
    if (sa->hold_fd >= 0) close(sa->hold_fd);
    delete sa;
    return err;
  }
  err = apply_constraints(sa);
  if (err < 0) {
    snd_pcm_ioplug_delete(&sa->io);  // runs sa_close, which frees sa
    return err;
  }
  log_open(sa, "opened");
  *pcmp = sa->io.pcm;
  return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(simarray)
}
