// The PC-side client: its level meter and WAV writer on their own, and the mic_client binary
// against the real service on the simulated array (and against a few small stand-in servers for
// what the service never does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_meter.h"
#include "client_output.h"
#include "service_harness.h"
#include "simarray_sample.h"
#include "stream_check.h"

namespace {

using mic_test::Capture;
using mic_test::Service;
using mic_test::ServiceOptions;
using mic_test::TempDir;

constexpr size_t FRAME_BYTES = 24;
constexpr int STATUS_NO_SERVICE = 2;
constexpr int STATUS_CLOSED_BEFORE_AUDIO = 3;
constexpr int STATUS_DROPPED = 4;
constexpr int STATUS_UNKNOWN_MODEL = 5;
constexpr int STATUS_PATH_TOO_LONG = 6;
constexpr int STATUS_OUTPUT = 7;
constexpr int STATUS_PARTIAL_FRAME = 8;

using mic_test::read_file;

// The mic_client binary with the given arguments, standard output and standard error captured
// (standard output into stdout_path instead, when given). The destructor kills what still runs.
struct Client {
  explicit Client(const std::vector<std::string> &args, const std::string &stdout_path = "") {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      if (stdout_path.empty()) {
        dup2(out_pipe[1], STDOUT_FILENO);
      } else {
        int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
      }
      dup2(err_pipe[1], STDERR_FILENO);
      std::vector<char *> argv = {const_cast<char *>(MIC_CLIENT_BINARY)};
      for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
      argv.push_back(nullptr);
      execv(MIC_CLIENT_BINARY, argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out.fd = out_pipe[0];
    err.fd = err_pipe[0];
  }
  ~Client() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out.fd >= 0) close(out.fd);
    if (err.fd >= 0) close(err.fd);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool wait_err(const std::string &needle, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (err.text.find(needle) == std::string::npos) {
      out.drain();
      if (std::chrono::steady_clock::now() > deadline || !err.pump(50)) return err.text.find(needle) != std::string::npos;
    }
    return true;
  }
  // The exit status, or -1 when the client has not ended within timeout_ms.
  int wait_exit(int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      pollfd p[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
      if (poll(p, 2, 20) > 0) {
        if (p[0].revents) out.pump(0);
        if (p[1].revents) err.pump(0);
      }
    }
    // What the client wrote just before it ended.
    out.drain();
    err.drain();
    return exit_status;
  }

  pid_t pid = -1;
  Capture out;
  Capture err;
  bool reaped = false;
  int exit_status = -1;
};

std::string describe(Client &client) { return "client stderr:\n" + client.err.text; }

// The fields of a WAV (or RF64) file that a player reads, and where its samples are.
struct WavHeader {
  std::string riff_id;
  uint64_t riff_size = 0;
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
};

uint32_t le32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t le16(const std::string &b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

testing::AssertionResult parse_wav(const std::string &file, WavHeader &h) {
  if (file.size() < 12 || file.compare(8, 4, "WAVE") != 0) return testing::AssertionFailure() << "no WAVE header";
  h.riff_id = file.substr(0, 4);
  h.riff_size = le32(file, 4);
  for (size_t at = 12; at + 8 <= file.size();) {
    std::string id = file.substr(at, 4);
    uint64_t size = le32(file, at + 4);
    if (id == "fmt ") {
      h.format_tag = le16(file, at + 8);
      h.channels = le16(file, at + 10);
      h.rate = le32(file, at + 12);
      h.byte_rate = le32(file, at + 16);
      h.block_align = le16(file, at + 20);
      h.bits = le16(file, at + 22);
    }
    if (id == "data") {
      h.data_offset = at + 8;
      h.data_size = size;
      return testing::AssertionSuccess();
    }
    at += 8 + size + (size & 1);
  }
  return testing::AssertionFailure() << "no data chunk";
}

// A whole 12-channel 16 kHz WAVE_FORMAT_EXTENSIBLE file of `frames` frames whose samples follow
// the array's formula without a gap; *first gets the first frame number.
void expect_wav_of_array(const std::string &path, size_t frames, uint32_t *first = nullptr) {
  std::string file = read_file(path);
  WavHeader h;
  ASSERT_TRUE(parse_wav(file, h));
  EXPECT_EQ(h.riff_id, "RIFF");
  EXPECT_EQ(h.riff_size, file.size() - 8);
  EXPECT_EQ(h.format_tag, 0xFFFE) << "not WAVE_FORMAT_EXTENSIBLE";
  EXPECT_EQ(h.channels, 12);
  EXPECT_EQ(h.rate, 16000u);
  EXPECT_EQ(h.byte_rate, 384000u);
  EXPECT_EQ(h.block_align, FRAME_BYTES);
  EXPECT_EQ(h.bits, 16);
  EXPECT_EQ(h.data_size, frames * FRAME_BYTES);
  ASSERT_EQ(h.data_offset + h.data_size, file.size());
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::decode_frames(file.substr(h.data_offset), numbers));
  ASSERT_EQ(numbers.size(), frames);
  if (frames > 0) {
    EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
    if (first) *first = numbers[0];
  }
}


// The service's listener is up (its last start-up line).
bool listening(Service &service) { return service.wait_out("cccccccccc\r\n"); }

// Waits until the service has reaped `count` client tasks, so that their output is complete.
bool wait_client_tasks_ended(Service &service, int count) { return service.wait_out("pid task exit exit code : 1", 10000, count); }

bool have_free_bytes(const std::string &dir, uint64_t bytes) {
  struct statvfs fs {};
  return statvfs(dir.c_str(), &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize > bytes;
}

// ---------------------------------------------------------------------------------------------
// Level meter.

std::vector<int16_t> frames_of(size_t frames, const std::function<int16_t(size_t, unsigned)> &sample) {
  std::vector<int16_t> out(frames * METER_CHANNELS);
  for (size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < METER_CHANNELS; ++c) out[f * METER_CHANNELS + c] = sample(f, c);
  return out;
}

TEST(LevelMeter, PeakAndRmsInDbfs) {
  // Channel 0 silent, 1 at full scale, 2 a constant half scale, 3 a sine at -20 dBFS
  // peak (RMS 3 dB lower), 4 one click of a quarter scale in silence, the rest a small square.
  const double amplitude = 32768.0 * 0.1;
  std::vector<int16_t> samples = frames_of(16000, [&](size_t f, unsigned c) -> int16_t {
    switch (c) {
      case 0: return 0;
      case 1: return -32768;
      case 2: return 16384;
      case 3: return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * f / 16000.0)));
      case 4: return f == 500 ? 8192 : 0;
      default: return f % 2 ? 100 : -100;
    }
  });
  meter_reset();
  meter_add(samples.data(), 16000);
  meter_levels_t total = meter_total();
  EXPECT_EQ(total.frames, 16000u);
  EXPECT_TRUE(std::isinf(meter_peak_dbfs(total, 0)) && meter_peak_dbfs(total, 0) < 0);
  EXPECT_TRUE(std::isinf(meter_rms_dbfs(total, 0)));
  EXPECT_NEAR(meter_peak_dbfs(total, 1), 0.0, 0.001);
  EXPECT_NEAR(meter_rms_dbfs(total, 1), 0.0, 0.001);
  EXPECT_EQ(total.clipped[1], 16000u);
  EXPECT_NEAR(meter_peak_dbfs(total, 2), -6.02, 0.01);
  EXPECT_NEAR(meter_rms_dbfs(total, 2), -6.02, 0.01);
  EXPECT_NEAR(meter_peak_dbfs(total, 3), -20.0, 0.01);
  EXPECT_NEAR(meter_rms_dbfs(total, 3), -23.01, 0.01);
  EXPECT_NEAR(meter_peak_dbfs(total, 4), -12.04, 0.01);
  EXPECT_NEAR(meter_rms_dbfs(total, 4), -12.04 - 10 * std::log10(16000.0), 0.01);
  EXPECT_EQ(total.clipped[2] + total.clipped[3] + total.clipped[4], 0u);

  std::string summary = meter_summary_text(total, 16000);
  EXPECT_NE(summary.find("recorded 1.000 s: 16000 frames of 12 channels\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  ch  1  peak    0.0 dBFS  rms    0.0 dBFS\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  ch  0  peak   -inf dBFS  rms   -inf dBFS\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("silent channels: 0\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("clipping channels: 1 (16000 samples at full scale)\n"), std::string::npos) << summary;
}

TEST(LevelMeter, IntervalsStartAfresh) {
  meter_reset();
  std::vector<int16_t> loud = frames_of(100, [](size_t, unsigned) -> int16_t { return -32768; });
  std::vector<int16_t> quiet = frames_of(300, [](size_t, unsigned) -> int16_t { return 328; });
  meter_add(loud.data(), 100);
  meter_levels_t first = meter_take_interval();
  meter_add(quiet.data(), 300);
  meter_levels_t second = meter_take_interval();
  meter_levels_t total = meter_total();
  EXPECT_EQ(first.frames, 100u);
  EXPECT_NEAR(meter_peak_dbfs(first, 5), 0.0, 0.001);
  EXPECT_EQ(second.frames, 300u);
  EXPECT_NEAR(meter_peak_dbfs(second, 5), -40.0, 0.01);
  EXPECT_EQ(second.clipped[5], 0u);
  // The whole: the loud peak, and the RMS of both parts together.
  EXPECT_EQ(total.frames, 400u);
  EXPECT_NEAR(meter_peak_dbfs(total, 5), 0.0, 0.001);
  EXPECT_EQ(total.clipped[5], 100u);
  double expected_rms = 10 * std::log10((100.0 * 32768 * 32768 + 300.0 * 328 * 328) / 400 / (32768.0 * 32768));
  EXPECT_NEAR(meter_rms_dbfs(total, 5), expected_rms, 0.001);
  meter_reset();
  EXPECT_EQ(meter_total().frames, 0u);
  EXPECT_NE(meter_summary_text(meter_total(), 16000).find("silent channels: none"), std::string::npos);
}

TEST(LevelMeter, ProgressIsOnePlainLineOrABlockDrawnInPlace) {
  meter_reset();
  std::vector<int16_t> samples = frames_of(16, [](size_t, unsigned c) -> int16_t { return c == 8 ? -32768 : 1000; });
  meter_add(samples.data(), 16);
  meter_levels_t levels = meter_take_interval();
  std::string plain = meter_progress_text(levels, 3661.5, 384000, false, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 1);
  EXPECT_TRUE(plain.ends_with("\n"));
  EXPECT_NE(plain.find("01:01:01.5"), std::string::npos) << plain;
  EXPECT_NE(plain.find("384000 bytes"), std::string::npos) << plain;
  EXPECT_NE(plain.find(" 8:0.0/0.0 "), std::string::npos) << plain;
  EXPECT_NE(plain.find(" 11:-30.3/-30.3\n"), std::string::npos) << plain;

  std::string first = meter_progress_text(levels, 1, 0, true, true);
  std::string later = meter_progress_text(levels, 2, 0, true, false);
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 13);
  EXPECT_FALSE(first.starts_with("\x1b[13A"));
  EXPECT_TRUE(later.starts_with("\x1b[13A")) << "the next block goes over the last one";
  EXPECT_NE(later.find("ch  8    0.0    0.0  ##############################"), std::string::npos) << later;
  EXPECT_NE(later.find("CLIP"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// WAV writer past 4 GiB: RF64, readable by libsndfile's users (soundfile) to the last frame.

TEST(OutputWav, PastFourGibBecomesRf64) {
  TempDir dir;
  const uint64_t frames = (uint64_t{1} << 32) / FRAME_BYTES + 16000;
  if (!have_free_bytes(dir.path, frames * FRAME_BYTES + (uint64_t{1} << 30)))
    GTEST_SKIP() << "needs 5 GiB free under " << dir.path;
  std::string path = dir.file("long.wav");
  ASSERT_EQ(output_open(OUTPUT_WAV, path.c_str(), 12, 16000), 0) << output_error();
  const size_t block_frames = 65536;
  std::vector<int16_t> block(block_frames * 12);
  for (uint64_t at = 0; at < frames; at += block_frames) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(block_frames, frames - at));
    // Only the first sample of each block carries its frame number; the rest stays zero.
    block[0] = static_cast<int16_t>(at / block_frames);
    ASSERT_EQ(output_write(block.data(), n), 0) << output_error();
  }
  ASSERT_EQ(output_close(), 0) << output_error();
  std::ifstream in(path, std::ios::binary);
  char head[4];
  in.read(head, 4);
  EXPECT_EQ(std::string(head, 4), "RF64");

  std::string script = "import soundfile as sf\n"
                       "i = sf.info('" + path + "')\n"
                       "print(i.format, i.channels, i.samplerate, i.frames)\n"
                       "f = sf.SoundFile('" + path + "')\n"
                       "f.seek(" + std::to_string((frames - 1) / block_frames * block_frames) + ")\n"
                       "print(f.read(1, dtype='int16')[0][0])\n";
  std::string result_path = dir.file("result");
  std::ofstream(dir.file("check.py")) << script;
  int status = system(("/usr/bin/python3 " + dir.file("check.py") + " > " + result_path + " 2>&1").c_str());
  ASSERT_EQ(status, 0) << read_file(result_path);
  EXPECT_EQ(read_file(result_path),
            "RF64 12 16000 " + std::to_string(frames) + "\n" + std::to_string((frames - 1) / block_frames) + "\n");
}

// ---------------------------------------------------------------------------------------------
// mic_client against the service.

// mic_client against the service on the normal simulated array, listening already.
class MicClientWithService : public testing::Test {
 protected:
  void SetUp() override {
    MIC_REQUIRE_PRIVATE_NETWORK();
    service.emplace(mic_test::on_simulated_array());
    ASSERT_TRUE(listening(*service));
  }
  std::optional<Service> service;
  TempDir dir;
};

TEST_F(MicClientWithService, TwoSecondWavHasTheHeaderLengthAndSamplesOfTheArray) {
  std::string wav = dir.file("two.wav");
  Client client({"--seconds", "2", "--wav", wav});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  uint32_t first = 1;
  expect_wav_of_array(wav, 32000, &first);
  // The client keeps the stream from its first byte on.
  EXPECT_EQ(first, 0u);
  // Not a terminal: one plain line a second, then the summary.
  EXPECT_EQ(client.err.text.find('\x1b'), std::string::npos);
  EXPECT_NE(client.err.text.find("bytes  peak/rms dBFS: 0:"), std::string::npos) << describe(client);
  EXPECT_NE(client.err.text.find("recorded 2.000 s: 32000 frames of 12 channels\n"), std::string::npos);
  // Channel 8 carries 0x8000 | (n >> 24): full scale for the first 2^24 frames.
  EXPECT_NE(client.err.text.find("clipping channels: 8 (32000 samples at full scale)\n"), std::string::npos);
  EXPECT_NE(client.err.text.find("silent channels: none\n"), std::string::npos);
}

// Players and libraries that nobody here wrote read the file as 12 channels of 32000 frames,
// sample for sample.
TEST_F(MicClientWithService, WavOpensInSoxAndSoundfile) {
  std::string wav = dir.file("two.wav");
  Client client({"--seconds", "2", "--wav", wav, "--quiet"});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  EXPECT_EQ(client.err.text.find("peak/rms"), std::string::npos) << "--quiet leaves the meter off";

  std::string soxi = dir.file("soxi");
  ASSERT_EQ(system(("soxi " + wav + " > " + soxi + " 2>&1").c_str()), 0) << read_file(soxi);
  std::string info = read_file(soxi);
  EXPECT_NE(info.find("Channels       : 12"), std::string::npos) << info;
  EXPECT_NE(info.find("Sample Rate    : 16000"), std::string::npos) << info;
  EXPECT_NE(info.find("= 32000 samples"), std::string::npos) << info;

  std::ofstream(dir.file("check.py")) << "import sys, numpy, soundfile as sf\n"
                                         "i = sf.info(sys.argv[1])\n"
                                         "d, rate = sf.read(sys.argv[1], dtype='int16')\n"
                                         "w = d.view(numpy.uint16).astype(numpy.int64)\n"
                                         "n = (w[:, 0] & 0xFFF) | ((w[:, 1] & 0xFFF) << 12) | ((w[:, 2] & 0xFF) << 24)\n"
                                         "ok = all(((c << 12) | ((n >> (12 * (c % 3))) & 0xFFF) == w[:, c]).all()\n"
                                         "         for c in range(12)) and (numpy.diff(n) == 1).all()\n"
                                         "print(i.format, i.subtype, i.channels, rate, len(d), ok)\n";
  std::string result = dir.file("result");
  ASSERT_EQ(system(("/usr/bin/python3 " + dir.file("check.py") + " " + wav + " > " + result + " 2>&1").c_str()), 0)
      << read_file(result);
  EXPECT_EQ(read_file(result), "WAVEX PCM_16 12 16000 32000 True\n");
}

TEST_F(MicClientWithService, RawOutputIsByteIdenticalToWhatTheServiceSent) {
  struct Case {
    const char *what;
    bool to_stdout;
  };
  for (Case c : {Case{"into a file", false}, Case{"onto standard output", true}}) {
    SCOPED_TRACE(c.what);
    std::string raw = dir.file(std::string("out.raw"));
    Client client({"--seconds", "1.5", "--raw", c.to_stdout ? "-" : raw, "--quiet"});
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    std::string received = c.to_stdout ? client.out.text : read_file(raw);
    ASSERT_EQ(received.size(), 24000 * FRAME_BYTES);
    // The copy of the capture is written behind a queue: it holds the stream soon after the
    // client task has ended and the device closed.
    ASSERT_TRUE(wait_client_tasks_ended(*service, c.to_stdout ? 2 : 1)) << service->out();
    std::string sent = read_file(service->file("test.pcm"));
    for (int i = 0; i < 100 && sent.size() < received.size(); ++i, usleep(50 * 1000))
      sent = read_file(service->file("test.pcm"));
    ASSERT_GE(sent.size(), received.size());
    EXPECT_TRUE(sent.compare(0, received.size(), received) == 0) << "the raw output differs from test.pcm";
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(mic_test::decode_frames(received, numbers));
    EXPECT_TRUE(mic_test::contiguous_from(numbers, 0));
  }
}

// Each steering option goes out as the builder's frame, alone in one read of the client task,
// and the parser logs its effect.
TEST_F(MicClientWithService, SteeringOptionsReachTheParser) {
  const std::string path127(127, 'p');
  // The parser's lines, each whole; the capture thread's own line may fall between them.
  struct Case {
    std::vector<std::string> args;
    std::string frame_hex;
    std::vector<std::string> parser_lines;
  };
  const std::string config = "[PRO_MSG_MANAGE]cur receive config cmd from pc\r\n";
  const std::string param = "[PRO_MSG_MANAGE]cur receive param cmd from pc\r\n";
  const std::string request = "[PRO_MSG_MANAGE]cur receive data request from pc\r\n";
  const Case cases[] = {
      {{"--model", "face"}, "7e 7e 06 01 01 01 01 00 00 ee ee ", {config, "[PRO_MSG_MANAGE]cur ai model is face\r\n"}},
      {{"--model", "traffic"}, "7e 7e 06 01 02 01 02 00 00 ee ee ", {config, "[PRO_MSG_MANAGE]cur ai model is card\r\n"}},
      {{"--model", "qr"}, "7e 7e 06 01 03 01 03 00 00 ee ee ", {config, "[PRO_MSG_MANAGE]cur ai model is code\r\n"}},
      {{"--model", "toy"}, "7e 7e 06 01 09 01 09 00 00 ee ee ", {config, "[PRO_MSG_MANAGE]cur ai model is toy\r\n"}},
      {{"--download-path", "/data/dl"}, "7e 7e 0b 02 05 08 2f 64 61 74 61 2f 64 6c ee ee ",
       {param, "[PRO_MSG_MANAGE]get download path : /data/dl\r\n"}},
      {{"--download-path", path127}, "", {param, "[PRO_MSG_MANAGE]get download path : " + path127 + "\r\n"}},
      {{"--request", "data"}, "7e 7e 06 03 00 00 00 00 00 ee ee ", {request, "[PRO_MSG_MANAGE]cur receive data request\r\n"}},
      {{"--request", "version"}, "7e 7e 06 03 01 00 00 00 00 ee ee ",
       {request, "[PRO_MSG_MANAGE]cur receive version request\r\n"}},
  };
  int ended = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 20));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--seconds", "0.2", "--quiet"});
    Client client(args);
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    ASSERT_TRUE(wait_client_tasks_ended(*service, ++ended)) << service->out();
    std::string log = service->out();
    std::string task = log.substr(log.rfind("[CLIENT_SOCKET_TASK]"));
    if (!c.frame_hex.empty()) {
      EXPECT_NE(task.find("recv data: " + c.frame_hex + "\r\n"), std::string::npos) << task;
    }
    for (const std::string &line : c.parser_lines) EXPECT_NE(task.find(line), std::string::npos) << task;
    EXPECT_EQ(mic_test::count_of(task, "recv data: "), 1) << task;
  }
}

TEST_F(MicClientWithService, SeveralCommandsGoOutInOrderOneFramePerRead) {
  Client client({"--request", "version", "--model", "gesture", "--download-path", "x", "--request", "data",
                 "--seconds", "0.5", "--quiet"});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  ASSERT_TRUE(wait_client_tasks_ended(*service, 1)) << service->out();
  std::string log = service->out();
  EXPECT_EQ(mic_test::count_of(log, "recv data: "), 4) << log;
  size_t version = log.find("cur receive version request\r\n");
  size_t gesture = log.find("cur ai model is pose");
  size_t path = log.find("get download path : x\r\n");
  size_t data = log.find("cur receive data request\r\n");
  ASSERT_NE(data, std::string::npos) << log;
  EXPECT_LT(version, gesture);
  EXPECT_LT(gesture, path);
  EXPECT_LT(path, data);
}

// Ctrl-C or SIGTERM in the middle of a recording without an end: the file is whole and holds
// what arrived.
TEST_F(MicClientWithService, StopSignalMidRecordingLeavesAValidFile) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    std::string wav = dir.file("stopped.wav");
    Client client({"--wav", wav});
    ASSERT_TRUE(client.wait_err("peak/rms dBFS", 10000)) << describe(client);
    kill(client.pid, signo);
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    WavHeader h;
    ASSERT_TRUE(parse_wav(read_file(wav), h));
    size_t frames = h.data_size / FRAME_BYTES;
    EXPECT_GE(frames, 8000u) << "the first progress line comes after a second";
    EXPECT_EQ(h.data_size % FRAME_BYTES, 0u);
    expect_wav_of_array(wav, frames);
    EXPECT_NE(client.err.text.find("recorded "), std::string::npos) << describe(client);
    EXPECT_NE(client.err.text.find(std::to_string(frames) + " frames in " + wav), std::string::npos) << describe(client);
  }
}

// The service goes away during the recording: the file keeps what arrived, and the status says
// that the recording did not end as asked.
TEST_F(MicClientWithService, ConnectionDropDuringRecordingKeepsWhatArrived) {
  std::string wav = dir.file("dropped.wav");
  Client client({"--wav", wav, "--seconds", "60"});
  ASSERT_TRUE(client.wait_err("peak/rms dBFS", 10000)) << describe(client);
  kill(-service->pid, SIGKILL);  // the service and its client task
  ASSERT_EQ(client.wait_exit(), STATUS_DROPPED) << describe(client);
  EXPECT_NE(client.err.text.find(" of audio; the file keeps the "), std::string::npos) << describe(client);
  WavHeader h;
  ASSERT_TRUE(parse_wav(read_file(wav), h));
  EXPECT_GE(h.data_size, 8000 * FRAME_BYTES) << "the first progress line comes after a second";
  expect_wav_of_array(wav, h.data_size / FRAME_BYTES);
}

TEST(MicClient, NothingListening) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Client client({"--port", "30000", "--seconds", "1"});
  EXPECT_EQ(client.wait_exit(), STATUS_NO_SERVICE);
  EXPECT_NE(client.err.text.find("nothing listens at 127.0.0.1:30000 (Connection refused)"), std::string::npos)
      << describe(client);
}

// Without a capture device the client task ends before the first period.
TEST(MicClient, ServiceClosesBeforeAnyAudio) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array("nodevice"));
  ASSERT_TRUE(listening(service));
  TempDir dir;
  Client client({"--seconds", "2", "--wav", dir.file("none.wav"), "--model", "car"});
  EXPECT_EQ(client.wait_exit(), STATUS_CLOSED_BEFORE_AUDIO) << describe(client);
  EXPECT_NE(client.err.text.find("before any audio arrived: the capture device may be busy with another client or "
                                 "missing"),
            std::string::npos)
      << describe(client);
}

// Options the client refuses before it sends anything: the service sees no connection.
TEST_F(MicClientWithService, BadSteeringOptionsAreRefusedBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--model", "bar"}, STATUS_UNKNOWN_MODEL,
       "unknown model \"bar\"; the models are: face, traffic, qr, recognition, classify, gesture, car, toy\n"},
      {{"--model", "Face"}, STATUS_UNKNOWN_MODEL, "unknown model \"Face\""},
      {{"--download-path", std::string(128, 'q')}, STATUS_PATH_TOO_LONG,
       "the download path has 128 bytes; the service takes at most 127 (nothing was sent)\n"},
      {{"--request", "everything"}, 1, "--request takes data or version"},
      {{"--seconds", "-1"}, 1, "--seconds takes a positive number"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 10));
    Client client(c.args);
    EXPECT_EQ(client.wait_exit(), c.status);
    EXPECT_NE(client.err.text.find(c.message), std::string::npos) << describe(client);
  }
  EXPECT_EQ(service->out().find("cur connect client"), std::string::npos) << service->out();
}

TEST_F(MicClientWithService, OutputThatCannotBeWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_path;
    std::string message;
  };
  const Case cases[] = {
      {{"--wav", dir.file("missing/dir/out.wav")}, "", "cannot write " + dir.file("missing/dir/out.wav") + ": "},
      {{"--raw", dir.path}, "", "cannot write " + dir.path + ": Is a directory"},
      // A pipe cannot take the header that is rewritten at the end.
      {{"--wav", "-"}, "", "a WAV file needs a seekable output"},
      // The disk fills up during the recording.
      {{"--raw", "/dev/full"}, "", "cannot write /dev/full: No space left on device"},
      {{"--raw", "-"}, "/dev/full", "cannot write -: No space left on device"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " > " + c.stdout_path);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--seconds", "1", "--quiet"});
    Client client(args, c.stdout_path);
    EXPECT_EQ(client.wait_exit(), STATUS_OUTPUT);
    EXPECT_NE(client.err.text.find(c.message), std::string::npos) << describe(client);
  }
}

TEST_F(MicClientWithService, WavOntoStandardOutputWhenItIsAFile) {
  std::string wav = dir.file("stdout.wav");
  Client client({"--wav", "-", "--seconds", "0.5", "--quiet"}, wav);
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  expect_wav_of_array(wav, 8000);
}

// A stand-in server: sends `bytes` of the array's frames on the first connection to port, then
// closes it.
struct OneShotServer {
  explicit OneShotServer(size_t bytes) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(30000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listen_fd, 1) != 0) return;
    std::string data;
    for (size_t n = 0; data.size() < bytes; ++n) {
      for (unsigned c = 0; c < 12; ++c) {
        uint16_t w = simarray_sample_word(n, c);
        data.push_back(static_cast<char>(w & 0xFF));
        data.push_back(static_cast<char>(w >> 8));
      }
    }
    data.resize(bytes);
    server = std::thread([this, data] {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      ssize_t ignored = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
    });
  }
  ~OneShotServer() {
    shutdown(listen_fd, SHUT_RDWR);
    if (server.joinable()) server.join();
    close(listen_fd);
  }
  int listen_fd = -1;
  std::thread server;
};

TEST(MicClient, StreamEndingInsideAFrame) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  std::string wav = dir.file("cut.wav");
  OneShotServer server(100 * FRAME_BYTES + 5);
  Client client({"--wav", wav, "--seconds", "5", "--quiet"});
  EXPECT_EQ(client.wait_exit(), STATUS_PARTIAL_FRAME);
  EXPECT_NE(client.err.text.find("the stream ended 5 bytes into a frame after "), std::string::npos) << describe(client);
  EXPECT_NE(client.err.text.find("the file keeps the 100 whole frames"), std::string::npos) << describe(client);
  expect_wav_of_array(wav, 100);
}

}  // namespace
