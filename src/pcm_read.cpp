// The one read step of every capture: a short read kept, one recovery policy.
#include "pcm_read.h"

#include <cerrno>

namespace {

int32_t lost(PCM_READER_T &reader, int err) {
  reader.err = err;
  return PCM_READ_LOST;
}

}  // namespace

int32_t pcm_read_step(PCM_READER_T &reader) {
  reader.got = snd_pcm_readi(reader.pcm, reader.buffer + reader.held * reader.frame_bytes,
                             reader.period_frames - reader.held);
  const snd_pcm_sframes_t got = reader.got;
  if (got == 0 || got == -EAGAIN) return PCM_READ_NONE;
  if (got > 0) {
    reader.held += static_cast<snd_pcm_uframes_t>(got);
    if (reader.held < reader.period_frames) return PCM_READ_PART;
    reader.held = 0;
    reader.failed_reads = 0;
    return PCM_READ_PERIOD;
  }
  // What a period had before the fault is dropped: the gap stays whole periods.
  reader.held = 0;
  const int err = static_cast<int>(got);
  // Retrying a device that has gone would spin for ever.
  if (err == -ENODEV || err == -EBADFD) return lost(reader, err);
  if (err == -EPIPE || err == -ESTRPIPE) {
    int rc = err == -EPIPE ? snd_pcm_prepare(reader.pcm) : snd_pcm_recover(reader.pcm, err, 1);
    // Started at once: a reader that polls first would wait for ever on a prepared device.
    // A resumed device runs already.
    if (rc >= 0 && snd_pcm_state(reader.pcm) != SND_PCM_STATE_RUNNING) rc = snd_pcm_start(reader.pcm);
    if (rc < 0) return lost(reader, rc);
    return err == -EPIPE ? PCM_READ_OVERRUN : PCM_READ_SUSPENDED;
  }
  if (++reader.failed_reads >= PCM_READ_TRIES) return lost(reader, err);
  return PCM_READ_ERROR;
}
