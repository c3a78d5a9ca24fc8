// The browser panel of mic_client (--web) without a browser: its spectrogram and feed on their
// own, and its HTTP side against the real service on the simulated array. The page itself is
// tested in chromium by tests/web/panel.test.mjs.
#include <cjson/cJSON.h>
#include <httplib.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_meter.h"
#include "client_frequencies.h"
#include "service_harness.h"
#include "service_on_array.h"
#include "simarray_bytes.h"
#include "panel_routes.h"
#include "panel_text.h"
#include "stream_check.h"
#include "wait.h"
#include "web_feed.h"

namespace {

using mic_test::Service;
using mic_test::ServiceOptions;

constexpr int PANEL_PORT = 8123;
constexpr size_t FRAME_BYTES = 24;

// ---------------------------------------------------------------------------------------------
// Spectrogram.

std::vector<int16_t> sine_frames(size_t frames, unsigned channel, double hz, double amplitude) {
  std::vector<int16_t> samples(frames * METER_CHANNELS);
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < METER_CHANNELS; ++c) {
      // The other channels carry loud noise-like content that must not show.
      samples[f * METER_CHANNELS + c] = c == channel ? static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * f / 16000.0)))
                                                     : static_cast<int16_t>((f * 7919 + c * 104729) % 60000 - 30000);
    }
  }
  return samples;
}

TEST(Spectrogram, ASineShowsInItsBinAtItsLevel) {
  struct Case {
    double hz;
    double amplitude;  // of full scale
    unsigned bin;
  };
  for (Case c : {Case{1000, 0.5, 16}, Case{4000, 1.0, 64}, Case{62.5, 0.1, 1}, Case{7500, 0.01, 120}}) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz");
    spectrum_reset(5);
    std::string columns;
    std::vector<int16_t> samples = sine_frames(1024, 5, c.hz, c.amplitude * 32767);
    // 1024 frames: windows of 256 every 128 frames, the first ending at frame 256.
    ASSERT_EQ(spectrum_add(samples.data(), 1024, METER_CHANNELS, columns), 7u);
    ASSERT_EQ(columns.size(), 7 * SPECTRUM_BINS);
    const uint8_t *last = reinterpret_cast<const uint8_t *>(columns.data()) + 6 * SPECTRUM_BINS;
    unsigned loudest = 0;
    for (unsigned k = 1; k < SPECTRUM_BINS; ++k)
      if (last[k] > last[loudest]) loudest = k;
    EXPECT_EQ(loudest, c.bin);
    EXPECT_NEAR(spectrum_byte_dbfs(last[c.bin]), 20 * std::log10(c.amplitude), 0.6);
    // Far from the tone the window's leakage is 60 dB below it.
    unsigned far = (c.bin + SPECTRUM_BINS / 2) % SPECTRUM_BINS;
    EXPECT_LT(spectrum_byte_dbfs(last[far]), 20 * std::log10(c.amplitude) - 60) << "bin " << far;
  }
}

TEST(Spectrogram, SilenceIsTheFloorAndColumnsCarryOverBlocks) {
  spectrum_reset(0);
  std::vector<int16_t> silence(300 * METER_CHANNELS, 0);
  std::string columns;
  // 300 + 300 frames in two blocks: windows of frames 0 to 255, then 128 to 383 and 256 to 511.
  EXPECT_EQ(spectrum_add(silence.data(), 300, METER_CHANNELS, columns), 1u);
  EXPECT_EQ(spectrum_add(silence.data(), 300, METER_CHANNELS, columns), 2u);
  EXPECT_EQ(columns, std::string(3 * SPECTRUM_BINS, '\0'));
}

// A click shows in the spectrogram wherever it falls: with windows one after the other, a click
// at a window's edge is weighted by the window's zero there and vanishes.
TEST(Spectrogram, AClickShowsWhereverItFalls) {
  for (size_t at : {100u, 255u, 256u, 257u, 384u, 511u, 512u}) {
    SCOPED_TRACE("click at frame " + std::to_string(at));
    spectrum_reset(3);
    std::vector<int16_t> samples(1024 * METER_CHANNELS, 0);
    samples[at * METER_CHANNELS + 3] = 32767;
    std::string columns;
    size_t count = spectrum_add(samples.data(), 1024, METER_CHANNELS, columns);
    uint8_t loudest = 0;
    for (size_t i = 0; i < count * SPECTRUM_BINS; ++i) loudest = std::max(loudest, static_cast<uint8_t>(columns[i]));
    // A full-scale click spreads over every bin, about 48 dB below a full-scale sine in one.
    EXPECT_GT(spectrum_byte_dbfs(loudest), -60.0);
  }
}

// The level byte of bin k of the 256 samples at `window`, from the transform's definition (a sum
// per bin, in long double): what every column must hold, bin for bin.
uint8_t direct_level(const int16_t *window, unsigned stride, unsigned k) {
  long double re = 0, im = 0, sum = 0;
  for (unsigned n = 0; n < SPECTRUM_WINDOW; ++n) {
    long double hann = 0.5L - 0.5L * std::cos(2 * M_PIl * n / SPECTRUM_WINDOW);
    long double angle = -2 * M_PIl * k * n / SPECTRUM_WINDOW;
    re += hann * window[n * stride] * std::cos(angle);
    im += hann * window[n * stride] * std::sin(angle);
    sum += hann;
  }
  long double full_scale = 32768 * sum / 2;
  long double power = re * re + im * im;
  if (power == 0) return 0;
  long double dbfs = 10 * std::log10(power / (full_scale * full_scale));
  long double step = -SPECTRUM_FLOOR_DBFS / 255;
  return static_cast<uint8_t>(std::clamp<long double>(std::round((dbfs - SPECTRUM_FLOOR_DBFS) / step), 0, 255));
}

// Every bin of every column is the transform's own, whatever the signal: low and high tones,
// noise from the floor to full scale, a square wave's harmonics, the bins at 0 Hz and beside 8 kHz.
TEST(Spectrogram, EveryBinIsTheTransformsOwn) {
  struct Case {
    const char *what;
    double (*sample)(size_t frame, unsigned channel);
  };
  const Case cases[] = {
      {"two tones", [](size_t f, unsigned) { return 9000 * std::sin(0.07 * f) + 300 * std::cos(2.9 * f + 1); }},
      {"noise, loud", [](size_t f, unsigned c) { return static_cast<double>((f * 7919 + c * 104729) % 65536) - 32768; }},
      {"noise, near the floor", [](size_t f, unsigned) { return static_cast<double>((f * 2654435761u) >> 30) - 1.5; }},
      {"square wave with an offset", [](size_t f, unsigned) { return (f / 11) % 2 ? 20000.0 : -12000.0; }},
      {"8 kHz and 0 Hz", [](size_t f, unsigned) { return (f % 2 ? 4000.0 : -4000.0) + 1000; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    constexpr size_t frames = 768;
    std::vector<int16_t> samples(frames * METER_CHANNELS);
    for (size_t f = 0; f < frames; ++f)
      for (unsigned ch = 0; ch < METER_CHANNELS; ++ch)
        samples[f * METER_CHANNELS + ch] = static_cast<int16_t>(std::lround(std::clamp(c.sample(f, ch), -32768.0, 32767.0)));
    spectrum_reset(7);
    std::string columns;
    ASSERT_EQ(spectrum_add(samples.data(), frames, METER_CHANNELS, columns), 5u);
    for (unsigned col = 0; col < 5; ++col)
      for (unsigned k = 0; k < SPECTRUM_BINS; ++k)
        ASSERT_EQ(static_cast<uint8_t>(columns[col * SPECTRUM_BINS + k]),
                  direct_level(&samples[(col * SPECTRUM_HOP) * METER_CHANNELS + 7], METER_CHANNELS, k))
            << "column " << col << ", bin " << k;
  }
}

// The simulated array's tones variant, read through libasound as the service reads it: every
// byte is the formula's, and the spectrogram of each channel shows its own tone.
TEST(TonesVariant, EveryByteIsTheFormulaAndEachChannelShowsItsTone) {
  // Each test case runs in a process of its own: this is the process's first use of libasound.
  setenv("ALSA_CONFIG_PATH", mic_test::simarray_alsa_config("tones").c_str(), 1);
  snd_pcm_t *pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "plughw:2,0", SND_PCM_STREAM_CAPTURE, 0), 0);
  ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 12, 16000, 0, 500000), 0);
  std::string bytes(16000 * FRAME_BYTES, '\0');
  for (size_t done = 0; done < 16000;) {
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, &bytes[done * FRAME_BYTES], 16000 - done);
    ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n));
    done += static_cast<size_t>(n);
  }
  snd_pcm_close(pcm);
  ASSERT_TRUE(mic_test::same_bytes(bytes, mic_test::simarray_bytes(0, 16000, 12, SND_PCM_FORMAT_S16_LE, true)));
  std::vector<int16_t> samples(bytes.size() / 2);
  memcpy(samples.data(), bytes.data(), bytes.size());
  for (unsigned c = 0; c < METER_CHANNELS; ++c) {
    SCOPED_TRACE("channel " + std::to_string(c));
    spectrum_reset(c);
    std::string columns;
    // Frames 4000 to 7999: between two chirps.
    size_t count = spectrum_add(samples.data() + 4000 * METER_CHANNELS, 4000, METER_CHANNELS, columns);
    ASSERT_GT(count, 0u);
    const uint8_t *column = reinterpret_cast<const uint8_t *>(columns.data()) + (count - 1) * SPECTRUM_BINS;
    unsigned loudest = 0;
    for (unsigned k = 1; k < SPECTRUM_BINS; ++k)
      if (column[k] > column[loudest]) loudest = k;
    EXPECT_NEAR(loudest * 62.5, 300.0 + 500.0 * c, 62.5);
  }
}

// ---------------------------------------------------------------------------------------------
// Feed updates: the meters span the last second of updates, with the level meter's figures.

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

json_ptr parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

double item(const json_ptr &json, const char *array, int at) {
  const cJSON *value = cJSON_GetArrayItem(cJSON_GetObjectItem(json.get(), array), at);
  return cJSON_IsNull(value) ? -INFINITY : value->valuedouble;
}

TEST(FeedUpdate, MetersSpanTheLastSecond) {
  meter_reset();
  double t = 1e12;
  feed_reset(t);
  // One second of a loud channel 0 in 25 updates, then one second of silence on it.
  std::vector<int16_t> loud(640 * METER_CHANNELS, 0), quiet(640 * METER_CHANNELS, 0);
  for (size_t f = 0; f < 640; ++f) {
    loud[f * METER_CHANNELS] = 16384;
    loud[f * METER_CHANNELS + 1] = quiet[f * METER_CHANNELS + 1] = f % 2 ? 32767 : -32768;
    quiet[f * METER_CHANNELS] = 1;
  }
  std::string last;
  for (int u = 0; u < 50; ++u) {
    feed_add((u < 25 ? loud : quiet).data(), 640, t + 1);
    t += FEED_INTERVAL_MS;
    EXPECT_EQ(feed_due_in(t), 0);
    last = feed_update_json(t, u * 0.04, (u + 1) * 640 * FRAME_BYTES);
    if (u == 24) {
      json_ptr json = parse(last);
      ASSERT_TRUE(json) << last;
      EXPECT_NEAR(item(json, "peak", 0), -6.02, 0.01);
      EXPECT_NEAR(item(json, "rms", 0), -6.02, 0.01);
      EXPECT_EQ(cJSON_GetObjectItem(json.get(), "window_frames")->valuedouble, 16000);
    }
  }
  json_ptr json = parse(last);
  ASSERT_TRUE(json) << last;
  // The loud second has left the window: channel 0 is silent (nothing beyond -1..1).
  EXPECT_NEAR(item(json, "peak", 0), 20 * std::log10(1 / 32768.0), 0.01);
  EXPECT_EQ(item(json, "silent", 0), 1);
  EXPECT_EQ(item(json, "clip", 0), 0);
  EXPECT_NEAR(item(json, "peak", 1), 0, 0.001);
  EXPECT_EQ(item(json, "clip", 1), 1);
  EXPECT_EQ(item(json, "silent", 1), 0);
  EXPECT_TRUE(std::isinf(item(json, "peak", 2))) << "a channel of zeros has no level: null in the feed";
  EXPECT_EQ(item(json, "silent", 2), 1);
  // 16000 frames in 1000 ms: the full rate.
  EXPECT_NEAR(cJSON_GetObjectItem(json.get(), "rate")->valuedouble, 100.0, 0.05);
  // 640 frames: 16 waveform points of 12 channels, each a minimum and a maximum.
  EXPECT_EQ(strlen(cJSON_GetObjectItem(json.get(), "wave")->valuestring), 4 * ((16 * 24 + 2) / 3));
  // The level meter's total has every frame, as the summary shows it.
  EXPECT_EQ(meter_total().frames, 50u * 640);
  // With nothing arriving the next update waits for the stall interval.
  EXPECT_EQ(feed_due_in(t), FEED_STALL_MS);
}

std::vector<uint8_t> from_base64(const std::string &text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes;
  uint32_t bits = 0;
  int held = 0;
  for (char ch : text) {
    if (ch == '=') break;
    size_t v = digits.find(ch);
    if (v == std::string::npos) return {};
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  return bytes;
}

// The listened samples, the figures, the spectrogram and the waveform of a known stretch come
// through the update's text exactly: every length of the base64 tail, negative figures, channel
// pairs.
TEST(FeedUpdate, ListenedSamplesAndFiguresComeThroughExactly) {
  struct Case {
    std::vector<unsigned> channels;
    size_t frames;
  };
  for (const Case &c : {Case{{3}, 640}, Case{{0, 11}, 641}, Case{{5}, 1}, Case{{7, 8}, 322}}) {
    meter_reset();
    double t = 1e12 + 0.25;
    feed_reset(t);
    ASSERT_EQ(feed_set_listen(c.channels), 0);
    std::vector<int16_t> frames(c.frames * METER_CHANNELS);
    // Each channel at a scale of its own with a slow ramp, so that each point and channel has
    // its own lowest and highest byte; negative and positive.
    for (size_t i = 0; i < frames.size(); ++i) {
      auto ch = static_cast<int>(i % METER_CHANNELS);
      auto f = static_cast<int>(i / METER_CHANNELS);
      frames[i] = static_cast<int16_t>((static_cast<int>((i * 7919 + 12345) % 2000) - 1000) * (ch + 1) + f % 600 * 20 - 6000);
    }
    // In two blocks, the first ending inside a waveform point and a spectrogram window.
    size_t first = c.frames / 3;
    feed_add(frames.data(), first, t + 1.5);
    feed_add(frames.data() + first * METER_CHANNELS, c.frames - first, t + 1.5);
    std::string text = feed_update_json(t + FEED_INTERVAL_MS, 1.2345, 987654321);
    json_ptr json = parse(text);
    ASSERT_TRUE(json) << text;
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "now_ms")->valuedouble, t + FEED_INTERVAL_MS) << text;
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "newest_ms")->valuedouble, t + 1.5) << text;
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "elapsed")->valuedouble, 1.235) << text;  // rounded to 3 places
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "bytes")->valuedouble, 987654321) << text;
    // The figures as the level meter has them, to two places, minus sign and all.
    meter_levels_t levels = meter_total();
    for (unsigned ch = 0; ch < METER_CHANNELS; ++ch)
      EXPECT_NEAR(item(json, "peak", static_cast<int>(ch)), meter_peak_dbfs(levels, ch), 0.0051) << text;
    std::vector<uint8_t> bytes = from_base64(cJSON_GetObjectItem(json.get(), "samples")->valuestring);
    ASSERT_EQ(bytes.size(), c.frames * c.channels.size() * 2);
    for (size_t f = 0; f < c.frames; ++f)
      for (size_t k = 0; k < c.channels.size(); ++k) {
        size_t at = (f * c.channels.size() + k) * 2;
        auto word = static_cast<int16_t>(bytes[at] | bytes[at + 1] << 8);
        ASSERT_EQ(word, frames[f * METER_CHANNELS + c.channels[k]]) << "frame " << f << " channel " << c.channels[k];
      }
    // The spectrogram's columns as spectrum_add makes them on the same frames.
    std::string columns;
    spectrum_reset(spectrum_channel());
    spectrum_add(frames.data(), c.frames, METER_CHANNELS, columns);
    std::vector<uint8_t> sent = from_base64(cJSON_GetObjectItem(json.get(), "spectrum")->valuestring);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), columns);
    // The waveform's finished points: each channel's lowest and highest upper byte, in order.
    std::vector<uint8_t> wave = from_base64(cJSON_GetObjectItem(json.get(), "wave")->valuestring);
    ASSERT_EQ(wave.size(), c.frames / FEED_WAVE_FRAMES * 2 * METER_CHANNELS);
    for (size_t point = 0; point < c.frames / FEED_WAVE_FRAMES; ++point)
      for (unsigned ch = 0; ch < METER_CHANNELS; ++ch) {
        int low = INT8_MAX, high = INT8_MIN;
        for (size_t f = point * FEED_WAVE_FRAMES; f < (point + 1) * FEED_WAVE_FRAMES; ++f) {
          low = std::min(low, frames[f * METER_CHANNELS + ch] >> 8);
          high = std::max(high, frames[f * METER_CHANNELS + ch] >> 8);
        }
        size_t at = (point * METER_CHANNELS + ch) * 2;
        ASSERT_EQ(static_cast<int8_t>(wave[at]), low) << "point " << point << " channel " << ch;
        ASSERT_EQ(static_cast<int8_t>(wave[at + 1]), high) << "point " << point << " channel " << ch;
      }
    // The next update carries nothing of these.
    json_ptr next = parse(feed_update_json(t + 2 * FEED_INTERVAL_MS, 1.3, 987654321));
    ASSERT_TRUE(next);
    EXPECT_STREQ(cJSON_GetObjectItem(next.get(), "samples")->valuestring, "");
    EXPECT_EQ(cJSON_GetObjectItem(next.get(), "newest_ms")->valuedouble, 0);
  }
  feed_set_listen({});
}

// ---------------------------------------------------------------------------------------------
// mic_client --web against the service.

// mic_client --web on port PANEL_PORT in a fresh directory with a takes directory "takes", run
// through the harness (own process group, output captured, sanitizer reports fail the test).
ServiceOptions panel_options(const std::string &extra = "") {
  ServiceOptions options;
  options.binary = MIC_CLIENT_BINARY;
  options.shell_prelude =
      "mkdir takes && exec \"$1\" --web 127.0.0.1:" + std::to_string(PANEL_PORT) + " --web-dir takes " + extra;
  return options;
}

// Waits for the printed address and returns the token it carries (empty when none came).
std::string panel_token(Service &panel, const std::string &url = "http://127.0.0.1:8123/") {
  const std::string line = "panel at " + url + "?token=";
  if (!panel.wait_err(" (takes go to ") || !panel.wait_err(line)) return "";
  const std::string &err = panel.err();
  size_t at = err.find(line) + line.size();
  return err.substr(at, err.find(' ', at) - at);
}

bool panel_up(Service &panel) { return !panel_token(panel).empty(); }

// A client of the panel that sends its token as the page does.
void authorize(httplib::Client &http, const std::string &token) {
  http.set_default_headers({{"Authorization", "token " + token}});
}

class PanelWithService : public mic_test::ServiceOnArray {
 protected:
  void SetUp() override {
    ServiceOnArray::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(start());
    panel.emplace(panel_options());
    token = panel_token(*panel);
    ASSERT_FALSE(token.empty()) << panel->err();
    authorize(http, token);
    ASSERT_TRUE(panel->wait_err("connected to 127.0.0.1:30000")) << panel->err();
  }
  std::vector<std::string> takes() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(panel->file("takes")))
      names.push_back(entry.path().filename());
    return names;
  }
  std::optional<Service> panel;
  std::string token;
  httplib::Client http{"127.0.0.1", PANEL_PORT};
};

TEST_F(PanelWithService, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char *what;
    const char *method;
    const char *route;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string reason;
  };
  const httplib::Headers json = {{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"unknown route", "GET", "/etc/passwd", "", {}, 404, "unknown route: GET \"/etc/passwd\""},
      {"a take file is no route", "GET", "/takes/x.wav", "", {}, 404, "unknown route"},
      {"unknown model", "POST", "/api/model", R"({"model":"bar"})", json, 400,
       "unknown model \"bar\"; the models are: face, traffic, qr, recognition, classify, gesture, car, toy"},
      {"model of another case", "POST", "/api/model", R"({"model":"Face"})", json, 400, "unknown model \"Face\""},
      {"empty path", "POST", "/api/download-path", R"({"path":""})", json, 400, "the download path is empty"},
      {"200-byte path", "POST", "/api/download-path", R"({"path":")" + std::string(200, 'p') + "\"}", json, 400,
       "the download path has 200 bytes; the service takes at most 127"},
      {"path with a newline", "POST", "/api/download-path", R"({"path":"/data\ndl"})", json, 400,
       "the field \"path\" holds a control character (byte 0x0a at 5)"},
      {"path with DEL", "POST", "/api/download-path", R"({"path":"/data\u007fdl"})", json, 400,
       "the download path holds a control character (byte 0x7f at 5)"},
      {"path with an escaped zero byte", "POST", "/api/download-path", R"({"path":"/data\u0000/x"})", json, 400,
       "the body is not JSON text in UTF-8 without zero bytes"},
      {"oversized body", "POST", "/api/download-path", R"({"path":"x","pad":")" + std::string(5000, ' ') + "\"}", json,
       413, "the body is larger than 4096 bytes"},
      {"unknown field", "POST", "/api/take/start", R"({"name":"../../evil.wav"})", json, 400, "unknown field \"name\""},
      {"not JSON", "POST", "/api/model", "model=face", json, 400, "the body is not a JSON object"},
      {"no JSON content type", "POST", "/api/model", R"({"model":"face"})", {{"Content-Type", "text/plain"}}, 415,
       "the body must be JSON"},
      {"another site's page", "POST", "/api/model", R"({"model":"face"})",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403,
       "requests from another origin are refused"},
      {"a name that resolves to loopback", "GET", "/", "", {{"Host", "evil.example:8123"}}, 403,
       "the panel answers only to a loopback address"},
      {"a name that holds localhost", "GET", "/api/status", "", {{"Host", "localhost.evil.example:8123"}}, 403,
       "the panel answers only to a loopback address"},
      {"an origin that only begins as the panel's", "POST", "/api/model", R"({"model":"face"})",
       {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:81230"}}, 403,
       "requests from another origin are refused"},
      {"listening to three channels", "POST", "/api/listen", R"({"channels":[0,1,2]})", json, 400,
       "the channels are a list of none, one or two"},
      {"listening to a channel out of range", "POST", "/api/listen", R"({"channels":[12]})", json, 400,
       "the channels are a list of none, one or two whole numbers from 0 to 11"},
      {"a control byte before the object", "POST", "/api/model", std::string("\x01{\"model\":\"face\"}"), json, 400,
       "the body holds a control byte (0x01 at 0)"},
      {"no pause to cut short", "POST", "/api/reconnect", "{}", json, 409, "there is no pause to cut short"},
      {"request of neither kind", "POST", "/api/request", R"({"what":"everything"})", json, 400,
       "a request asks for \"data\" or \"version\""},
      {"channel out of range", "POST", "/api/spectrogram", R"({"channel":12})", json, 400,
       "the channel is a whole number from 0 to 11"},
      {"nothing to stop", "POST", "/api/take/stop", "{}", json, 409, "no take is running"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result result = std::string(c.method) == "GET"
                                 ? http.Get(c.route, c.headers)
                                 : http.Post(c.route, c.headers, c.body, c.headers.count("Content-Type")
                                                                              ? c.headers.find("Content-Type")->second
                                                                              : "text/plain");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_NE(result->body.find(c.reason), std::string::npos) << result->body;
    // One line of reason.
    EXPECT_TRUE(result->body.ends_with("\n") && result->body.find('\n') == result->body.size() - 1) << result->body;
  }
  // Nothing reached the service and no file was written.
  EXPECT_EQ(service->out().find("recv data: "), std::string::npos) << service->out();
  EXPECT_TRUE(takes().empty());
  EXPECT_EQ(panel->err().find("sent "), std::string::npos) << panel->err();

  // The same routes do act on a good request.
  httplib::Result good = http.Post("/api/model", R"({"model":"face"})", "application/json");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200) << good->body;
  EXPECT_EQ(good->body, R"({"what":"model face","sent":"7e 7e 06 01 01 01 01 00 00 ee ee"})");
  EXPECT_TRUE(service->wait_out("[PRO_MSG_MANAGE]cur ai model is face\r\n")) << service->out();
}

TEST_F(PanelWithService, StopSignalEndsARunningTakeWithAWholeFile) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    if (signo == SIGTERM) {
      panel.reset();
      panel.emplace(panel_options());
      token = panel_token(*panel);
      ASSERT_FALSE(token.empty());
      authorize(http, token);
      ASSERT_TRUE(panel->wait_err("connected to 127.0.0.1:30000")) << panel->err();
    }
    httplib::Result started = http.Post("/api/take/start", "{}", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    httplib::Result again = http.Post("/api/take/start", "{}", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409) << "one take at a time";
    ASSERT_TRUE(panel->wait_err("started"));
    // The status lists the take; once it holds a second of audio, stop the client.
    for (int i = 0; i < 100; ++i) {
      httplib::Result status = http.Get("/api/status");
      ASSERT_TRUE(status);
      if (status->body.find("\"seconds\":1.") != std::string::npos || status->body.find("\"seconds\":2.") != std::string::npos)
        break;
      usleep(100 * 1000);
    }
    panel->signal(signo);
    int status = panel->wait_exit(20000);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << panel->err();
    EXPECT_NE(panel->err().find("ended (done)"), std::string::npos) << panel->err();
    std::vector<std::string> names = takes();
    ASSERT_EQ(names.size(), 1u);
    std::string file = mic_test::read_file(panel->file("takes/" + names[0]));
    size_t data = file.find("data");
    ASSERT_NE(data, std::string::npos);
    uint32_t size = static_cast<uint8_t>(file[data + 4]) | static_cast<uint8_t>(file[data + 5]) << 8 |
                    static_cast<uint8_t>(file[data + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(file[data + 7])) << 24;
    // The header is final: its data size is what the file holds.
    ASSERT_EQ(data + 8 + size, file.size());
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(mic_test::decode_frames(file.substr(data + 8), numbers));
    EXPECT_GE(numbers.size(), 16000u);
    EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers.empty() ? 0 : numbers[0]));
    std::string soxi = panel->file("soxi.txt");
    ASSERT_EQ(system(("soxi -c -r " + panel->file("takes/" + names[0]) + " > " + soxi + " 2>&1").c_str()), 0);
    std::filesystem::remove(panel->file("takes/" + names[0]));
  }
}

// A service without its capture device accepts and closes at once: the pause before the next
// attempt doubles, it is not reset by a connection that brought no audio.
TEST(Panel, ReconnectPauseDoublesWhileNoAudioComes) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array("nodevice"));
  ASSERT_TRUE(service.wait_ready());
  Service panel(panel_options());
  ASSERT_TRUE(panel_up(panel)) << panel.err();
  const std::string closed = "the service closed the connection before any audio: the capture device may be busy with "
                             "another client or missing; reconnecting in ";
  for (const char *pause : {"1 s", "2 s", "4 s"}) EXPECT_TRUE(panel.wait_err(closed + pause, 20000)) << panel.err();
  EXPECT_EQ(mic_test::count_of(panel.err(), "connected to 127.0.0.1:30000"), 3) << panel.err();
}

TEST(Panel, NothingListeningIsRetriedAndShownInTheStatus) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service panel(panel_options());
  std::string token = panel_token(panel);
  ASSERT_FALSE(token.empty()) << panel.err();
  ASSERT_TRUE(panel.wait_err("nothing listens at 127.0.0.1:30000 (Connection refused); reconnecting in 1 s"));
  httplib::Client http("127.0.0.1", PANEL_PORT);
  authorize(http, token);
  httplib::Result status = http.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->body.find(R"x("state":"waiting","detail":"nothing listens at 127.0.0.1:30000 (Connection refused)")x"),
            std::string::npos)
      << status->body;
  httplib::Result take = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(take);
  EXPECT_EQ(take->status, 409);
  EXPECT_EQ(take->body, "not connected to the service; no take was started\n");
}

TEST(Panel, OptionsThatDoNotGoWithTheWebAreRefused) {
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"--web 8123 --wav x.wav", 1, "--web records by the panel's Record button; give no --wav or --raw with it"},
      {"--raw - --web 8123", 1, "--web records by the panel's Record button"},
      {"--web 8123 --seconds 2", 1, "--web runs until Ctrl-C; give no --seconds with it"},
      {"--web 127.0.0.1:99999", 1, "--web takes [ADDR:]PORT with a PORT of 0 to 65535"},
      {"--web :8000", 1, "the address before the colon is empty"},
      {"--web 8000 --web-dir missing", 7, "the takes directory missing is not a writable directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ServiceOptions options;
    options.binary = MIC_CLIENT_BINARY;
    options.shell_prelude = "exec \"$1\" " + c.args;
    Service client(options);
    int status = client.wait_exit(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << client.err();
    EXPECT_NE(client.err().find(c.message), std::string::npos) << client.err();
  }
}

TEST(Panel, AnAddressInUseIsSaid) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service first(panel_options());
  ASSERT_TRUE(panel_up(first)) << first.err();
  Service second(panel_options());
  int status = second.wait_exit(20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status << second.err();
  EXPECT_NE(second.err().find("cannot serve the panel on 127.0.0.1:8123"), std::string::npos) << second.err();
}


// Raw HTTP on the panel's port: the reply's first line and the connection's end.
std::string raw_http(const std::string &head, size_t body_bytes, int &fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PANEL_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) return "";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string block(65536, 'x');
  for (size_t sent = 0; sent < body_bytes;) {
    ssize_t n = send(fd, block.data(), std::min(block.size(), body_bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;  // the panel has answered and closed
    sent += static_cast<size_t>(n);
  }
  fd_out = fd;
  return mic_test::receive_for(fd, 3000);
}

long rss_kib(pid_t pid) {
  std::string status = mic_test::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

// A chunked body is refused before it is read: the panel does not grow by it.
TEST_F(PanelWithService, TransferEncodingIsRefusedBeforeTheBody) {
  long before = rss_kib(panel->pid);
  int fd = -1;
  std::string reply = raw_http("POST /api/download-path HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n100000\r\n",
                               64 << 20, fd);
  close(fd);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 400"), 0) << reply;
  EXPECT_NE(reply.find("Transfer-Encoding is not taken"), std::string::npos) << reply;
  long after = rss_kib(panel->pid);
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(service->out().find("recv data: "), std::string::npos);
}

// The frames that the page chose go out again on the next connection, the given ones too,
// each alone and at least the command gap after the one before.
TEST_F(PanelWithService, ThePagesChoicesGoOutAgainAfterAReconnection) {
  for (auto [route, body] : {std::pair{"/api/model", R"({"model":"face"})"}, {"/api/download-path", R"({"path":"/data/dl"})"}}) {
    httplib::Result r = http.Post(route, body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  service.reset();
  ASSERT_TRUE(panel->wait_err("reconnecting in 1 s", 20000)) << panel->err();
  service.emplace(mic_test::on_simulated_array());
  ASSERT_TRUE(service->wait_out("[PRO_MSG_MANAGE]cur ai model is face\r\n", 30000)) << panel->err();
  ASSERT_TRUE(service->wait_out("[PRO_MSG_MANAGE]get download path : /data/dl\r\n", 30000)) << panel->err();
  EXPECT_EQ(mic_test::count_of(service->out(), "recv data: "), 2) << service->out();
  httplib::Result status = http.Get("/api/status");
  ASSERT_TRUE(status);
  json_ptr json = parse(status->body);
  ASSERT_TRUE(json);
  // The status names what every connection gets again, for the page's model list and path.
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "model")), "face") << status->body;
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "download_path")), "/data/dl") << status->body;
  const cJSON *sent = cJSON_GetObjectItem(json.get(), "sent");
  ASSERT_EQ(cJSON_GetArraySize(sent), 4) << status->body;
  for (int i = 1; i < 4; ++i) {
    double gap = cJSON_GetObjectItem(cJSON_GetArrayItem(sent, i), "ms")->valuedouble -
                 cJSON_GetObjectItem(cJSON_GetArrayItem(sent, i - 1), "ms")->valuedouble;
    if (cJSON_GetObjectItem(cJSON_GetArrayItem(sent, i), "connection")->valuedouble ==
        cJSON_GetObjectItem(cJSON_GetArrayItem(sent, i - 1), "connection")->valuedouble) {
      EXPECT_GE(gap, 99.0) << "frames " << i - 1 << " and " << i;
    }
  }
}

// Takes are created, never opened over a file that is there: with the names of the next
// seconds taken, the take gets a number and those files stay as they were.
TEST_F(PanelWithService, ATakeNeverOverwritesAFile) {
  std::vector<std::string> taken;
  time_t now = time(nullptr);
  for (time_t t = now; t < now + 10; ++t) {
    tm local{};
    localtime_r(&t, &local);
    char name[40];
    strftime(name, sizeof name, "take-%Y%m%d-%H%M%S.wav", &local);
    taken.push_back(name);
    FILE *f = fopen(panel->file(std::string("takes/") + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
  }
  httplib::Result started = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_NE(started->body.find("-2.wav"), std::string::npos) << started->body;
  httplib::Result stopped = http.Post("/api/take/stop", "{}", "application/json");
  ASSERT_TRUE(stopped);
  for (const std::string &name : taken) EXPECT_EQ(mic_test::read_file(panel->file("takes/" + name)), "keep me") << name;
}

// A take is served by its listed name, byte for byte; takes of an earlier run are listed.
TEST_F(PanelWithService, TakesAreServedByTheirListedNamesOnly) {
  httplib::Result started = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  usleep(500 * 1000);
  httplib::Result stopped = http.Post("/api/take/stop", "{}", "application/json");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200);
  std::string name = started->body.substr(9, started->body.size() - 11);
  httplib::Result file = http.Get(("/takes/" + name + "?download=1").c_str());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200) << file->body;
  EXPECT_EQ(file->body, mic_test::read_file(panel->file("takes/" + name)));
  EXPECT_EQ(file->get_header_value("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(file->get_header_value("Connection"), "close");
  // A file that is there but not listed, and paths that try to leave the directory.
  { FILE *f = fopen(panel->file("takes/later.wav").c_str(), "w"); fputs("x", f); fclose(f); }
  for (const char *route : {"/takes/later.wav", "/takes/..%2Fsoxi.txt", "/takes/%2Fetc%2Fpasswd"}) {
    httplib::Result r = http.Get(route);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << route;
  }
  // Another run in the same directory lists the earlier take with its length.
  ServiceOptions again;
  again.binary = MIC_CLIENT_BINARY;
  again.work_dir = panel->dir;
  again.shell_prelude = "exec \"$1\" --web 127.0.0.1:8124 --web-dir takes";
  Service second(again);
  std::string second_token = panel_token(second, "http://127.0.0.1:8124/");
  ASSERT_FALSE(second_token.empty()) << second.err();
  httplib::Client other("127.0.0.1", 8124);
  authorize(other, second_token);
  httplib::Result status = other.Get("/api/status");
  ASSERT_TRUE(status);
  json_ptr json = parse(status->body);
  ASSERT_TRUE(json) << status->body;
  const cJSON *takes = cJSON_GetObjectItem(json.get(), "takes");
  const cJSON *earlier = nullptr;
  for (const cJSON *t = takes ? takes->child : nullptr; t != nullptr; t = t->next)
    if (name == cJSON_GetObjectItem(t, "name")->valuestring) earlier = t;
  ASSERT_NE(earlier, nullptr) << status->body;
  EXPECT_STREQ(cJSON_GetObjectItem(earlier, "state")->valuestring, "earlier run");
  std::string bytes = mic_test::read_file(panel->file("takes/" + name));
  size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(cJSON_GetObjectItem(earlier, "frames")->valuedouble, static_cast<double>((bytes.size() - data - 8) / FRAME_BYTES));
  EXPECT_EQ(strlen(cJSON_GetObjectItem(earlier, "date")->valuestring), 19u);
}

// The pause before the next attempt doubles up to 30 s ("Reconnect now" cuts each short).
TEST(Panel, TheReconnectPauseStopsAt30Seconds) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service panel(panel_options());
  std::string token = panel_token(panel);
  ASSERT_FALSE(token.empty()) << panel.err();
  httplib::Client http("127.0.0.1", PANEL_PORT);
  authorize(http, token);
  const char *pauses[] = {"1 s", "2 s", "4 s", "8 s", "16 s", "30 s", "30 s"};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(pauses[i]);
    int times = static_cast<int>(std::count_if(pauses, pauses + i + 1, [&](const char *p) { return strcmp(p, pauses[i]) == 0; }));
    ASSERT_TRUE(panel.wait_err(std::string("reconnecting in ") + pauses[i] + "\n", 20000, times)) << panel.err();
    httplib::Result r = http.Post("/api/reconnect", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
}

// Off loopback: a warning, the token in each printed address, and Host an IP literal or a
// --web-host name.
TEST(Panel, OffLoopbackItWarnsAndWantsItsTokenAndAKnownHost) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  ServiceOptions options;
  options.binary = MIC_CLIENT_BINARY;
  options.shell_prelude = "mkdir takes && exec \"$1\" --web 0.0.0.0:" + std::to_string(PANEL_PORT) +
                          " --web-dir takes --web-host mic.lan";
  Service panel(options);
  std::string token = panel_token(panel, "http://mic.lan:8123/");
  ASSERT_EQ(token.size(), 32u) << panel.err();
  EXPECT_NE(panel.err().find("warning: the panel is open to the network at 0.0.0.0"), std::string::npos) << panel.err();
  EXPECT_NE(panel.err().find("panel at http://127.0.0.1:8123/?token=" + token + " (takes go to "), std::string::npos)
      << panel.err();
  EXPECT_EQ(panel.err().find("http://0.0.0.0"), std::string::npos) << panel.err();
  httplib::Client http("127.0.0.1", PANEL_PORT);
  const std::string header = "token " + token;
  struct Case {
    const char *what;
    std::string route;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"a LAN request without the token", "/api/status", {}, 403},
      {"a wrong token", "/api/status?token=0123456789abcdef0123456789abcdef", {}, 403},
      {"a token one byte short", "/api/status", {{"Authorization", header.substr(0, header.size() - 1)}}, 403},
      {"the old cookie", "/api/status", {{"Cookie", "mic_panel_token=" + token}}, 403},
      {"the printed address", "/?token=" + token, {}, 200},
      {"the header", "/api/status", {{"Authorization", header}}, 200},
      {"the query", "/api/status?token=" + token, {}, 200},
      {"a --web-host name", "/api/status", {{"Authorization", header}, {"Host", "mic.lan:8123"}}, 200},
      {"a rebinding page's name, even with the token", "/api/status", {{"Authorization", header}, {"Host", "evil.example:8123"}}, 403},
      {"a name that holds a listed one", "/api/status", {{"Authorization", header}, {"Host", "mic.lan.evil.example:8123"}}, 403},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result r = http.Get(c.route.c_str(), c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  httplib::Result first = http.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_header("Set-Cookie")) << "no cookie: every port of the host would receive it";
}

// On loopback too, every route that shows or changes anything wants the token: any user of the
// machine reaches a loopback port. The page and its files (nothing of the user's) load without
// it, so that a reload, whose address no longer carries it, works.
TEST_F(PanelWithService, OnLoopbackEveryRouteWantsTheToken) {
  struct Case {
    const char *method;
    const char *route;
    const char *body;
    int status;  // with the token
  };
  const Case cases[] = {
      {"GET", "/api/status", "", 200},
      {"GET", "/events", "", 200},
      {"GET", "/takes/x.wav", "", 404},
      {"GET", "/etc/passwd", "", 404},
      {"POST", "/api/model", R"({"model":"face"})", 200},
      {"POST", "/api/download-path", R"({"path":"/data/dl"})", 200},
      {"POST", "/api/request", R"({"what":"version"})", 200},
      {"POST", "/api/spectrogram", R"({"channel":3})", 200},
      {"POST", "/api/listen", R"({"channels":[]})", 200},
      {"POST", "/api/reconnect", "{}", 409},
      {"POST", "/api/take/start", "{}", 200},
      {"POST", "/api/take/stop", "{}", 200},
      {"POST", "/api/nothing", "{}", 404},
  };
  httplib::Client bare("127.0.0.1", PANEL_PORT);
  bare.set_read_timeout(2, 0);
  for (const httplib::Headers &without : {httplib::Headers{}, httplib::Headers{{"Cookie", "mic_panel_token=" + token}},
                                          httplib::Headers{{"Authorization", "token " + std::string(32, '0')}},
                                          httplib::Headers{{"Authorization", "Bearer " + token}}}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.route + (without.empty() ? "" : " with " + without.begin()->second));
      if (std::string(c.route) == "/events") {
        // Raw: a feed that is wrongly opened never ends by itself.
        std::string head = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n";
        for (const auto &h : without) head += h.first + ": " + h.second + "\r\n";
        int fd = -1;
        std::string reply = raw_http(head + "\r\n", 0, fd);
        close(fd);
        EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 403"), 0) << reply.substr(0, 200);
        continue;
      }
      httplib::Result r = std::string(c.method) == "GET" ? bare.Get(c.route, without)
                                                         : bare.Post(c.route, without, c.body, "application/json");
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 403) << r->body;
      EXPECT_NE(r->body.find("this panel needs its token"), std::string::npos) << r->body;
    }
  }
  EXPECT_EQ(service->out().find("recv data: "), std::string::npos) << service->out();
  EXPECT_TRUE(takes().empty());
  for (const char *page : {"/", "/panel.js", "/panel.css", "/listen.js"}) {
    httplib::Result r = bare.Get(page);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << page;
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route + " with the token");
    if (std::string(c.route) == "/events") {
      // The feed's first events, through the token parameter as the page's EventSource sends it.
      int fd = -1;
      std::string reply = raw_http("GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n", 0, fd);
      close(fd);
      EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply.substr(0, 200);
      EXPECT_NE(reply.find("event: status\ndata: {"), std::string::npos) << reply.substr(0, 400);
      continue;
    }
    if (std::string(c.route) == "/api/take/stop") usleep(300 * 1000);
    httplib::Result r = std::string(c.method) == "GET" ? http.Get(c.route) : http.Post(c.route, c.body, "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

int panel_socket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PANEL_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 ? fd : -1;
}

// Header lines beyond 16 KiB get 431, and the memory they took is given back.
TEST_F(PanelWithService, AHeaderFloodGets431AndLeavesTheProcessAsItWas) {
  long before = rss_kib(panel->pid);
  int fd = panel_socket();
  ASSERT_GE(fd, 0);
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n";
  std::string lines;
  for (int i = 0; i < 64; ++i) lines += "X-Pad: " + std::string(1000, 'a') + "\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The panel answers and closes long before the end; the sending stops there.
  for (size_t sent = 0; sent < (32u << 20); sent += lines.size())
    if (send(fd, lines.data(), lines.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(lines.size())) break;
  send(fd, "\r\n", 2, MSG_NOSIGNAL);
  std::string reply = mic_test::receive_for(fd, 5000);
  close(fd);
  EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 431"), 0) << reply.substr(0, 200);
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine: the size is checked without it";
#endif
  long after = -1;
  for (int i = 0; i < 50; ++i) {
    usleep(100 * 1000);
    after = rss_kib(panel->pid);
    if (after - before < 8 * 1024) break;
  }
  EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
}

// Eight open pages and some slow connections leave the panel answering, whatever number of
// CPUs the HTTP library sees (four here, as on a small PC).
TEST(Panel, EightPagesAndSlowConnectionsLeaveItAnswering) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_out("cccccccccc\r\n"));
  ServiceOptions options = panel_options();
  // The library sizes its default pool by the CPUs online: a mount namespace shows four.
  options.shell_prelude = "mkdir takes && echo 0-3 > online && exec unshare -m sh -c 'mount --bind online "
                          "/sys/devices/system/cpu/online && exec \"$0\" --web 127.0.0.1:" +
                          std::to_string(PANEL_PORT) + " --web-dir takes' \"$1\"";
  Service panel(options);
  std::string token = panel_token(panel);
  ASSERT_FALSE(token.empty()) << panel.err();
  std::vector<int> held;
  const std::string feed = "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    int fd = panel_socket();
    ASSERT_GE(fd, 0);
    send(fd, feed.data(), feed.size(), MSG_NOSIGNAL);
    EXPECT_NE(mic_test::receive_for(fd, 300).find("200 OK"), std::string::npos) << "page " << i;
    held.push_back(fd);
  }
  for (int i = 0; i < 4; ++i) {
    int fd = panel_socket();
    ASSERT_GE(fd, 0);
    const std::string begun = "GET / HTTP/1.1\r\nHost: 1";  // and nothing more
    send(fd, begun.data(), begun.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  httplib::Client http("127.0.0.1", PANEL_PORT);
  authorize(http, token);
  http.set_read_timeout(20, 0);
  for (const char *route : {"/", "/api/status"}) {
    httplib::Result r = http.Get(route);
    ASSERT_TRUE(r) << route << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << route;
  }
  httplib::Result post = http.Post("/api/request", R"({"what":"version"})", "application/json");
  ASSERT_TRUE(post) << httplib::to_string(post.error());
  EXPECT_EQ(post->status, 200) << post->body;
  for (int fd : held) close(fd);
}


// ---------------------------------------------------------------------------------------------
// What a peer can make the panel hold: memory, connections, time.

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A connection to the panel from `source` (another loopback address stands for another machine),
// non-blocking; -1 when it cannot be made.
int connect_from(const char *source, bool nonblocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(PANEL_PORT);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  if (nonblocking) fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

long status_kib(pid_t pid, const char *field) {
  std::string status = mic_test::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen(field), nullptr, 10);
}

// One header line of 100 MB, sent by four connections at once: each gets its refusal while it
// still sends, and the panel holds next to nothing for them.
TEST_F(PanelWithService, HundredMegabyteHeaderLinesCostNothing) {
  usleep(500 * 1000);
  long idle = status_kib(panel->pid, "VmRSS:");
  // The peak from here on.
  { FILE *f = fopen(("/proc/" + std::to_string(panel->pid) + "/clear_refs").c_str(), "w"); ASSERT_NE(f, nullptr); fputs("5", f); fclose(f); }
  std::string replies[4];
  double took[4] = {};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 4; ++i) {
    attackers.emplace_back([&, i] {
      double start = now_s();
      int fd = connect_from(("127.0.0." + std::to_string(2 + i)).c_str(), true);
      if (fd < 0) return;
      const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Long: ";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      std::string block(64 * 1024, 'a');
      size_t sent = 0;
      while (sent < (100u << 20) && now_s() - start < 60) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
        ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      replies[i] = mic_test::receive_for(fd, 2000);
      took[i] = now_s() - start;
      close(fd);
    });
  }
  for (std::thread &t : attackers) t.join();
  long peak = status_kib(panel->pid, "VmHWM:");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("attacker " + std::to_string(i));
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 431") || replies[i].starts_with("HTTP/1.1 400")) << replies[i].substr(0, 200);
    EXPECT_LT(took[i], 30.0) << "the refusal came late";
  }
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine: the size is checked without it";
#endif
  EXPECT_LT(peak - idle, 32 * 1024) << idle << " KiB idle, " << peak << " KiB at the peak";
  httplib::Result r = http.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Slow connections (a header line every 2 s) and idle ones lock nobody out: a request with the
// token is answered throughout, and each slow one is dropped once its request has taken 5 s.
TEST_F(PanelWithService, SlowAndIdleConnectionsLockNobodyOut) {
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  std::atomic<double> slowest{0};
  // The user, from 127.0.0.1, all along.
  std::thread user([&] {
    httplib::Client client("127.0.0.1", PANEL_PORT);
    authorize(client, token);
    client.set_read_timeout(10, 0);
    client.set_connection_timeout(10, 0);
    while (!done) {
      double start = now_s();
      httplib::Result r = client.Get("/api/status");
      double took = now_s() - start;
      if (r && r->status == 200 && took < 10) ++answered; else ++failed;
      if (took > slowest) slowest = took;
      usleep(250 * 1000);
    }
  });
  struct held_t {
    int fd;
    double opened;
    double dropped = 0;
    bool slow;
  };
  // Holds the connections for `seconds`, or until the panel has dropped every one, a header
  // line every 2 s on each slow one.
  auto attack = [&](int slow, int idle, double seconds) {
    std::vector<held_t> held;
    for (int i = 0; i < slow + idle; ++i) {
      int fd = connect_from(i < slow ? "127.0.0.2" : "127.0.0.3", true);
      if (fd >= 0) held.push_back({fd, now_s(), 0, i < slow});
      if (i < slow) send(fd, "GET /api/status HTTP/1.1\r\n", 26, MSG_NOSIGNAL);
    }
    double start = now_s(), next_line = start + 2;
    auto all_dropped = [&] { return std::all_of(held.begin(), held.end(), [](const held_t &h) { return h.dropped > 0; }); };
    while (now_s() - start < seconds && !all_dropped()) {
      std::vector<pollfd> p;
      for (const held_t &h : held) p.push_back({h.fd, static_cast<short>(h.dropped ? 0 : POLLIN), 0});
      poll(p.data(), p.size(), 100);
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].dropped || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char scrap[4096];
        if (recv(held[i].fd, scrap, sizeof scrap, 0) <= 0) held[i].dropped = now_s();
      }
      if (now_s() >= next_line) {
        for (const held_t &h : held)
          if (h.slow && !h.dropped) send(h.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
        next_line += 2;
      }
    }
    return held;
  };
  std::vector<held_t> first = attack(16, 0, 12);
  EXPECT_EQ(first.size(), 16u);
  for (const held_t &h : first) {
    EXPECT_GT(h.dropped, 0) << "a slow connection held beyond its request's 5 s";
    if (h.dropped) {
      EXPECT_GE(h.dropped - h.opened, 4.5) << "dropped before its 5 s";
    }
  }
  std::vector<held_t> second = attack(200, 200, 12);
  int held_long = 0;
  for (const held_t &h : second) held_long += h.dropped == 0;
  EXPECT_EQ(held_long, 0) << "connections held beyond their request's 5 s";
  done = true;
  user.join();
  for (const auto *batch : {&first, &second})
    for (const held_t &h : *batch) close(h.fd);
  EXPECT_GT(answered, 20);
  EXPECT_EQ(failed, 0) << "the slowest answer took " << slowest << " s";
}

// The token from a file that only its owner reads; never on the command line.
TEST(Panel, TheTokenFileIsTheOwnersAlone) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  const std::string token = "a-token-from-the-file-0123456789";
  struct Case {
    mode_t mode;
    bool taken;
  };
  for (Case c : {Case{0644, false}, Case{0640, false}, Case{0602, false}, Case{0600, true}, Case{0400, true}}) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", c.mode);
    SCOPED_TRACE(mode);
    ServiceOptions options;
    options.binary = MIC_CLIENT_BINARY;
    options.shell_prelude = "mkdir takes && printf '" + token + "\\n' > token && chmod " + mode +
                            " token && exec \"$1\" --web 127.0.0.1:8123 --web-dir takes --web-token-file token";
    Service panel(options);
    if (!c.taken) {
      int status = panel.wait_exit(20000);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << panel.err();
      EXPECT_NE(panel.err().find(std::string("the token file token has mode ") + mode +
                                 ": others may read or change it; make it 0600"),
                std::string::npos)
          << panel.err();
      continue;
    }
    ASSERT_EQ(panel_token(panel), token) << panel.err();
    std::string cmdline = mic_test::read_file("/proc/" + std::to_string(panel.pid) + "/cmdline");
    EXPECT_NE(cmdline.find("--web-token-file"), std::string::npos) << "the panel's own command line";
    EXPECT_EQ(cmdline.find(token), std::string::npos);
    EXPECT_EQ(panel.err().find("warning"), std::string::npos) << panel.err();
    httplib::Client http("127.0.0.1", PANEL_PORT);
    authorize(http, token);
    httplib::Result r = http.Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // On the command line it works, with a warning.
  ServiceOptions options;
  options.binary = MIC_CLIENT_BINARY;
  options.shell_prelude = "mkdir takes && exec \"$1\" --web 127.0.0.1:8123 --web-dir takes --web-token " + token;
  Service panel(options);
  ASSERT_EQ(panel_token(panel), token) << panel.err();
  EXPECT_NE(panel.err().find("warning: --web-token shows the token to every user of this machine"), std::string::npos)
      << panel.err();
}

// A byte below 0x20 in any string of a body, raw or escaped, is refused on every JSON route,
// and nothing goes to the service.
TEST_F(PanelWithService, ControlBytesInABodyAreRefusedOnEveryRoute) {
  struct Route {
    const char *route;
    std::string before, after;  // the body around a string that holds the byte
  };
  const Route routes[] = {
      {"/api/model", R"({"model":"fa)", R"(ce"})"},
      {"/api/download-path", R"({"path":"/data)", R"(/dl"})"},
      {"/api/request", R"({"what":"vers)", R"(ion"})"},
      {"/api/spectrogram", R"({"channel":3,"x)", R"(":""})"},
      {"/api/listen", R"({"channels":[1],"x)", R"(":""})"},
      {"/api/reconnect", R"({"x)", R"(":""})"},
      {"/api/take/start", R"({"x)", R"(":""})"},
      {"/api/take/stop", R"({"x)", R"(":""})"},
  };
  for (const Route &r : routes) {
    for (const std::string &control : {std::string(1, '\0'), std::string(1, '\x1f'), std::string("\\u001f"),
                                       std::string("\\u0000"), std::string("\\t")}) {
      std::string body = r.before + control + r.after;
      SCOPED_TRACE(std::string(r.route) + " " + panel_cited(body));
      httplib::Result result = http.Post(r.route, body, "application/json");
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 400) << result->body;
      EXPECT_TRUE(result->body.find("control") != std::string::npos || result->body.find("zero bytes") != std::string::npos)
          << result->body;
    }
  }
  EXPECT_EQ(service->out().find("recv data: "), std::string::npos) << service->out();
  EXPECT_TRUE(takes().empty());
  EXPECT_EQ(panel->err().find("sent "), std::string::npos) << panel->err();
}

// Takes: at most one a second, and together no larger than --web-max-takes-mb.
TEST(Panel, TakesStartAtMostOnceASecondAndStopAtTheirLimit) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_ready());
  Service panel(panel_options("--web-max-takes-mb 1"));
  std::string token = panel_token(panel);
  ASSERT_FALSE(token.empty()) << panel.err();
  ASSERT_TRUE(panel.wait_err("connected to 127.0.0.1:30000")) << panel.err();
  httplib::Client http("127.0.0.1", PANEL_PORT);
  authorize(http, token);
  double start = now_s();
  httplib::Result first = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  httplib::Result stop = http.Post("/api/take/stop", "{}", "application/json");
  ASSERT_TRUE(stop);
  httplib::Result again = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(again);
  // A machine so slow that a second passed may start it.
  if (now_s() - start < 1) {
    EXPECT_EQ(again->status, 429) << again->body;
    EXPECT_EQ(again->body, "a take starts at most once a second; no take was started\n");
  }
  // 1 MiB is about 2.7 s of audio: the take ends there by itself.
  usleep(1100 * 1000);
  httplib::Result long_take = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(long_take);
  ASSERT_EQ(long_take->status, 200) << long_take->body;
  ASSERT_TRUE(panel.wait_err("ended (ended: the takes reached the limit of 1.0 MiB (--web-max-takes-mb))", 30000))
      << panel.err();
  uint64_t total = 0;
  for (const auto &entry : std::filesystem::directory_iterator(panel.file("takes"))) total += entry.file_size();
  EXPECT_LE(total, 1u << 20);
  EXPECT_GT(total, (1u << 20) - 4096);
  usleep(1100 * 1000);
  httplib::Result refused = http.Post("/api/take/start", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507) << refused->body;
  EXPECT_NE(refused->body.find("the limit is 1.0 MiB (--web-max-takes-mb): delete takes in "), std::string::npos)
      << refused->body;
}

TEST(PanelToken, OnlyTheWholeTokenMatches) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool matches;
  };
  const Case cases[] = {
      {token, true},
      {token.substr(0, 31), false},
      {token + "0", false},
      {"", false},
      {"1123456789abcdef0123456789abcdef", false},
      {"0123456789abcdef0123456789abcdee", false},
      {std::string("0123456789abcdef\0" "123456789abcdef", 32), false},
  };
  for (const Case &c : cases) EXPECT_EQ(panel_token_matches(c.given, token), c.matches) << panel_cited(c.given);
  EXPECT_FALSE(panel_token_matches("", "")) << "no token matches nothing";
}

TEST(ContentDisposition, NamesAreQuotedAndNonAsciiGoesInFilenameStar) {
  struct Case {
    std::string name, header;
  };
  const Case cases[] = {
      {"take-20270102-101010.wav", "attachment; filename=\"take-20270102-101010.wav\""},
      {"a\"b.wav", "attachment; filename=\"a\\\"b.wav\""},
      {"back\\slash.wav", "attachment; filename=\"back\\\\slash.wav\""},
      {"caf\xc3\xa9 1.wav", "attachment; filename=\"caf__ 1.wav\"; filename*=UTF-8''caf%C3%A9%201.wav"},
      {"line\r\nX-Evil: 1.wav", "attachment; filename=\"line__X-Evil: 1.wav\"; filename*=UTF-8''line%0D%0AX-Evil%3A%201.wav"},
  };
  for (const Case &c : cases) EXPECT_EQ(panel_content_disposition(c.name), c.header) << c.name;
}

// A take of an earlier run whose name holds a quote is offered under that name, quoted.
TEST_F(PanelWithService, ATakeNameWithAQuoteIsQuotedForTheDownload) {
  panel.reset();
  { FILE *f = fopen((service->dir + "/quoted.wav").c_str(), "w"); ASSERT_NE(f, nullptr); fputs("RIFF", f); fclose(f); }
  ServiceOptions options = panel_options();
  options.shell_prelude = "mkdir takes && cp " + service->dir + "/quoted.wav 'takes/say \"hi\".wav' && exec \"$1\" --web 127.0.0.1:" +
                          std::to_string(PANEL_PORT) + " --web-dir takes";
  panel.emplace(options);
  token = panel_token(*panel);
  ASSERT_FALSE(token.empty()) << panel->err();
  authorize(http, token);
  httplib::Result r = http.Get("/takes/say%20%22hi%22.wav?download=1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "attachment; filename=\"say \\\"hi\\\".wav\"");
  EXPECT_EQ(r->body, "RIFF");
}

// Off loopback the printed addresses are the machine's: the namespace's veth address among
// them, never 0.0.0.0.
TEST(Panel, OffLoopbackThePrintedAddressesAreTheInterfaces) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  ServiceOptions options;
  options.binary = MIC_CLIENT_BINARY;
  std::string inner = "ip link add ens33 type veth peer name peer0 && ip addr add 10.77.0.1/24 dev ens33 && "
                      "ip link set ens33 up && ip link set lo up && mkdir takes && exec \"$0\" --web 0.0.0.0:8123 "
                      "--web-dir takes --web-host board.lan";
  options.shell_prelude = "exec unshare -n sh -c '" + inner + "' \"$1\"";
  Service panel(options);
  std::string token = panel_token(panel, "http://board.lan:8123/");
  ASSERT_EQ(token.size(), 32u) << panel.err();
  EXPECT_NE(panel.err().find("panel at http://10.77.0.1:8123/?token=" + token + " (takes go to "), std::string::npos)
      << panel.err();
  EXPECT_NE(panel.err().find("panel at http://127.0.0.1:8123/?token=" + token), std::string::npos) << panel.err();
  EXPECT_EQ(panel.err().find("0.0.0.0:8123/"), std::string::npos) << panel.err();
}

// A service that sends ten times the stream's rate: the feed carries the stream's rate of
// listened samples, and the panel does not grow.
TEST(Panel, AServiceTooFastFeedsThePageAtTheStreamsRate) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int listener = mic_test::listen_loopback(30000, 4);
  ASSERT_GE(listener, 0) << strerror(errno);
  std::atomic<bool> done{false};
  std::thread fake([&] {
    int fd = accept(listener, nullptr, nullptr);
    // Ten times 16000 frames of 24 bytes a second, in 10 ms blocks.
    std::string block(16000 * FRAME_BYTES / 10, '\x11');
    while (!done && fd >= 0 && send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) usleep(10 * 1000);
    if (fd >= 0) close(fd);
  });
  Service panel(panel_options());
  std::string token = panel_token(panel);
  ASSERT_FALSE(token.empty()) << panel.err();
  ASSERT_TRUE(panel.wait_err("connected to 127.0.0.1:30000")) << panel.err();
  int feed = panel_socket();
  ASSERT_GE(feed, 0);
  std::string ask = "GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:8123\r\n\r\n";
  send(feed, ask.data(), ask.size(), MSG_NOSIGNAL);
  usleep(300 * 1000);
  httplib::Client http("127.0.0.1", PANEL_PORT);
  authorize(http, token);
  httplib::Result listen = http.Post("/api/listen", R"({"channels":[0]})", "application/json");
  ASSERT_TRUE(listen);
  ASSERT_EQ(listen->status, 200) << listen->body;
  mic_test::receive_for(feed, 1000);  // what came before the listening
  long before = status_kib(panel.pid, "VmRSS:");
  const double seconds = 5;
  std::string text = mic_test::receive_for(feed, static_cast<int>(seconds * 1000));
  long after = status_kib(panel.pid, "VmRSS:");
  done = true;
  close(feed);
  shutdown(listener, SHUT_RDWR);
  fake.join();
  close(listener);
  // The listened samples of every update, one channel, two bytes a sample.
  size_t samples = 0;
  for (size_t p = text.find("\"samples\":\""); p != std::string::npos; p = text.find("\"samples\":\"", p + 1)) {
    size_t from = p + 11, end = text.find('"', from);
    size_t chars = end - from;
    size_t pad = chars >= 2 ? (text[end - 1] == '=') + (text[end - 2] == '=') : 0;
    samples += (chars / 4 * 3 - pad) / 2;
  }
  double rate = samples / seconds;
  EXPECT_LT(rate, 16000 * 1.3) << samples << " samples in " << seconds << " s";
  EXPECT_GT(rate, 16000 * 0.5) << samples << " samples in " << seconds << " s";
  EXPECT_LT(after - before, 32 * 1024) << before << " KiB, then " << after << " KiB";
}

// The panel reads the stream in batches of a few periods; what comes before a pause, short of a
// batch, still reaches the status (and the feed and a take) while the pause lasts.
TEST(Panel, FramesBeforeAPauseAreReadWhileItLasts) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int listener = mic_test::listen_loopback(30000, 4);
  ASSERT_GE(listener, 0) << strerror(errno);
  std::atomic<bool> done{false};
  std::thread fake([&] {
    int fd = accept(listener, nullptr, nullptr);
    // Ten frames, less than a period; then the connection stays open with nothing more.
    std::string block(10 * FRAME_BYTES, '\x22');
    if (fd >= 0) send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    while (!done) usleep(20 * 1000);
    if (fd >= 0) close(fd);
  });
  Service panel(panel_options());
  std::string token = panel_token(panel);
  ASSERT_FALSE(token.empty()) << panel.err();
  httplib::Client http("127.0.0.1", PANEL_PORT);
  authorize(http, token);
  std::string last;
  bool read = mic_test::eventually([&] {
    httplib::Result status = http.Get("/api/status");
    last = status ? status->body : "";
    if (last.find("\"bytes\":240,\"audio\":true") != std::string::npos) return true;
    usleep(100 * 1000);
    return false;
  });
  done = true;
  shutdown(listener, SHUT_RDWR);
  fake.join();
  close(listener);
  EXPECT_TRUE(read) << last;
}

}  // namespace
