// The client's level meter: peak and RMS in dBFS per channel, and the texts that show them.
#include "client_meter.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr double FULL_SCALE = 32768.0;
// A channel whose samples never leave -1..1 carries no signal (at most -90 dBFS).
constexpr int32_t SILENT_PEAK = 1;
// The bar of the terminal meter spans -60 dBFS to 0.
constexpr double BAR_FLOOR_DBFS = -60.0;
constexpr int BAR_WIDTH = 30;
constexpr int BLOCK_LINES = METER_BLOCK_LINES;
// The one-line meter's bar: one character a channel, by its peak from -60 dBFS up.
constexpr char LINE_STEPS[] = ".:-=+*#@";

// Integer sums for the running interval: a second of 32768² samples is far below 2^63.
struct interval_t {
  uint64_t frames = 0;
  std::array<int32_t, METER_CHANNELS> peak{};
  std::array<uint64_t, METER_CHANNELS> sum_squares{};
  std::array<uint64_t, METER_CHANNELS> clipped{};
};

// The running interval, and the sum of the intervals already taken; the recording's total is the
// two merged. Both are shared by the functions below without a lock, so calls must not overlap.
interval_t current;
meter_levels_t before_current;

meter_levels_t levels_of(const interval_t &interval) {
  meter_levels_t levels;
  levels.frames = interval.frames;
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    levels.peak[c] = interval.peak[c];
    levels.sum_squares[c] = static_cast<double>(interval.sum_squares[c]);
    levels.clipped[c] = interval.clipped[c];
  }
  return levels;
}

std::string dbfs_text(double dbfs) {
  char text[16];
  // A channel of zeros arrives as minus infinity. Both branches pad to six characters to keep the
  // columns aligned.
  if (std::isinf(dbfs))
    snprintf(text, sizeof text, "%6s", "-inf");
  else
    snprintf(text, sizeof text, "%6.1f", dbfs);
  return text;
}

// '#' up to the RMS level, '=' on to the peak, '.' for the rest.
std::string bar_text(double peak_dbfs, double rms_dbfs) {
  auto cells = [](double dbfs) {
    // Catches minus infinity, and through the negation NaN too, before lround, which has no
    // defined result for them.
    if (!(dbfs > BAR_FLOOR_DBFS)) return 0;
    // -20 dBFS is 40 of the 60 dB, hence 20 cells; -6 dBFS gives 27.
    int n = static_cast<int>(std::lround((dbfs - BAR_FLOOR_DBFS) / -BAR_FLOOR_DBFS * BAR_WIDTH));
    return n > BAR_WIDTH ? BAR_WIDTH : n;
  };
  int rms_cells = cells(rms_dbfs);
  int peak_cells = cells(peak_dbfs);
  std::string bar(BAR_WIDTH, '.');
  // With a peak of -6 dBFS and an RMS of -20 this draws 20 '#', 7 '=' and leaves 3 '.'. The cap in
  // cells keeps i inside the bar.
  for (int i = 0; i < peak_cells; ++i) bar[i] = i < rms_cells ? '#' : '=';
  return bar;
}

}  // namespace

void meter_reset(void) {
  current = interval_t{};
  before_current = meter_levels_t{};
}

void meter_add(const int16_t *samples, size_t frames) {
  for (size_t f = 0; f < frames; ++f) {
    const int16_t *frame = samples + f * METER_CHANNELS;
    for (unsigned c = 0; c < METER_CHANNELS; ++c) {
      int32_t s = frame[c];
      // Needs more than 16 bits: the magnitude of -32768 is 32768, which int16_t cannot hold.
      int32_t magnitude = s < 0 ? -s : s;
      if (magnitude > current.peak[c]) current.peak[c] = magnitude;
      current.sum_squares[c] += static_cast<uint64_t>(magnitude) * static_cast<uint64_t>(magnitude);
      // Either end of the 16-bit range counts, one per sample.
      current.clipped[c] += (s == -32768 || s == 32767);
    }
  }
  current.frames += frames;
}

// Peaks take the larger value while frames and squares add up, so an RMS worked out after merging
// weights each part by its length. Averaging the dBFS figures would not.
void meter_merge(meter_levels_t &into, const meter_levels_t &from) {
  into.frames += from.frames;
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    if (from.peak[c] > into.peak[c]) into.peak[c] = from.peak[c];
    into.sum_squares[c] += from.sum_squares[c];
    into.clipped[c] += from.clipped[c];
  }
}

// Without frames nothing was measured, so the channel is not called silent.
bool meter_silent(const meter_levels_t &levels, unsigned channel) {
  return levels.frames > 0 && levels.peak[channel] <= SILENT_PEAK;
}

meter_levels_t meter_take_interval(void) {
  meter_levels_t taken = levels_of(current);
  // Must come before current is cleared, or the interval would be lost to meter_total; without the
  // clearing it would count twice.
  meter_merge(before_current, taken);
  current = interval_t{};
  return taken;
}

meter_levels_t meter_total(void) {
  // Merges into a copy, so asking for the total neither ends the running interval nor changes the
  // sums.
  meter_levels_t total = before_current;
  meter_merge(total, levels_of(current));
  return total;
}

double meter_peak_dbfs(const meter_levels_t &levels, unsigned channel) {
  if (levels.peak[channel] == 0) return -std::numeric_limits<double>::infinity();
  return 20.0 * std::log10(levels.peak[channel] / FULL_SCALE);
}

double meter_rms_dbfs(const meter_levels_t &levels, unsigned channel) {
  if (levels.frames == 0 || levels.sum_squares[channel] == 0) return -std::numeric_limits<double>::infinity();
  // Factor 10, not 20, because the mean square is a power. A full-scale sine has half the power of
  // FULL_SCALE squared and reads about -3 dBFS.
  return 10.0 * std::log10(levels.sum_squares[channel] / static_cast<double>(levels.frames) / (FULL_SCALE * FULL_SCALE));
}

namespace {

std::string head_text(double elapsed_s, uint64_t bytes) {
  char head[96];
  snprintf(head, sizeof head, "%02d:%02d:%04.1f %12llu bytes", static_cast<int>(elapsed_s / 3600),
           static_cast<int>(elapsed_s / 60) % 60, std::fmod(elapsed_s, 60.0), static_cast<unsigned long long>(bytes));
  return head;
}

}  // namespace

std::string meter_progress_line(const meter_levels_t &levels, double elapsed_s, uint64_t bytes) {
  unsigned loudest = 0;
  std::string bar;
  constexpr int steps = sizeof LINE_STEPS - 1;
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    if (levels.peak[c] > levels.peak[loudest]) loudest = c;
    double peak = meter_peak_dbfs(levels, c);
    int step = peak > BAR_FLOOR_DBFS ? static_cast<int>((peak - BAR_FLOOR_DBFS) / -BAR_FLOOR_DBFS * steps) : 0;
    bar += levels.clipped[c] ? '!' : LINE_STEPS[step < steps ? step : steps - 1];
  }
  char line[160];
  snprintf(line, sizeof line, "%s  loudest ch %u %s dBFS  [%s]", head_text(elapsed_s, bytes).c_str(), loudest,
           dbfs_text(meter_peak_dbfs(levels, loudest)).c_str(), bar.c_str());
  return line;
}

std::string meter_progress_text(const meter_levels_t &levels, double elapsed_s, uint64_t bytes, bool in_place,
                                bool first) {
  std::string head = head_text(elapsed_s, bytes);
  std::string text;
  if (!in_place) {
    text = head;
    text += "  peak/rms dBFS:";
    for (unsigned c = 0; c < METER_CHANNELS; ++c) {
      char item[48];
      snprintf(item, sizeof item, " %u:%.1f/%.1f", c, meter_peak_dbfs(levels, c), meter_rms_dbfs(levels, c));
      text += item;
    }
    return text + "\n";
  }
  if (!first) text = "\x1b[" + std::to_string(BLOCK_LINES) + "A";
  text += head + "   peak   rms (dBFS)\x1b[K\n";
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    double peak = meter_peak_dbfs(levels, c);
    double rms = meter_rms_dbfs(levels, c);
    char line[128];
    snprintf(line, sizeof line, "  ch %2u %s %s  %s%s\x1b[K\n", c, dbfs_text(peak).c_str(), dbfs_text(rms).c_str(),
             bar_text(peak, rms).c_str(), levels.clipped[c] ? " CLIP" : "");
    text += line;
  }
  return text;
}

std::string meter_summary_text(const meter_levels_t &total, uint32_t rate) {
  char line[160];
  // A rate of 0 shows 0.000 s instead of dividing by it; 48000 frames at 16000 give 3.000 s.
  snprintf(line, sizeof line, "recorded %.3f s: %llu frames of %u channels\n",
           rate ? static_cast<double>(total.frames) / rate : 0.0, static_cast<unsigned long long>(total.frames),
           METER_CHANNELS);
  std::string text = line;
  std::string silent, clipping;
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    snprintf(line, sizeof line, "  ch %2u  peak %s dBFS  rms %s dBFS\n", c, dbfs_text(meter_peak_dbfs(total, c)).c_str(),
             dbfs_text(meter_rms_dbfs(total, c)).c_str());
    text += line;
    // Follows meter_silent, so a recording without frames lists no silent channels although its
    // levels read -inf.
    if (meter_silent(total, c)) silent += " " + std::to_string(c);
    if (total.clipped[c] > 0)
      clipping += " " + std::to_string(c) + " (" + std::to_string(total.clipped[c]) + " samples at full scale)";
  }
  text += "silent channels:" + (silent.empty() ? std::string(" none") : silent) + "\n";
  text += "clipping channels:" + (clipping.empty() ? std::string(" none") : clipping) + "\n";
  return text;
}
