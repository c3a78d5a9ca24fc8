/*
 * Turns one channel of interleaved 16-bit samples into spectrum columns, one byte per bin on a
 * decibel scale. spectrum_add gathers samples in a shared history; when that is full,
 * append_column windows and transforms it with tables built at start-up, and the history moves on
 * by SPECTRUM_HOP. This state has no lock, so calls must not overlap.
 */
#include "client_spectrum.h"

#include <array>
#include <cmath>
#include <complex>

namespace {

using cplx = std::complex<double>;

constexpr unsigned LOG2_WINDOW = 8;
static_assert(1u << LOG2_WINDOW == SPECTRUM_WINDOW);

// Samples of the channel since the last column, oldest first; a column is due at SPECTRUM_WINDOW.
std::array<double, SPECTRUM_WINDOW> history{};
unsigned filled = 0;
unsigned analysed = 0;

struct tables_t {
  std::array<double, SPECTRUM_WINDOW> hann{};
  std::array<cplx, SPECTRUM_WINDOW / 2> twiddle{};
  std::array<unsigned, SPECTRUM_WINDOW> reversed{};
  double full_scale = 0;  // magnitude of a full-scale sine centred in its bin
};

tables_t make_tables() {
  tables_t t;
  double sum = 0;
  for (unsigned i = 0; i < SPECTRUM_WINDOW; ++i) {
    t.hann[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / SPECTRUM_WINDOW);
    sum += t.hann[i];
    unsigned r = 0;
    // Mirrors the 8 bits of i: 1 becomes 128, 3 becomes 192. Input stored in this order can be
    // transformed in place.
    for (unsigned b = 0; b < LOG2_WINDOW; ++b) r |= ((i >> b) & 1u) << (LOG2_WINDOW - 1 - b);
    t.reversed[i] = r;
  }
  for (unsigned k = 0; k < SPECTRUM_WINDOW / 2; ++k) t.twiddle[k] = std::polar(1.0, -2 * M_PI * k / SPECTRUM_WINDOW);
  // The Hann values add up to 128, so this is 32768 * 64 = 2097152.
  t.full_scale = 32768.0 * sum / 2;
  return t;
}

const tables_t tables = make_tables();

// One column from the full history: windowed, transformed in place (radix 2), in bytes.
void append_column(std::string &columns) {
  std::array<cplx, SPECTRUM_WINDOW> x;
  for (unsigned i = 0; i < SPECTRUM_WINDOW; ++i) x[tables.reversed[i]] = history[i] * tables.hann[i];
  for (unsigned size = 2; size <= SPECTRUM_WINDOW; size *= 2) {
    // The twiddles are those of the full window, so smaller stages stride through them: size 8
    // takes each 32nd.
    unsigned step = SPECTRUM_WINDOW / size;
    for (unsigned start = 0; start < SPECTRUM_WINDOW; start += size) {
      for (unsigned k = 0; k < size / 2; ++k) {
        cplx odd = tables.twiddle[k * step] * x[start + k + size / 2];
        x[start + k + size / 2] = x[start + k] - odd;
        x[start + k] += odd;
      }
    }
  }
  for (unsigned k = 0; k < SPECTRUM_BINS; ++k) {
    double magnitude = std::abs(x[k]) / tables.full_scale;
    // Silence has magnitude 0, whose logarithm is minus infinity; the floor gives byte 0 instead.
    double dbfs = magnitude > 0 ? 20 * std::log10(magnitude) : SPECTRUM_FLOOR_DBFS;
    double level = std::round((dbfs - SPECTRUM_FLOOR_DBFS) / -SPECTRUM_FLOOR_DBFS * 255);
    columns += static_cast<char>(level < 0 ? 0 : level > 255 ? 255 : static_cast<int>(level));
  }
}

}  // namespace

// Dropping the gathered samples keeps two channels out of one column. The channel must be below
// the count passed to spectrum_add.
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
    // The second half of this window opens the next one.
    for (unsigned i = 0; i < SPECTRUM_WINDOW - SPECTRUM_HOP; ++i) history[i] = history[i + SPECTRUM_HOP];
    filled = SPECTRUM_WINDOW - SPECTRUM_HOP;
  }
  return made;
}

// Inverse of the scaling in append_column, up to its rounding: 255 is 0 dBFS.
double spectrum_byte_dbfs(uint8_t level) { return SPECTRUM_FLOOR_DBFS + level * -SPECTRUM_FLOOR_DBFS / 255; }
