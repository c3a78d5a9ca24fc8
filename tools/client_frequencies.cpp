// The spectrogram of one channel: Hann windows of 256 samples overlapping by half.
#include "client_frequencies.h"

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// A window of real samples is transformed as half as many complex points (even samples real,
// odd ones imaginary), then split into the spectrum of the real window: half the work of a
// complex transform of the whole window.
constexpr unsigned POINTS = SPECTRUM_WINDOW / 2;
constexpr unsigned LOG2_POINTS = 7;
static_assert(1u << LOG2_POINTS == POINTS);
static_assert(SPECTRUM_BINS == POINTS);

// Samples of the channel since the last column, oldest first; a column is due at SPECTRUM_WINDOW.
std::array<double, SPECTRUM_WINDOW> history{};
unsigned filled = 0;
unsigned analysed = 0;

// A level's bucket: the top 16 bits of the power's double (sign, exponent and 4 bits of
// mantissa), 1/16 of an octave (0.19 dB) wide, narrower than a level's step (0.47 dB).
unsigned bucket_of(double power) {
  uint64_t bits;
  memcpy(&bits, &power, sizeof bits);
  return static_cast<unsigned>(bits >> 48);
}

struct tables_t {
  std::array<double, SPECTRUM_WINDOW> hann{};
  // e^(-2 pi i k / SPECTRUM_WINDOW), k = 0 .. POINTS - 1: the split's factors.
  std::array<double, POINTS> cos{}, sin{};
  // A stage that joins transforms of `half` points takes its factors from [half, 2 half).
  std::array<double, POINTS> stage_cos{}, stage_sin{};
  std::array<uint8_t, POINTS> reversed{};
  // Power of a bin at which its level byte reaches 1, 2, ... 255.
  std::array<double, 255> level_power{};
  // For each bucket from first_bucket on, the levels whose power lies below the bucket: a level
  // is that and at most a step or two on, not a logarithm or a search per bin.
  unsigned first_bucket = 0;
  std::vector<uint8_t> levels_below;
};

tables_t make_tables() {
  tables_t t;
  double sum = 0;
  for (unsigned i = 0; i < SPECTRUM_WINDOW; ++i) {
    t.hann[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / SPECTRUM_WINDOW);
    sum += t.hann[i];
  }
  for (unsigned i = 0; i < POINTS; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < LOG2_POINTS; ++b) r |= ((i >> b) & 1u) << (LOG2_POINTS - 1 - b);
    t.reversed[i] = static_cast<uint8_t>(r);
    t.cos[i] = std::cos(2 * M_PI * i / SPECTRUM_WINDOW);
    t.sin[i] = -std::sin(2 * M_PI * i / SPECTRUM_WINDOW);
  }
  for (unsigned half = 1; half < POINTS; half *= 2)
    for (unsigned k = 0; k < half; ++k) {
      // e^(-2 pi i k / (2 half)), from the window's table.
      t.stage_cos[half + k] = t.cos[k * (POINTS / half)];
      t.stage_sin[half + k] = t.sin[k * (POINTS / half)];
    }
  // Magnitude of a full-scale sine centred in its bin: 0 dBFS.
  double full_scale = 32768.0 * sum / 2;
  for (unsigned level = 1; level <= 255; ++level) {
    // Rounded to the nearest byte: a level begins half a step below its own figure.
    double dbfs = spectrum_byte_dbfs(static_cast<uint8_t>(level)) - 0.5 * -SPECTRUM_FLOOR_DBFS / 255;
    t.level_power[level - 1] = full_scale * full_scale * std::pow(10.0, dbfs / 10);
  }
  t.first_bucket = bucket_of(t.level_power.front());
  unsigned last_bucket = bucket_of(t.level_power.back());
  unsigned below = 0;
  for (unsigned b = t.first_bucket; b <= last_bucket; ++b) {
    double start;
    uint64_t bits = static_cast<uint64_t>(b) << 48;
    memcpy(&start, &bits, sizeof start);
    while (below < 255 && t.level_power[below] < start) ++below;
    t.levels_below.push_back(static_cast<uint8_t>(below));
  }
  return t;
}

const tables_t tables = make_tables();

// The later stages two butterflies at a time, in the compiler's vectors of two doubles (one
// register on both x86-64 and arm64; each lane the same operations in the same order, so the
// same results as one at a time).
constexpr unsigned LANES = 2;
using lanes_t = double __attribute__((vector_size(LANES * sizeof(double))));
static_assert(4 % LANES == 0, "the vector stages start at four butterflies a group");
lanes_t load(const double *from) {
  lanes_t v;
  memcpy(&v, from, sizeof v);
  return v;
}
void store(double *to, lanes_t v) { memcpy(to, &v, sizeof v); }

// The level byte of a bin's power: how many of level_power lie at or below it.
uint8_t level_of(double power) {
  unsigned bucket = bucket_of(power);
  // Below the first bucket every level lies above the power; past the last one, every level
  // lies at or below it.
  if (bucket < tables.first_bucket) return 0;
  if (bucket - tables.first_bucket >= tables.levels_below.size()) return 255;
  unsigned level = tables.levels_below[bucket - tables.first_bucket];
  while (level < 255 && tables.level_power[level] <= power) ++level;
  return static_cast<uint8_t>(level);
}

// One column from the full history: windowed, transformed in place (radix 2), in bytes.
void append_column(std::string &columns) {
  std::array<double, POINTS> re, im;
  for (unsigned m = 0; m < POINTS; ++m) {
    re[tables.reversed[m]] = history[2 * m] * tables.hann[2 * m];
    im[tables.reversed[m]] = history[2 * m + 1] * tables.hann[2 * m + 1];
  }
  // The first two stages multiply by 1 and -i only.
  for (unsigned a = 0; a < POINTS; a += 2) {
    double br = re[a + 1], bi = im[a + 1];
    re[a + 1] = re[a] - br;
    im[a + 1] = im[a] - bi;
    re[a] += br;
    im[a] += bi;
  }
  for (unsigned a = 0; a < POINTS; a += 4) {
    double br = re[a + 2], bi = im[a + 2];
    re[a + 2] = re[a] - br;
    im[a + 2] = im[a] - bi;
    re[a] += br;
    im[a] += bi;
    // (-i)(x + iy) = y - ix
    br = im[a + 3];
    bi = -re[a + 3];
    re[a + 3] = re[a + 1] - br;
    im[a + 3] = im[a + 1] - bi;
    re[a + 1] += br;
    im[a + 1] += bi;
  }
  for (unsigned half = 4; half < POINTS; half *= 2) {
    const double *wr = &tables.stage_cos[half], *wi = &tables.stage_sin[half];
    for (unsigned start = 0; start < POINTS; start += 2 * half) {
      double *ar = &re[start], *ai = &im[start], *br = ar + half, *bi = ai + half;
      for (unsigned k = 0; k < half; k += LANES) {
        lanes_t w_r = load(wr + k), w_i = load(wi + k), a_r = load(ar + k), a_i = load(ai + k);
        lanes_t b_r = load(br + k), b_i = load(bi + k);
        lanes_t t_r = w_r * b_r - w_i * b_i;
        lanes_t t_i = w_r * b_i + w_i * b_r;
        store(br + k, a_r - t_r);
        store(bi + k, a_i - t_i);
        store(ar + k, a_r + t_r);
        store(ai + k, a_i + t_i);
      }
    }
  }
  // Bin k of the real window from points k and POINTS - k: twice the even samples' part (e) and
  // twice the odd samples' part (o), the latter turned by e^(-2 pi i k / SPECTRUM_WINDOW).
  char bytes[SPECTRUM_BINS];
  for (unsigned k = 0; k < SPECTRUM_BINS; ++k) {
    unsigned n = (POINTS - k) % POINTS;
    double er = re[k] + re[n], ei = im[k] - im[n];
    double or_ = im[k] + im[n], oi = re[n] - re[k];
    double xr = er + tables.cos[k] * or_ - tables.sin[k] * oi;
    double xi = ei + tables.cos[k] * oi + tables.sin[k] * or_;
    // A quarter: the doubled parts (a scaling by a power of two, which rounds nothing).
    bytes[k] = static_cast<char>(level_of(0.25 * (xr * xr + xi * xi)));
  }
  columns.append(bytes, SPECTRUM_BINS);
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
