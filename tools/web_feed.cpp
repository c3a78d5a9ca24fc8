// One update of the browser panel's feed: levels, spectrogram, waveforms, listened samples.
#include "web_feed.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client_meter.h"
#include "client_frequencies.h"

namespace {

struct update_t {
  meter_levels_t levels;
  double ms = 0;  // how long the update spans
};

// The last second of updates, as a ring.
std::array<update_t, FEED_WINDOW_UPDATES> window{};
unsigned window_next = 0;
double last_update_ms = 0;
double oldest_ms = 0;  // arrival of the first frames since the last update; 0: none
double newest_ms = 0;
std::string columns;
std::string wave;  // per point: for each channel its minimum and maximum as signed bytes
// The point in progress, as whole samples (the upper byte of the minimum is the minimum of the
// upper bytes), in vectors of eight samples (the compiler's vector type: one instruction takes
// the minimum of eight): channels 0 to 7 in front, 4 to 11 at the back (4 to 7 are in both).
constexpr unsigned WAVE_LANES = 8;
using wave_lanes_t = int16_t __attribute__((vector_size(WAVE_LANES * sizeof(int16_t))));
constexpr unsigned WAVE_BACK_FROM = METER_CHANNELS - WAVE_LANES;
static_assert(WAVE_BACK_FROM <= WAVE_LANES, "the front and back lanes cover every channel");
wave_lanes_t wave_min_front{}, wave_max_front{}, wave_min_back{}, wave_max_back{};
unsigned wave_filled = 0;
uint64_t update_seq = 0;
// Channels being listened to (none, one, or a stereo pair) and their full-rate samples since
// the last update, interleaved, 16-bit little-endian.
std::vector<unsigned> listen_channels;
std::string listen_samples;
// What the page is shown runs at most at the stream's rate, whatever the service sends: frames
// beyond this credit (the frames of the last moments at that rate) count in the meter's total
// and the take but are not drawn or played.
constexpr double FEED_BURST_FRAMES = STREAM_RATE / 4.0;
double credit_frames = FEED_BURST_FRAMES;
double credit_ms = 0;  // when credit_frames was last brought up to date

void close_wave_point() {
  char point[2 * METER_CHANNELS];
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    bool front = c < WAVE_LANES;
    unsigned lane = front ? c : c - WAVE_BACK_FROM;
    point[2 * c] = static_cast<char>((front ? wave_min_front : wave_min_back)[lane] >> 8);
    point[2 * c + 1] = static_cast<char>((front ? wave_max_front : wave_max_back)[lane] >> 8);
  }
  wave.append(point, sizeof point);
  wave_filled = 0;
}

void add_wave(const int16_t *samples, size_t frames) {
  for (size_t f = 0; f < frames;) {
    // The frames up to the end of the point.
    size_t run = std::min<size_t>(frames - f, FEED_WAVE_FRAMES - wave_filled);
    // A new point starts from the extremes (a vector plus a number adds it to every lane).
    bool fresh = wave_filled == 0;
    wave_lanes_t min_front = fresh ? wave_lanes_t{} + INT16_MAX : wave_min_front;
    wave_lanes_t max_front = fresh ? wave_lanes_t{} + INT16_MIN : wave_max_front;
    wave_lanes_t min_back = fresh ? wave_lanes_t{} + INT16_MAX : wave_min_back;
    wave_lanes_t max_back = fresh ? wave_lanes_t{} + INT16_MIN : wave_max_back;
    for (const int16_t *frame = samples + f * METER_CHANNELS, *end = frame + run * METER_CHANNELS; frame != end;
         frame += METER_CHANNELS) {
      wave_lanes_t front, back;
      memcpy(&front, frame, sizeof front);
      memcpy(&back, frame + WAVE_BACK_FROM, sizeof back);
      min_front = front < min_front ? front : min_front;
      max_front = front > max_front ? front : max_front;
      min_back = back < min_back ? back : min_back;
      max_back = back > max_back ? back : max_back;
    }
    wave_min_front = min_front;
    wave_max_front = max_front;
    wave_min_back = min_back;
    wave_max_back = max_back;
    f += run;
    wave_filled += static_cast<unsigned>(run);
    if (wave_filled == FEED_WAVE_FRAMES) close_wave_point();
  }
}

// Appends channel `a` (and `b` for a pair) of each frame to listen_samples, 16-bit little-endian.
template <bool PAIR>
void add_listened(const int16_t *samples, size_t frames, unsigned a, unsigned b) {
  size_t at = listen_samples.size();
  listen_samples.resize(at + frames * (PAIR ? 2 : 1) * sizeof(int16_t));
  char *to = &listen_samples[at];
  for (const int16_t *frame = samples, *end = samples + frames * METER_CHANNELS; frame != end;
       frame += METER_CHANNELS) {
    auto word = static_cast<uint16_t>(frame[a]);
    *to++ = static_cast<char>(word & 0xFF);
    *to++ = static_cast<char>(word >> 8);
    if (PAIR) {
      word = static_cast<uint16_t>(frame[b]);
      *to++ = static_cast<char>(word & 0xFF);
      *to++ = static_cast<char>(word >> 8);
    }
  }
}

// Appends the base64 of bytes to out (whose capacity is kept across updates).
void append_base64(std::string &out, const std::string &bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char *to = &out[at];
  const auto *from = reinterpret_cast<const uint8_t *>(bytes.data());
  size_t whole = bytes.size() / 3 * 3;
  for (size_t i = 0; i < whole; i += 3) {
    uint32_t n = static_cast<uint32_t>(from[i]) << 16 | static_cast<uint32_t>(from[i + 1]) << 8 | from[i + 2];
    *to++ = digits[(n >> 18) & 63];
    *to++ = digits[(n >> 12) & 63];
    *to++ = digits[(n >> 6) & 63];
    *to++ = digits[n & 63];
  }
  size_t rest = bytes.size() - whole;
  if (rest == 0) return;
  uint32_t n = static_cast<uint32_t>(from[whole]) << 16;
  if (rest == 2) n |= static_cast<uint32_t>(from[whole + 1]) << 8;
  *to++ = digits[(n >> 18) & 63];
  *to++ = digits[(n >> 12) & 63];
  *to++ = rest == 2 ? digits[(n >> 6) & 63] : '=';
  *to = '=';
}

void append_integer(std::string &out, long long value) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

// A figure with `decimals` places, rounded, formatted from integers: the per-update text has no
// floating-point formatting.
void append_fixed(std::string &out, double value, unsigned decimals) {
  long long scale = 1;
  for (unsigned d = 0; d < decimals; ++d) scale *= 10;
  long long scaled = std::llround(value * static_cast<double>(scale));
  if (scaled < 0) {
    out += '-';
    scaled = -scaled;
  }
  append_integer(out, scaled / scale);
  if (decimals == 0) return;
  out += '.';
  char places[20];
  long long fraction = scaled % scale;
  for (unsigned d = decimals; d-- > 0; fraction /= 10) places[d] = static_cast<char>('0' + fraction % 10);
  out.append(places, decimals);
}

// A dBFS figure as JSON: -inf (nothing above zero) has no JSON number and goes as null.
void append_dbfs(std::string &out, double dbfs) {
  if (std::isinf(dbfs) || std::isnan(dbfs)) {
    out += "null";
    return;
  }
  append_fixed(out, dbfs, 2);
}

template <typename Figure>
void append_channels(std::string &out, const char *name, Figure figure) {
  out += name;
  out += '[';
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    if (c) out += ',';
    figure(c);
  }
  out += ']';
}

// The text of the last update: its capacity stays, so that an update allocates nothing once the
// first few have set the sizes.
std::string update_text;

}  // namespace

void feed_reset(double now_ms) {
  // Room for a burst's worth (a quarter second at the stream's rate), so that adding frames
  // allocates nothing in steady state.
  constexpr auto burst = static_cast<size_t>(FEED_BURST_FRAMES);
  columns.reserve((burst / SPECTRUM_HOP + 2) * SPECTRUM_BINS);
  wave.reserve((burst / FEED_WAVE_FRAMES + 2) * 2 * METER_CHANNELS);
  listen_samples.reserve((burst + 1) * 2 * sizeof(int16_t));
  window = {};
  window_next = 0;
  last_update_ms = now_ms;
  oldest_ms = newest_ms = 0;
  columns.clear();
  wave.clear();
  listen_samples.clear();
  wave_filled = 0;
  credit_frames = FEED_BURST_FRAMES;
  credit_ms = now_ms;
  meter_take_interval();  // what the last connection left unshown still counts in the total
  spectrum_reset(spectrum_channel());
}

void feed_add(const int16_t *samples, size_t frames, double arrival_ms) {
  if (frames == 0) return;
  meter_add(samples, frames);
  if (arrival_ms > credit_ms) {
    credit_frames = std::min(FEED_BURST_FRAMES, credit_frames + (arrival_ms - credit_ms) * STREAM_RATE / 1000.0);
    credit_ms = arrival_ms;
  }
  frames = std::min(frames, static_cast<size_t>(credit_frames));
  credit_frames -= static_cast<double>(frames);
  spectrum_add(samples, frames, METER_CHANNELS, columns);
  add_wave(samples, frames);
  if (listen_channels.size() == 1) add_listened<false>(samples, frames, listen_channels[0], 0);
  if (listen_channels.size() == 2) add_listened<true>(samples, frames, listen_channels[0], listen_channels[1]);
  if (oldest_ms == 0) oldest_ms = arrival_ms;
  newest_ms = arrival_ms;
}

double feed_due_in(double now_ms) {
  // Frames waiting shorten the interval. 30 ms after the last update, 10 ms remain with audio
  // waiting and 220 ms without. A wall clock that moves far ahead makes the update due at once.
  double wait = (oldest_ms != 0 ? FEED_INTERVAL_MS : FEED_STALL_MS) - (now_ms - last_update_ms);
  return wait > 0 ? wait : 0;
}

const std::string &feed_update_json(double now_ms, double elapsed_s, uint64_t bytes) {
  window[window_next] = update_t{meter_take_interval(), now_ms - last_update_ms};
  window_next = (window_next + 1) % FEED_WINDOW_UPDATES;
  last_update_ms = now_ms;
  meter_levels_t levels;
  double span_ms = 0;
  for (const update_t &u : window) {
    meter_merge(levels, u.levels);
    span_ms += u.ms;
  }
  double rate = span_ms > 0 ? 100.0 * levels.frames * METER_CHANNELS * sizeof(int16_t) / (span_ms / 1000 * FEED_FULL_RATE) : 0;

  std::string &json = update_text;
  json.clear();
  json += "{\"seq\":";
  append_integer(json, static_cast<long long>(++update_seq));
  json += ",\"now_ms\":";
  append_fixed(json, now_ms, 3);
  json += ",\"oldest_ms\":";
  append_fixed(json, oldest_ms, 3);
  json += ",\"newest_ms\":";
  append_fixed(json, newest_ms, 3);
  json += ",\"elapsed\":";
  append_fixed(json, elapsed_s, 3);
  json += ",\"bytes\":";
  append_integer(json, static_cast<long long>(bytes));
  json += ",\"rate\":";
  append_fixed(json, rate, 1);
  json += ",\"window_frames\":";
  append_integer(json, static_cast<long long>(levels.frames));
  append_channels(json, ",\"peak\":", [&](unsigned c) { append_dbfs(json, meter_peak_dbfs(levels, c)); });
  append_channels(json, ",\"rms\":", [&](unsigned c) { append_dbfs(json, meter_rms_dbfs(levels, c)); });
  append_channels(json, ",\"clip\":", [&](unsigned c) { json += levels.clipped[c] ? '1' : '0'; });
  append_channels(json, ",\"silent\":", [&](unsigned c) { json += meter_silent(levels, c) ? '1' : '0'; });
  json += ",\"spectrum_channel\":";
  append_integer(json, spectrum_channel());
  json += ",\"spectrum_bins\":";
  append_integer(json, SPECTRUM_BINS);
  json += ",\"spectrum\":\"";
  append_base64(json, columns);
  json += "\",\"wave_frames\":";
  append_integer(json, FEED_WAVE_FRAMES);
  json += ",\"wave\":\"";
  append_base64(json, wave);
  json += '"';
  if (!listen_channels.empty()) {
    json += ",\"listen\":[";
    for (size_t i = 0; i < listen_channels.size(); ++i) {
      if (i) json += ',';
      append_integer(json, listen_channels[i]);
    }
    json += "],\"samples\":\"";
    append_base64(json, listen_samples);
    json += '"';
  }
  json += '}';
  listen_samples.clear();
  columns.clear();
  wave.clear();
  oldest_ms = newest_ms = 0;
  return json;
}

void feed_set_spectrum_channel(unsigned channel) {
  // A channel out of range is ignored and the current one stays.
  if (channel < METER_CHANNELS) spectrum_reset(channel);
}

int32_t feed_set_listen(const std::vector<unsigned> &channels) {
  if (channels.size() > 2) return -1;
  // Every channel is checked before anything changes, so a refused choice leaves the old one
  // working.
  for (unsigned c : channels)
    if (c >= METER_CHANNELS) return -1;
  listen_channels = channels;
  // Samples gathered so far are interleaved for the old channels and would be misread under the
  // new ones.
  listen_samples.clear();
  return 0;
}

const std::vector<unsigned> &feed_listen_channels() { return listen_channels; }
