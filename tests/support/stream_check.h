// Checks of received audio against the simulated array: which variant a process opens, and
// whether a byte stream is whole frames of the array's formula, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "stream_format.h"

namespace mic_test {

// Bytes of one period of the stream where the device grants the 64 frames asked for.
constexpr size_t PERIOD_BYTES = STREAM_PERIOD_FRAMES * STREAM_FRAME_BYTES;

// The ALSA_CONFIG_PATH value that makes "hw:2,0" and "plughw:2,0" open the simulated array's
// variant (simarray/CMakeLists.txt lists them), and the environment entry that sets it.
std::string simarray_alsa_config(const std::string &variant);
std::string simarray_env(const std::string &variant = "normal");
// Options that start the service on that variant.
ServiceOptions on_simulated_array(const std::string &variant = "normal");

// Everything that arrives on fd within ms (less when the peer closes first).
std::string receive_for(int fd, int ms);
// Reads until exactly `bytes` bytes arrived or timeout_ms passed; what arrived.
std::string receive_bytes(int fd, size_t bytes, int timeout_ms);

// Frame numbers of the whole frames of `channels` S16_LE samples in bytes; fails at the first
// frame whose samples do not follow the array's formula (a misaligned or damaged frame).
testing::AssertionResult decode_frames(const std::string &bytes, std::vector<uint32_t> &numbers,
                                       unsigned channels = 12);
// Frame numbers of the whole 12-channel frames of bytes (a cut frame at the end left out).
testing::AssertionResult frames_of(const std::string &bytes, std::vector<uint32_t> &numbers);
// A stream of 12-channel frames (a cut frame at the end left out) that starts on a period
// boundary of `period` frames and runs on without a gap; at least one frame.
testing::AssertionResult gapless_from_a_period(const std::string &bytes, uint32_t period = STREAM_PERIOD_FRAMES);
// The numbers run first, first + 1, ... without a gap.
testing::AssertionResult contiguous_from(const std::vector<uint32_t> &numbers, uint32_t first);
// The numbers ascend, and wherever some are missing the gap spans whole periods of `period`
// frames; *gaps counts the gaps.
testing::AssertionResult gaps_are_whole_periods(const std::vector<uint32_t> &numbers, uint32_t period,
                                                size_t *gaps);

}  // namespace mic_test
