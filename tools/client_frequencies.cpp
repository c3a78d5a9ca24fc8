// The spectrogram of one channel: Hann windows of 256 samples overlapping by half.
#include "client_frequencies.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr unsigned LOG2_WINDOW = 8;
static_assert(1u << LOG2_WINDOW == SPECTRUM_WINDOW);

// Samples of the channel since the last column, oldest first; a column is due at SPECTRUM_WINDOW.
std::array<double, SPECTRUM_WINDOW> history{};
unsigned filled = 0;
unsigned analysed = 0;

struct tables_t {
  std::array<double, SPECTRUM_WINDOW> hann{};
  std::array<double, SPECTRUM_WINDOW / 2> cos{}, sin{};
  std::array<unsigned, SPECTRUM_WINDOW> reversed{};
  // Power of a bin at which its level byte reaches 1, 2, ... 255: a level is a search in here,
  // not a logarithm per bin.
  std::array<double, 255> level_power{};
};

tables_t make_tables() {
  tables_t t;
  double sum = 0;
  for (unsigned i = 0; i < SPECTRUM_WINDOW; ++i) {
    t.hann[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / SPECTRUM_WINDOW);
    sum += t.hann[i];
    unsigned r = 0;
    for (unsigned b = 0; b < LOG2_WINDOW; ++b) r |= ((i >> b) & 1u) << (LOG2_WINDOW - 1 - b);
    t.reversed[i] = r;
  }
  for (unsigned k = 0; k < SPECTRUM_WINDOW / 2; ++k) {
    t.cos[k] = std::cos(2 * M_PI * k / SPECTRUM_WINDOW);
    t.sin[k] = -std::sin(2 * M_PI * k / SPECTRUM_WINDOW);
  }
  // Magnitude of a full-scale sine centred in its bin: 0 dBFS.
  double full_scale = 32768.0 * sum / 2;
  for (unsigned level = 1; level <= 255; ++level) {
    // Rounded to the nearest byte: a level begins half a step below its own figure.
    double dbfs = spectrum_byte_dbfs(static_cast<uint8_t>(level)) - 0.5 * -SPECTRUM_FLOOR_DBFS / 255;
    t.level_power[level - 1] = full_scale * full_scale * std::pow(10.0, dbfs / 10);
  }
  return t;
}

const tables_t tables = make_tables();

// One column from the full history: windowed, transformed in place (radix 2), in bytes.
void append_column(std::string &columns) {
  std::array<double, SPECTRUM_WINDOW> re, im{};
  for (unsigned i = 0; i < SPECTRUM_WINDOW; ++i) re[tables.reversed[i]] = history[i] * tables.hann[i];
  for (unsigned size = 2; size <= SPECTRUM_WINDOW; size *= 2) {
    unsigned half = size / 2;
    unsigned step = SPECTRUM_WINDOW / size;
    for (unsigned start = 0; start < SPECTRUM_WINDOW; start += size) {
      for (unsigned k = 0; k < half; ++k) {
        unsigned a = start + k;
        unsigned b = a + half;
        double wr = tables.cos[k * step], wi = tables.sin[k * step];
        double br = wr * re[b] - wi * im[b];
        double bi = wr * im[b] + wi * re[b];
        re[b] = re[a] - br;
        im[b] = im[a] - bi;
        re[a] += br;
        im[a] += bi;
      }
    }
  }
  for (unsigned k = 0; k < SPECTRUM_BINS; ++k) {
    double power = re[k] * re[k] + im[k] * im[k];
    auto level = std::upper_bound(tables.level_power.begin(), tables.level_power.end(), power) -
                 tables.level_power.begin();
    columns += static_cast<char>(level);
  }
}

}  // namespace

void spectrum_reset(unsigned channel) {
  analysed = channel;
  filled = 0;
}

unsigned spectrum_channel(void) { return analysed; }

size_t spectrum_add(const int16_t *samples, size_t frames, unsigned channels, std::string &columns) {
  size_t made = 0;
  for (size_t f = 0; f < frames; ++f) {
    history[filled++] = samples[f * channels + analysed];
    if (filled < SPECTRUM_WINDOW) continue;
    append_column(columns);
    ++made;
    // What overlaps the next window opens it.
    for (unsigned i = 0; i < SPECTRUM_WINDOW - SPECTRUM_HOP; ++i) history[i] = history[i + SPECTRUM_HOP];
    filled = SPECTRUM_WINDOW - SPECTRUM_HOP;
  }
  return made;
}

double spectrum_byte_dbfs(uint8_t level) { return SPECTRUM_FLOOR_DBFS + level * -SPECTRUM_FLOOR_DBFS / 255; }
