#include "record.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "process_exit.h"

std::atomic<int32_t> init_success{1};
std::atomic<int32_t> record_finish{0};

namespace {

// ---- live capture stream ----

constexpr const char *LIVE_DEVICE = "plughw:2,0";
constexpr const char *LIVE_COPY_FILE = "test.pcm";
constexpr snd_pcm_access_t LIVE_ACCESS = SND_PCM_ACCESS_RW_INTERLEAVED;
constexpr snd_pcm_format_t LIVE_FORMAT = SND_PCM_FORMAT_S16_LE;
constexpr unsigned LIVE_CHANNELS = 12;
constexpr unsigned LIVE_RATE = 16000;
constexpr snd_pcm_uframes_t LIVE_PERIOD_REQUEST = 64;
constexpr size_t LIVE_FRAME_BYTES = LIVE_CHANNELS * 2;

// Part of a period that the connection took only in part, still to be sent.
struct pending_rest {
  unsigned char *bytes;
  size_t offset;
  size_t length;
};

// Bytes the connection took; a full send buffer or a broken connection takes none.
size_t send_some(int32_t fd, const unsigned char *bytes, size_t length) {
  ssize_t written;
  do {
    written = write(fd, bytes, length);
  } while (written < 0 && errno == EINTR);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

// Sends one period without ever cutting a frame for the receiver: the rest of an earlier period
// goes first, and while that rest is not out whole the new period is dropped whole.
void forward_period(int32_t fd, const unsigned char *period, size_t size, pending_rest &rest) {
  if (rest.length > 0) {
    size_t sent = send_some(fd, rest.bytes + rest.offset, rest.length);
    rest.offset += sent;
    rest.length -= sent;
    if (rest.length > 0) return;
  }
  size_t sent = send_some(fd, period, size);
  if (sent < size) {
    memcpy(rest.bytes, period + sent, size - sent);
    rest.offset = 0;
    rest.length = size - sent;
  }
}

// The copy file, emptied and held for this stream alone, or null when it cannot be opened or
// another client task's stream holds it (two streams writing one file make a mix of both).
FILE *open_live_copy() {
  int fd = open(LIVE_COPY_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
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

}  // namespace

int32_t alsa_mic_data_services(int32_t socket_fd, const char *file_name) {
  if (socket_fd < 0) {
    printf("[APP_TASK_ALSA------SERVICES]input socket fd is error error num : %d\r\n", socket_fd);
    return -1;
  }

  // The copy always goes to the fixed name; the argument only switches it on.
  FILE *out_fd = file_name != nullptr ? open_live_copy() : nullptr;

  snd_pcm_t *handle = nullptr;
  int rc = snd_pcm_open(&handle, LIVE_DEVICE, SND_PCM_STREAM_CAPTURE, 0);
  puts("cccccccccccc\r");
  if (rc < 0) {
    fprintf(stderr, "unable to open pcm device: %s\n", snd_strerror(rc));
    exit_process(1);
  }

  snd_pcm_hw_params_t *params;
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_hw_params_any(handle, params);
  // A refused request leaves that parameter open; the check after installing decides.
  report_refusal("access type", snd_pcm_hw_params_set_access(handle, params, LIVE_ACCESS));
  report_refusal("sample format", snd_pcm_hw_params_set_format(handle, params, LIVE_FORMAT));
  report_refusal("channel count", snd_pcm_hw_params_set_channels(handle, params, LIVE_CHANNELS));
  unsigned int rate = LIVE_RATE;
  report_refusal("rate", snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr));
  snd_pcm_uframes_t frames = LIVE_PERIOD_REQUEST;
  report_refusal("period size",
                 snd_pcm_hw_params_set_period_size_near(handle, params, &frames, nullptr));

  rc = snd_pcm_hw_params(handle, params);
  if (rc < 0) {
    fprintf(stderr, "unable to set hw parameters: %s\n", snd_strerror(rc));
    exit_process(1);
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
    exit_process(1);
  }

  snd_pcm_hw_params_get_period_size(params, &frames, nullptr);
  size_t period_bytes = frames * LIVE_FRAME_BYTES;
  unsigned char *buffer = nullptr;
  unsigned char *rest_bytes = nullptr;
  if (frames > 0 && period_bytes / LIVE_FRAME_BYTES == frames &&
      period_bytes <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    buffer = static_cast<unsigned char *>(malloc(period_bytes));
    rest_bytes = static_cast<unsigned char *>(malloc(period_bytes));
  }
  if (buffer == nullptr || rest_bytes == nullptr) {
    fprintf(stderr, "unable to allocate the period buffer for %lu frames\n",
            static_cast<unsigned long>(frames));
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
