// The live stream's shared steps: the device's set-up and the whole-frame send of a period.
#include "live_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "stream_format.h"

namespace {

constexpr snd_pcm_access_t LIVE_ACCESS = SND_PCM_ACCESS_RW_INTERLEAVED;
constexpr snd_pcm_format_t LIVE_FORMAT = SND_PCM_FORMAT_S16_LE;

// ALSA calls return a negative code on failure, so zero or above prints nothing; the caller
// carries on either way.
void report_refusal(void (*say)(const char *), const char *what, int err) {
  if (err >= 0) return;
  char line[160];
  snprintf(line, sizeof line, "unable to set %s: %s\n", what, snd_strerror(err));
  say(line);
}

// Bytes the connection took; a full send buffer or a broken connection takes none.
size_t send_some(int32_t fd, const unsigned char *bytes, size_t length, bool nonblocking) {
  ssize_t written;
  // Only an interrupted call is repeated. Every other failure becomes 0 below, so the caller
  // cannot tell a full buffer from a closed connection.
  do {
    written = nonblocking ? send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, bytes, length);
  } while (written < 0 && errno == EINTR);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

}  // namespace

bool live_configure(snd_pcm_t *handle, snd_pcm_uframes_t &frames, void (*say)(const char *line)) {
  snd_pcm_hw_params_t *params;
  // The parameter block lives in this function's stack frame, so no return path has to free it.
  snd_pcm_hw_params_alloca(&params);
  snd_pcm_hw_params_any(handle, params);
  // A refused request leaves that parameter open; the check after installing decides.
  report_refusal(say, "access type", snd_pcm_hw_params_set_access(handle, params, LIVE_ACCESS));
  report_refusal(say, "sample format", snd_pcm_hw_params_set_format(handle, params, LIVE_FORMAT));
  report_refusal(say, "channel count", snd_pcm_hw_params_set_channels(handle, params, STREAM_CHANNELS));
  unsigned int rate = STREAM_RATE;
  report_refusal(say, "rate", snd_pcm_hw_params_set_rate_near(handle, params, &rate, nullptr));
  // In: the period wished for. The device may settle on another, so the value is read again once
  // the configuration is installed.
  frames = STREAM_PERIOD_FRAMES;
  report_refusal(say, "period size", snd_pcm_hw_params_set_period_size_near(handle, params, &frames, nullptr));

  char line[256];
  int rc = snd_pcm_hw_params(handle, params);
  if (rc < 0) {
    snprintf(line, sizeof line, "unable to set hw parameters: %s\n", snd_strerror(rc));
    say(line);
    return false;
  }

  // The receiver reads 24-byte frames of 12 S16_LE samples; anything else would be misread.
  snd_pcm_access_t access = LIVE_ACCESS;
  snd_pcm_format_t format = LIVE_FORMAT;
  unsigned int channels = STREAM_CHANNELS;
  snd_pcm_hw_params_get_access(params, &access);
  snd_pcm_hw_params_get_format(params, &format);
  snd_pcm_hw_params_get_channels(params, &channels);
  if (access != LIVE_ACCESS || format != LIVE_FORMAT || channels != STREAM_CHANNELS) {
    snprintf(line, sizeof line,
             "installed configuration is %u channels of %s with %s access, not 12 channels of "
             "S16_LE with RW_INTERLEAVED access\n",
             channels, snd_pcm_format_name(format), snd_pcm_access_name(access));
    say(line);
    return false;
  }

  snd_pcm_hw_params_get_period_size(params, &frames, nullptr);
  size_t period_bytes = frames * STREAM_FRAME_BYTES;
  // Dividing back exposes a product that wrapped around, and the upper bound keeps the byte count
  // within int32_t. With 24-byte frames the longest period that passes is 89478485 frames
  // (2147483640 bytes).
  if (frames == 0 || period_bytes / STREAM_FRAME_BYTES != frames ||
      period_bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    snprintf(line, sizeof line, "unable to allocate the period buffer for %lu frames\n",
             static_cast<unsigned long>(frames));
    say(line);
    return false;
  }
  return true;
}

size_t live_forward_period(int32_t fd, const unsigned char *period, size_t size, LIVE_PENDING_REST_T &rest,
                           bool nonblocking) {
  size_t taken = 0;
  // The receiver counts frames from the byte stream alone, so a started period has to be completed
  // before another begins. Say 1000 of 7680 bytes went out: the rest is 6680. If the next call
  // sends 6000 of them, offset is 6000, length 680, and that call's own period is skipped.
  if (rest.length > 0) {
    size_t sent = send_some(fd, rest.bytes + rest.offset, rest.length, nonblocking);
    rest.offset += sent;
    rest.length -= sent;
    taken += sent;
    if (rest.length > 0) return taken;
  }
  size_t sent = send_some(fd, period, size, nonblocking);
  if (sent < size) {
    // Reached only with an empty rest, so no unsent bytes are overwritten. A period of which
    // nothing was taken is kept here whole, which is why size must not exceed the room in
    // rest.bytes.
    memcpy(rest.bytes, period + sent, size - sent);
    rest.offset = 0;
    rest.length = size - sent;
  }
  // Includes bytes of the earlier period, so the result can be larger than size.
  return taken + sent;
}
