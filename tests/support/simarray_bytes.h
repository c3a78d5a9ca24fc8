// What the simulated array delivers, as bytes in a capture format, for checking recordings.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "simarray_sample.h"

namespace mic_test {

// Frames first to first + count - 1 of the array, interleaved, in format (S8 and U8 carry the
// word's upper byte); with tones, of the variant that carries the tones signal.
inline std::string simarray_bytes(uint64_t first, uint64_t count, unsigned channels,
                                  snd_pcm_format_t format, bool tones = false) {
  std::string bytes;
  for (uint64_t n = first; n < first + count; ++n) {
    for (unsigned c = 0; c < channels; ++c) {
      const uint16_t word = tones ? simarray_tones_word(n, c) : simarray_sample_word(n, c);
      const char hi = static_cast<char>(word >> 8);
      const char lo = static_cast<char>(word & 0xFF);
      switch (format) {
        case SND_PCM_FORMAT_S8: bytes += hi; break;
        case SND_PCM_FORMAT_U8: bytes += static_cast<char>(hi ^ 0x80); break;
        case SND_PCM_FORMAT_S16_BE: bytes += hi; bytes += lo; break;
        default: bytes += lo; bytes += hi; break;
      }
    }
  }
  return bytes;
}

// Equal bytes, or where they first differ.
inline testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  if (got == want) return testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes against " << want.size()
                                     << " expected; first difference at byte " << at;
}

}  // namespace mic_test
