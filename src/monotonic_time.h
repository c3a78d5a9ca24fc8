// Milliseconds on the monotonic clock, for deadlines and rate windows that a change of the
// wall clock must not move. Tests put a clock of their own in its place (monotonic_clock_source),
// so that a rule of seconds is checked to the millisecond without waiting for it.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

// The clock that monotonic_ms reads instead of CLOCK_MONOTONIC while it is set.
inline std::atomic<int64_t (*)()> monotonic_clock_source{nullptr};

inline int64_t monotonic_ms() {
  if (int64_t (*source)() = monotonic_clock_source.load(std::memory_order_relaxed)) return source();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
