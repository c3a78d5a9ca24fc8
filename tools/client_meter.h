// Level meter of the client: peak and RMS level in dBFS of each channel, over the last progress
// interval and over the whole recording, and the texts that show them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream_format.h"

constexpr unsigned METER_CHANNELS = STREAM_CHANNELS;

struct meter_levels_t {
  uint64_t frames = 0;
  std::array<int32_t, METER_CHANNELS> peak{};        // largest magnitude, 0 to 32768
  std::array<double, METER_CHANNELS> sum_squares{};  // of the samples
  std::array<uint64_t, METER_CHANNELS> clipped{};    // samples at -32768 or 32767
};

// Forgets everything measured so far.
void meter_reset(void);
// Adds `frames` interleaved frames of METER_CHANNELS samples.
void meter_add(const int16_t *samples, size_t frames);
// The levels since the last call (or the reset), and starts a new interval.
meter_levels_t meter_take_interval(void);
// The levels of everything added since the reset.
meter_levels_t meter_total(void);
// Adds the levels of `from` to `into`, as if both had been measured as one stretch.
void meter_merge(meter_levels_t &into, const meter_levels_t &from);
// True when the channel carried no signal: frames were measured and none went beyond -1..1.
bool meter_silent(const meter_levels_t &levels, unsigned channel);

// Peak and RMS of one channel in dBFS (full scale 32768); -inf for nothing above zero.
double meter_peak_dbfs(const meter_levels_t &levels, unsigned channel);
double meter_rms_dbfs(const meter_levels_t &levels, unsigned channel);

// The once-a-second progress: one plain line, or (in_place) a block of lines for a terminal
// that the next block overwrites (first: nothing above it to overwrite yet).
std::string meter_progress_text(const meter_levels_t &levels, double elapsed_s, uint64_t bytes, bool in_place,
                                bool first);
// Lines of the block that meter_progress_text draws in place: a terminal needs one row more.
constexpr int METER_BLOCK_LINES = 1 + METER_CHANNELS;
// The progress as one line without a line end, for a terminal too short for the block: the
// time, the bytes, the loudest channel and a one-character bar of each channel's peak.
std::string meter_progress_line(const meter_levels_t &levels, double elapsed_s, uint64_t bytes);
// The closing summary: duration, frames, each channel's peak and RMS, silent and clipping ones.
std::string meter_summary_text(const meter_levels_t &total, uint32_t rate);
