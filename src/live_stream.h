// The live stream's shared steps: the device's set-up for 12 channels of S16_LE at 16000 Hz and
// the send of one period that never cuts a frame for the receiver.
#pragma once

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

// Part of a period that a connection took only in part, still to be sent; bytes has room for
// one period.
struct LIVE_PENDING_REST_T {
  unsigned char *bytes;
  size_t offset;
  size_t length;
};

// Sets the live stream's parameters on an open device and reads back the granted period in
// frames; false after the refusal's line on standard error (through say).
bool live_configure(snd_pcm_t *handle, snd_pcm_uframes_t &frames, void (*say)(const char *line));

// Sends one period onto fd: the rest of an earlier period goes first, and while that rest is not
// out whole the new period is dropped whole. nonblocking sends never wait and never raise SIGPIPE.
// The bytes the connection took (0 when it took none).
size_t live_forward_period(int32_t fd, const unsigned char *period, size_t size, LIVE_PENDING_REST_T &rest,
                         bool nonblocking);
