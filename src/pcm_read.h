// The one read step of every capture (the hub, the direct stream, the recorder): a read that
// keeps a short read, and one policy for an overrun, a suspend, a device that has gone and a
// transient error. Each caller decides on top what to do with a period and what to say.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

// What one step came to.
constexpr int32_t PCM_READ_PERIOD = 0;     // the buffer holds a whole period
constexpr int32_t PCM_READ_PART = 1;       // a short read: its frames are kept, the next read completes the period
constexpr int32_t PCM_READ_NONE = 2;       // no frame now (0 frames or -EAGAIN, in got)
constexpr int32_t PCM_READ_OVERRUN = 3;    // -EPIPE: prepared and started again
constexpr int32_t PCM_READ_SUSPENDED = 4;  // -ESTRPIPE: resumed (or prepared) and started again
constexpr int32_t PCM_READ_ERROR = 5;      // another error: the read may be tried again
constexpr int32_t PCM_READ_LOST = 6;       // the device has gone: ENODEV, EBADFD, a failed recovery,
                                           // or PCM_READ_TRIES errors in a row

// Failed reads in a row (other than an overrun or a suspend) after which the device counts as lost.
constexpr int32_t PCM_READ_TRIES = 5;

// One capture's reading state. Frames held before an overrun or an error are dropped, so that
// what is lost is always whole periods.
struct PCM_READER_T {
  snd_pcm_t *pcm = nullptr;
  unsigned char *buffer = nullptr;  // one period
  snd_pcm_uframes_t period_frames = 0;
  size_t frame_bytes = 0;
  snd_pcm_uframes_t held = 0;       // frames of the period read so far
  snd_pcm_sframes_t got = 0;        // what the last read returned (frames, or a negative error)
  int32_t err = 0;                  // for PCM_READ_LOST: the error that names the loss
  int32_t failed_reads = 0;         // transient errors since the last whole period
};

// Reads the rest of the period into reader.buffer and applies the policy; one PCM_READ_* value.
int32_t pcm_read_step(PCM_READER_T &reader);
