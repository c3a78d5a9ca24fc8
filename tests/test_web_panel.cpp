// The browser panel of mic_client (--web) without a browser: its spectrogram and feed on their
// own, and its HTTP side against the real service on the simulated array. The page itself is
// tested in chromium by tests/web/panel.test.mjs.
#include <cjson/cJSON.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_meter.h"
#include "client_frequencies.h"
#include "service_harness.h"
#include "stream_check.h"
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
    // 1024 frames: four windows of 256.
    ASSERT_EQ(spectrum_add(samples.data(), 1024, METER_CHANNELS, columns), 4u);
    ASSERT_EQ(columns.size(), 4 * SPECTRUM_BINS);
    const uint8_t *last = reinterpret_cast<const uint8_t *>(columns.data()) + 3 * SPECTRUM_BINS;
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
  // 300 + 300 frames in two blocks: windows of frames 0 to 255 and 256 to 511.
  EXPECT_EQ(spectrum_add(silence.data(), 300, METER_CHANNELS, columns), 1u);
  EXPECT_EQ(spectrum_add(silence.data(), 300, METER_CHANNELS, columns), 1u);
  EXPECT_EQ(columns, std::string(2 * SPECTRUM_BINS, '\0'));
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

bool panel_up(Service &panel) { return panel.wait_err("panel at http://127.0.0.1:8123/ (takes go to "); }

class PanelWithService : public testing::Test {
 protected:
  void SetUp() override {
    MIC_REQUIRE_PRIVATE_NETWORK();
    service.emplace(mic_test::on_simulated_array());
    ASSERT_TRUE(service->wait_ready());
    panel.emplace(panel_options());
    ASSERT_TRUE(panel_up(*panel)) << panel->err();
    ASSERT_TRUE(panel->wait_err("connected to 127.0.0.1:30000")) << panel->err();
  }
  std::vector<std::string> takes() {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(panel->file("takes")))
      names.push_back(entry.path().filename());
    return names;
  }
  std::optional<Service> service;
  std::optional<Service> panel;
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
      {"200-byte path", "POST", "/api/download-path", R"({"path":")" + std::string(200, 'p') + "\"}", json, 400,
       "the download path has 200 bytes; the service takes at most 127"},
      {"path with a newline", "POST", "/api/download-path", R"({"path":"/data\ndl"})", json, 400,
       "the download path holds a control character (byte 0x0a at 5)"},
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
      ASSERT_TRUE(panel_up(*panel));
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
  ASSERT_TRUE(panel_up(panel)) << panel.err();
  ASSERT_TRUE(panel.wait_err("nothing listens at 127.0.0.1:30000 (Connection refused); reconnecting in 1 s"));
  httplib::Client http("127.0.0.1", PANEL_PORT);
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

}  // namespace
