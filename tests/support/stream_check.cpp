/*
 * Ties a test to the simulated array at both ends: it builds the environment that makes a process
 * open one of the array's variants, and it checks the bytes that come back over a socket. Received
 * bytes are decoded into frame numbers, with each sample compared to the array's formula, and the
 * order checks then work on those numbers alone. Failures come back as assertion results, so the
 * calling test decides whether to stop.
 */
#include "stream_check.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "simarray_sample.h"

namespace mic_test {

namespace {

using Clock = std::chrono::steady_clock;

// Low byte first. The casts to uint8_t stop a char of 0x80 or more from sign-extending into the
// upper byte. The caller ensures that offset + 1 is inside bytes.
uint16_t word_at(const std::string &bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) | (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

}  // namespace

std::string simarray_alsa_config(const std::string &variant) {
  // ALSA reads the colon-separated files in order, so the variant's definitions come on top of the
  // stock ones.
  return std::string(SIMARRAY_STOCK_CONF) + ":" + SIMARRAY_CONF_DIR + "/" + variant + ".conf";
}

std::string simarray_env(const std::string &variant) { return "ALSA_CONFIG_PATH=" + simarray_alsa_config(variant); }

ServiceOptions on_simulated_array(const std::string &variant) {
  ServiceOptions options;
  options.env = {simarray_env(variant)};
  return options;
}

std::string receive_for(int fd, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string bytes;
  std::vector<char> block(65536);
  for (int left = ms_until(deadline); left > 0; left = ms_until(deadline)) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, left) <= 0) break;
    ssize_t n = recv(fd, block.data(), block.size(), 0);
    if (n <= 0) break;
    bytes.append(block.data(), static_cast<size_t>(n));
  }
  return bytes;
}

std::string receive_bytes(int fd, size_t bytes, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  std::vector<char> block(65536);
  while (data.size() < bytes) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, ms_until(deadline)) <= 0) break;
    // Asking for no more than is missing leaves later bytes in the socket, so a following call
    // continues the stream without a hole.
    ssize_t n = recv(fd, block.data(), std::min(block.size(), bytes - data.size()), 0);
    if (n <= 0) break;
    data.append(block.data(), static_cast<size_t>(n));
  }
  return data;
}

// channels must be at least 1, or the loop would not advance. An incomplete frame at the end is
// ignored, and on failure numbers keeps the frames decoded before the bad one.
testing::AssertionResult decode_frames(const std::string &bytes, std::vector<uint32_t> &numbers, unsigned channels) {
  numbers.clear();
  const size_t frame_bytes = 2u * channels;
  for (size_t at = 0; at + frame_bytes <= bytes.size(); at += frame_bytes) {
    // Channels 0 to 2 carry the frame number's three parts; a frame of fewer channels has the
    // higher parts as 0 (the first 2^24 frames, 17 minutes).
    uint32_t n = simarray_frame_number(word_at(bytes, at), channels > 1 ? word_at(bytes, at + 2) : 0,
                                       channels > 2 ? word_at(bytes, at + 4) : 0);
    // The number was read from the samples themselves, so comparing every channel with the formula
    // for it is what exposes a shifted stream.
    for (unsigned c = 0; c < channels; ++c) {
      uint16_t got = word_at(bytes, at + 2 * c);
      if (got != simarray_sample_word(n, c))
        return testing::AssertionFailure() << "frame at byte " << at << " (frame number " << n << "), channel " << c
                                           << ": " << got << " instead of " << simarray_sample_word(n, c);
    }
    numbers.push_back(n);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult frames_of(const std::string &bytes, std::vector<uint32_t> &numbers) {
  return decode_frames(bytes.substr(0, bytes.size() - bytes.size() % STREAM_FRAME_BYTES), numbers);
}

testing::AssertionResult gapless_from_a_period(const std::string &bytes, uint32_t period) {
  std::vector<uint32_t> numbers;
  testing::AssertionResult decoded = frames_of(bytes, numbers);
  if (!decoded) return decoded;
  if (numbers.empty()) return testing::AssertionFailure() << "no frame";
  if (numbers[0] % period != 0) return testing::AssertionFailure() << "starts at frame " << numbers[0];
  return contiguous_from(numbers, numbers[0]);
}

// An empty list passes, so callers that need audio must check for that themselves.
testing::AssertionResult contiguous_from(const std::vector<uint32_t> &numbers, uint32_t first) {
  for (size_t i = 0; i < numbers.size(); ++i)
    if (numbers[i] != first + i)
      return testing::AssertionFailure() << "frame " << i << " is number " << numbers[i] << ", expected " << first + i;
  return testing::AssertionSuccess();
}

testing::AssertionResult gaps_are_whole_periods(const std::vector<uint32_t> &numbers, uint32_t period, size_t *gaps) {
  *gaps = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] == numbers[i - 1] + 1) continue;
    // With a period of 64, 192 after 63 is one gap, though two periods are missing; 128 after 70
    // fails, since 71 is not a boundary.
    if (numbers[i] <= numbers[i - 1] || numbers[i] % period != 0 || (numbers[i - 1] + 1) % period != 0)
      return testing::AssertionFailure() << "frame " << i << ": number " << numbers[i] << " follows " << numbers[i - 1];
    ++*gaps;
  }
  return testing::AssertionSuccess();
}

}  // namespace mic_test
