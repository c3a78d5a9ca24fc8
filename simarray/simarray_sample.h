// The simulated array's sample content: every sample is a fixed function of its frame number
// and channel, so a receiver can tell a lost, repeated or misaligned period from the bytes alone.
#pragma once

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
