// The simulated array's sample content: every sample is a fixed function of its frame number
// and channel, so a receiver can tell a lost, repeated or misaligned period from the bytes alone.
#pragma once

#include <cmath>
#include <cstdint>

// Frame n, channel c as a 16-bit word: the channel number in the top four bits and twelve bits
// of the frame number below, bits 0-11 on channels 0, 3, 6, ..., bits 12-23 on channels 1, 4,
// 7, ..., bits 24-35 on channels 2, 5, 8, ... Frame numbers count from 0 at the first start of
// the device after its open and keep running through overruns (frames lost in one are skipped).
constexpr uint16_t simarray_sample_word(uint64_t n, unsigned c) {
  return static_cast<uint16_t>(((c & 0xFu) << 12) | ((n >> (12u * (c % 3u))) & 0xFFFu));
}

// The same word as the signed 16-bit sample that S16_LE carries.
constexpr int16_t simarray_sample(uint64_t n, unsigned c) {
  return static_cast<int16_t>(simarray_sample_word(n, c));
}

// Frame number (its low 32 bits) that the first three samples of a frame carry.
constexpr uint32_t simarray_frame_number(uint16_t ch0, uint16_t ch1, uint16_t ch2) {
  return (ch0 & 0xFFFu) | (static_cast<uint32_t>(ch1 & 0xFFFu) << 12) |
         (static_cast<uint32_t>(ch2 & 0xFFu) << 24);
}

// The `tones` signal: channel c carries a steady tone of 300 + 500 c Hz at -20 dBFS, and every
// half second (8000 frames) a chirp of 20 ms, 1 to 4 kHz at -8 dBFS, that reaches each channel
// 3 (k % 5 - 2) frames after the one before it (k the chirp's number; a delay offset so that
// none is negative): a source that moves across a line of twelve microphones. A pure function
// of n and c, as the counters are.
inline uint16_t simarray_tones_word(uint64_t n, unsigned c) {
  constexpr double RATE = 16000.0;
  constexpr double TWO_PI = 6.283185307179586;
  constexpr uint64_t CHIRP_EVERY = 8000;
  constexpr int64_t CHIRP_FRAMES = 320;
  double tone_hz = 300.0 + 500.0 * (c % 12u);
  // The phase of the tone from the frame number modulo its own period keeps it exact for ever.
  uint64_t period = static_cast<uint64_t>(RATE);  // every tone repeats after one second
  double value = 0.1 * std::sin(TWO_PI * tone_hz * static_cast<double>(n % period) / RATE);
  uint64_t k = n / CHIRP_EVERY;
  int64_t step = static_cast<int64_t>(k % 5) - 2;
  int64_t delay = 3 * step * static_cast<int64_t>(c % 12u) + (step < 0 ? 3 * 2 * 11 : 0);
  int64_t t = static_cast<int64_t>(n % CHIRP_EVERY) - delay;
  if (t >= 0 && t < CHIRP_FRAMES) {
    double s = static_cast<double>(t) / RATE;
    double span = static_cast<double>(CHIRP_FRAMES) / RATE;
    double phase = TWO_PI * (1000.0 * s + (4000.0 - 1000.0) * s * s / (2 * span));
    double envelope = 0.5 - 0.5 * std::cos(TWO_PI * static_cast<double>(t) / CHIRP_FRAMES);
    value += 0.4 * envelope * std::sin(phase);
  }
  long sample = std::lround(value * 32767.0);
  return static_cast<uint16_t>(static_cast<int16_t>(sample));
}
