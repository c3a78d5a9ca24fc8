// The PC-side client: its level meter and WAV writer on their own, and the mic_client binary
// against the real service on the simulated array (and against a few small stand-in servers for
// what the service never does).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_meter.h"
#include "client_options.h"
#include "client_output.h"
#include "service_harness.h"
#include "service_on_array.h"
#include "simarray_bytes.h"
#include "stream_receive.h"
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
  // Waits until standard output holds at least `bytes` bytes.
  bool wait_out_bytes(size_t bytes, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.text.size() < bytes) {
      err.drain();
      if (std::chrono::steady_clock::now() > deadline || !out.pump(50)) return out.text.size() >= bytes;
    }
    return true;
  }
  // The exit status, or -1 when the client has not ended within timeout_ms.
  int wait_exit(int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped) {
      if (mic_test::reap_if_ended(pid, exit_status)) {
        reaped = true;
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

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// A whole 12-channel 16 kHz WAV file of `frames` frames with the format tag `tag`, whose samples
// follow the array's formula without a gap; *first gets the first frame number.
void expect_wav_of_array(const std::string &path, size_t frames, uint16_t tag = WAVE_FORMAT_PCM,
                         uint32_t *first = nullptr) {
  std::string file = read_file(path);
  WavHeader h;
  ASSERT_TRUE(parse_wav(file, h));
  EXPECT_EQ(h.riff_id, "RIFF");
  EXPECT_EQ(h.riff_size, file.size() - 8);
  EXPECT_EQ(h.format_tag, tag);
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

// Output of a shell command line (standard error with it), and its exit status.
int run_shell(const std::string &command, std::string *output) {
  TempDir dir;
  int status = system(("( " + command + " ) > " + dir.file("output") + " 2>&1").c_str());
  *output = read_file(dir.file("output"));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The service's listener is up (its last start-up line).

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
// (Python's wave module reads no RF64.)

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
  std::string head(128, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  WavHeader h;
  ASSERT_TRUE(parse_wav(head, h));
  EXPECT_EQ(h.riff_id, "RF64");
  EXPECT_EQ(h.riff_size, 0xFFFFFFFFu);
  EXPECT_EQ(h.data_size, 0xFFFFFFFFu) << "the lengths are in the ds64 chunk";
  EXPECT_EQ(h.format_tag, WAVE_FORMAT_PCM);
  // The ds64 chunk stands where the file's JUNK chunk held its room.
  EXPECT_EQ(head.substr(12, 4), "ds64");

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

// The header's sizes at the RIFF limit, without writing 4 GiB: the writer's own header for a
// given data length. RF64 is chosen by the RIFF size (the header's bytes beyond 8 plus the data),
// which passes 32 bits 72 bytes (96 with the extensible header) before the data size does; ds64
// holds the RIFF size, the data size and the count of frames.
TEST(OutputWav, HeaderTurnsRf64WhereTheRiffSizePassesThirtyTwoBits) {
  struct Case {
    OUTPUT_KIND_T kind;
    uint32_t channels;
    uint64_t frames;
    bool rf64;
  };
  const Case cases[] = {
      {OUTPUT_WAV, 12, 178956967, false},  // RIFF size 4294967280
      {OUTPUT_WAV, 12, 178956968, true},   // RIFF size 4294967304; data 4294967232 still fits
      {OUTPUT_WAV, 12, 178956970, true},   // data 4294967280 still fits
      {OUTPUT_WAV, 12, 178956971, true},   // data 4294967304 does not
      {OUTPUT_WAVEX, 12, 178956966, false},
      {OUTPUT_WAVEX, 12, 178956967, true},
      {OUTPUT_WAV, 2, 1073741805, false},  // a file of two channels: 4 bytes a frame
      {OUTPUT_WAV, 2, 1073741806, true},
  };
  auto le64 = [](const std::vector<uint8_t> &b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
    const uint64_t data = c.frames * c.channels * 2;
    std::vector<uint8_t> bytes = output_wav_header(c.kind, c.channels, 16000, data, true);
    std::string head(bytes.begin(), bytes.end());
    WavHeader h;
    ASSERT_TRUE(parse_wav(head, h));
    EXPECT_EQ(h.data_offset, head.size());
    const uint64_t riff_size = head.size() - 8 + data;
    EXPECT_EQ(h.channels, c.channels);
    EXPECT_EQ(h.block_align, c.channels * 2);
    if (!c.rf64) {
      EXPECT_EQ(h.riff_id, "RIFF");
      EXPECT_EQ(h.riff_size, riff_size);
      EXPECT_EQ(h.data_size, data);
      EXPECT_EQ(head.substr(12, 4), "JUNK");
      continue;
    }
    EXPECT_EQ(h.riff_id, "RF64");
    EXPECT_EQ(h.riff_size, 0xFFFFFFFFu);
    EXPECT_EQ(h.data_size, 0xFFFFFFFFu);
    ASSERT_EQ(head.substr(12, 4), "ds64");
    EXPECT_EQ(le32(head, 16), 28u);
    EXPECT_EQ(le64(bytes, 20), riff_size);
    EXPECT_EQ(le64(bytes, 28), data);
    EXPECT_EQ(le64(bytes, 36), c.frames) << "ds64 counts frames";
  }
}

// Numbered files: the number goes before the extension of the last name.
TEST(OutputWav, NumberedFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"out.wav", "out-07.wav"},   {"/a.b/take", "/a.b/take-07"}, {"dir/.wav", "dir/.wav-07"},
      {"x.tar.raw", "x.tar-07.raw"}, {"plain", "plain-07"},
  };
  for (const auto &[path, numbered] : cases) EXPECT_EQ(output_file_name(path, 7), numbered);
  EXPECT_EQ(output_file_name("out.wav", 100), "out-100.wav");
}

// ---------------------------------------------------------------------------------------------
// mic_client against the service.

// mic_client against the service on the normal simulated array, listening already.
class MicClientWithService : public mic_test::ServiceOnArray {
 protected:
  void SetUp() override {
    ServiceOnArray::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(start());
  }
  TempDir dir;
};

TEST_F(MicClientWithService, TwoSecondWavHasTheHeaderLengthAndSamplesOfTheArray) {
  std::string wav = dir.file("two.wav");
  Client client({"--seconds", "2", "--wav", wav});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  uint32_t first = 1;
  expect_wav_of_array(wav, 32000, WAVE_FORMAT_PCM, &first);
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
// sample for sample: Debian's Python and its wave module (which takes only the plain PCM tag),
// soxi, and libsndfile through soundfile.
TEST_F(MicClientWithService, WavOpensInPythonWaveSoxAndSoundfile) {
  struct Case {
    std::vector<std::string> args;
    uint16_t tag;
    std::string wave_module;
    std::string soundfile_format;
  };
  const Case cases[] = {
      {{}, WAVE_FORMAT_PCM, "12 2 16000 32000 768000\n", "WAV"},
      {{"--wavex"}, WAVE_FORMAT_EXTENSIBLE, "wave.Error: unknown format: 65534\n", "WAVEX"},
  };
  std::ofstream(dir.file("check_wave.py")) << "import sys, wave\n"
                                               "try:\n"
                                               "    w = wave.open(sys.argv[1])\n"
                                               "except wave.Error as e:\n"
                                               "    print('wave.Error:', e)\n"
                                               "    sys.exit(1)\n"
                                               "print(w.getnchannels(), w.getsampwidth(), w.getframerate(),\n"
                                               "      w.getnframes(), len(w.readframes(w.getnframes())))\n";
  std::ofstream(dir.file("check_soundfile.py"))
      << "import sys, numpy, soundfile as sf\n"
         "i = sf.info(sys.argv[1])\n"
         "d, rate = sf.read(sys.argv[1], dtype='int16')\n"
         "w = d.view(numpy.uint16).astype(numpy.int64)\n"
         "n = (w[:, 0] & 0xFFF) | ((w[:, 1] & 0xFFF) << 12) | ((w[:, 2] & 0xFF) << 24)\n"
         "ok = all(((c << 12) | ((n >> (12 * (c % 3))) & 0xFFF) == w[:, c]).all()\n"
         "         for c in range(12)) and (numpy.diff(n) == 1).all()\n"
         "print(i.format, i.subtype, i.channels, rate, len(d), ok)\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.soundfile_format);
    std::string wav = dir.file("two.wav");
    std::vector<std::string> args = {"--seconds", "2", "--wav", wav, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Client client(args);
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    expect_wav_of_array(wav, 32000, c.tag);

    std::string out;
    EXPECT_EQ(run_shell("/usr/bin/python3 " + dir.file("check_wave.py") + " " + wav, &out),
              c.tag == WAVE_FORMAT_PCM ? 0 : 1);
    EXPECT_EQ(out, c.wave_module);
    ASSERT_EQ(run_shell("soxi " + wav, &out), 0) << out;
    EXPECT_NE(out.find("Channels       : 12"), std::string::npos) << out;
    EXPECT_NE(out.find("Sample Rate    : 16000"), std::string::npos) << out;
    EXPECT_NE(out.find("= 32000 samples"), std::string::npos) << out;
    ASSERT_EQ(run_shell("/usr/bin/python3 " + dir.file("check_soundfile.py") + " " + wav, &out), 0) << out;
    EXPECT_EQ(out, c.soundfile_format + " PCM_16 12 16000 32000 True\n");
  }
}

// --wav - into a pipe: a header that is never rewritten, so its lengths are those of the
// recording asked for, or the maximum when it lasts until stopped; sox and ffmpeg read it from
// the pipe, and get the samples that --wav FILE gets.
TEST_F(MicClientWithService, WavIntoAPipeCarriesAStreamingHeader) {
  // The same seconds into a file and into a pipe, read back by sox and by ffmpeg: each holds one
  // second of the array's frames in order.
  std::string out;
  const std::string client = std::string(MIC_CLIENT_BINARY) + " -q -d 1 --wav ";
  ASSERT_EQ(run_shell(client + dir.file("file.wav"), &out), 0) << out;
  ASSERT_EQ(run_shell(client + "- | sox -t wav - " + dir.file("sox.wav"), &out), 0) << out;
  EXPECT_EQ(out, "") << "sox has no complaint";
  ASSERT_EQ(run_shell(client + "- | ffmpeg -nostdin -v error -i - -c copy " + dir.file("ffmpeg.wav"), &out), 0) << out;
  EXPECT_EQ(out, "") << "ffmpeg has no complaint";
  WavHeader piped;
  for (const char *name : {"file.wav", "sox.wav", "ffmpeg.wav"}) {
    SCOPED_TRACE(name);
    std::string copy = read_file(dir.file(name));
    ASSERT_TRUE(parse_wav(copy, piped));
    EXPECT_EQ(piped.channels, 12);
    EXPECT_EQ(piped.rate, 16000u);
    EXPECT_EQ(piped.data_size, 16000 * FRAME_BYTES);
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(mic_test::decode_frames(copy.substr(piped.data_offset, piped.data_size), numbers));
    ASSERT_EQ(numbers.size(), 16000u);
    EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
  }

  // The header as it enters the pipe: plain PCM, and the lengths.
  struct Case {
    std::vector<std::string> args;
    uint64_t riff_size;
    uint64_t data_size;
  };
  const Case cases[] = {
      {{"-d", "0.5"}, 36 + 8000 * FRAME_BYTES, 8000 * FRAME_BYTES},
      {{}, 0xFFFFFFFF, 0xFFFFFFFF},  // until stopped
      {{"--wavex", "-d", "0.5"}, 60 + 8000 * FRAME_BYTES, 8000 * FRAME_BYTES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-q", "--wav", "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Client client(args);
    if (c.args.empty()) {
      ASSERT_TRUE(client.wait_out_bytes(100 * FRAME_BYTES)) << describe(client);
      kill(client.pid, SIGINT);
    }
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    ASSERT_TRUE(parse_wav(client.out.text, piped));
    EXPECT_EQ(piped.riff_id, "RIFF");
    EXPECT_EQ(piped.format_tag, c.args.empty() || c.args[0] != "--wavex" ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(piped.riff_size, c.riff_size);
    EXPECT_EQ(piped.data_size, c.data_size);
    EXPECT_EQ(piped.data_offset, c.args.empty() || c.args[0] != "--wavex" ? 44u : 68u) << "no room for a ds64 chunk";
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(mic_test::decode_frames(client.out.text.substr(piped.data_offset), numbers));
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
  }
}

// The pipe's header gives the length of the channels kept: two channels of 0.5 s are 32,000 bytes.
TEST_F(MicClientWithService, WavIntoAPipeWithChannelsGivesTheLengthOfThoseChannels) {
  Client client({"-q", "--channels", "0,1", "-d", "0.5", "--wav", "-"});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  WavHeader piped;
  ASSERT_TRUE(parse_wav(client.out.text, piped));
  EXPECT_EQ(piped.channels, 2);
  EXPECT_EQ(piped.data_size, 32000u);
  EXPECT_EQ(piped.riff_size, 36u + 32000u);
  EXPECT_EQ(client.out.text.size(), piped.data_offset + 32000u);
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::decode_frames(client.out.text.substr(piped.data_offset), numbers, 2));
  ASSERT_EQ(numbers.size(), 8000u);
  EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
}

// Standard output opened for appending (`--wav - >> file`): a rewrite of the header would land
// at the end, so the file holds one header, then the data.
TEST_F(MicClientWithService, WavOntoStandardOutputOpenedForAppendingHoldsOneHeader) {
  std::string out;
  const std::string wav = dir.file("appended.wav");
  ASSERT_EQ(run_shell(std::string(MIC_CLIENT_BINARY) + " -q -d 0.5 --wav - >> " + wav, &out), 0) << out;
  std::string file = read_file(wav);
  WavHeader h;
  ASSERT_TRUE(parse_wav(file, h));
  EXPECT_EQ(h.data_size, 8000 * FRAME_BYTES);
  EXPECT_EQ(file.size(), h.data_offset + 8000 * FRAME_BYTES) << "nothing after the data";
  EXPECT_EQ(file.find("RIFF", 4), std::string::npos) << "a second header";
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::decode_frames(file.substr(h.data_offset, 8000 * FRAME_BYTES), numbers));
  ASSERT_EQ(numbers.size(), 8000u);
  EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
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
    args.insert(args.end(), {"--seconds", "0.2"});
    Client client(args);
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    std::string said = c.args[0].substr(2) + " " + c.args[1];
    if (c.args[0] == "--download-path") said = "download path " + c.args[1];
    EXPECT_EQ(mic_test::count_of(client.err.text, "sent: " + said + "\n"), 1) << describe(client);
    EXPECT_TRUE(client.err.text.starts_with("nothing is saved (levels only): --wav FILE or --raw FILE keeps the audio\n"))
        << describe(client);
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

// --seconds 0: the frames reach the parser, the client waits for the service to take them and
// close, and records nothing.
TEST_F(MicClientWithService, SecondsZeroSendsTheCommandsOnly) {
  std::string wav = dir.file("none.wav");
  Client client({"--model", "face", "--request", "version", "--seconds", "0", "--wav", wav});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  EXPECT_EQ(client.err.text, "--seconds 0 records nothing: " + wav + " is not written\nsent: model face\n"
                             "sent: request version\n");
  EXPECT_FALSE(std::filesystem::exists(wav));
  ASSERT_TRUE(wait_client_tasks_ended(*service, 1)) << service->out();
  std::string log = service->out();
  EXPECT_EQ(mic_test::count_of(log, "recv data: "), 2) << log;
  size_t face = log.find("[PRO_MSG_MANAGE]cur ai model is face\r\n");
  size_t version = log.find("[PRO_MSG_MANAGE]cur receive version request\r\n");
  ASSERT_NE(version, std::string::npos) << log;
  EXPECT_LT(face, version);
}

// --quiet: not a word on standard error when all goes well (no "sent:", no meter, no summary).
TEST_F(MicClientWithService, QuietPrintsNothingButErrors) {
  std::string raw = dir.file("q.raw");
  Client client({"-q", "-d", "0.5", "--raw", raw, "--model", "face"});
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  EXPECT_EQ(client.err.text, "");
  EXPECT_EQ(read_file(raw).size(), 8000 * FRAME_BYTES);
}

// A service that serves ten clients keeps the eleventh connection waiting without a byte; the
// client says so once, and records as soon as a slot is free.
TEST_F(MicClientWithService, WaitsForAFreeSlotAndSaysSoOnce) {
  std::vector<int> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(mic_test::connect_loopback(30000));
    ASSERT_GE(ten.back(), 0);
  }
  ASSERT_TRUE(service->wait_out("cur connect client PORT", 10000, 10)) << service->out();
  std::string raw = dir.file("waited.raw");
  Client client({"-d", "1.5", "--raw", raw});
  const std::string waiting = "connected, no audio yet: the service may be serving ten clients already\n";
  ASSERT_TRUE(client.wait_err(waiting)) << describe(client);
  // Two more ticks of the client's clock pass without audio.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  close(ten.back());
  ten.pop_back();
  EXPECT_EQ(client.wait_exit(), 0) << describe(client);
  EXPECT_EQ(mic_test::count_of(client.err.text, waiting), 1) << describe(client);
  EXPECT_EQ(read_file(raw).size(), 24000 * FRAME_BYTES);
  // The clock starts with the audio: the one progress line of 1.5 s of audio shows its first
  // second (give or take a busy machine), not the three seconds of waiting before it.
  size_t line = client.err.text.find("\n00:00:");
  ASSERT_NE(line, std::string::npos) << describe(client);
  double elapsed = std::stod(client.err.text.substr(line + 7, 4));
  EXPECT_GE(elapsed, 0.9) << describe(client);
  EXPECT_LT(elapsed, 1.5) << describe(client);
  for (int fd : ten) close(fd);
}

// The README's recipes for standard tools on the PC record the service's stream as they stand.
TEST_F(MicClientWithService, StandardToolRecipesRecordTheStream) {
  const std::string wav = dir.file("out.wav");
  struct Recipe {
    std::string command;
    uint16_t tag;  // what the tool writes for 12 channels
  };
  const Recipe recipes[] = {
      {"ffmpeg -nostdin -v error -f s16le -ar 16000 -ac 12 -i tcp://127.0.0.1:30000 -t 1 " + wav, WAVE_FORMAT_PCM},
      // socat reports the broken pipe once sox has its second.
      {"socat -u TCP:127.0.0.1:30000 - | sox -t raw -r 16000 -e signed -b 16 -c 12 - " + wav + " trim 0 1",
       WAVE_FORMAT_EXTENSIBLE},
  };
  for (const Recipe &recipe : recipes) {
    SCOPED_TRACE(recipe.command);
    std::string out;
    ASSERT_EQ(run_shell(recipe.command, &out), 0) << out;
    expect_wav_of_array(wav, 16000, recipe.tag);
  }
}

// The file is written in blocks, not once per period of the stream (250 a second): over 10 s a
// few hundred write calls at most, the progress lines and the header's rewrites among them.
TEST_F(MicClientWithService, WritesTheFileInBlocks) {
  std::string wav = dir.file("ten.wav");
  Client client({"--wav", wav});
  // The progress line of the tenth second.
  ASSERT_TRUE(client.wait_err("00:00:10.", 30000)) << describe(client);
  std::string io = read_file("/proc/" + std::to_string(client.pid) + "/io");
  kill(client.pid, SIGINT);
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);
  auto field = [&io](const std::string &name) {
    size_t at = io.find(name + ": ");
    return at == std::string::npos ? uint64_t{0} : std::stoull(io.substr(at + name.size() + 2));
  };
  EXPECT_GE(field("wchar"), 9 * 384000u) << io;
  EXPECT_LE(field("syscw"), 300u) << io;
  std::printf("over 10 s: %s", io.c_str());
  WavHeader h;
  ASSERT_TRUE(parse_wav(read_file(wav), h));
  EXPECT_GE(h.data_size, 9 * 384000u);
}

// --channels: the file holds the channels named, in that order, each sample the array's for
// its source channel; the meters still show all twelve.
TEST_F(MicClientWithService, ChannelsKeepsTheChannelsNamedInTheirOrder) {
  const std::vector<unsigned> source = {4, 0, 1, 11, 3};  // --channels 4,0-1,11,3
  struct Case {
    const char *option;
    std::string path;
  };
  for (const Case &c : {Case{"--wav", dir.file("five.wav")}, Case{"--raw", dir.file("five.raw")}}) {
    SCOPED_TRACE(c.option);
    Client client({"--seconds", "1", "--channels", "4,0-1,11,3", c.option, c.path});
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    EXPECT_NE(client.err.text.find("  ch 11 "), std::string::npos) << describe(client);
    EXPECT_NE(client.err.text.find("clipping channels: 8 "), std::string::npos) << "the meters see channel 8";
    std::string file = read_file(c.path);
    std::string samples = file;
    if (std::string(c.option) == "--wav") {
      WavHeader h;
      ASSERT_TRUE(parse_wav(file, h));
      EXPECT_EQ(h.riff_size, file.size() - 8);
      EXPECT_EQ(h.channels, 5);
      EXPECT_EQ(h.block_align, 10);
      EXPECT_EQ(h.byte_rate, 160000u);
      EXPECT_EQ(h.data_size, 16000u * 10);
      samples = file.substr(h.data_offset);
      std::string out;
      ASSERT_EQ(run_shell("soxi " + c.path, &out), 0) << out;
      EXPECT_NE(out.find("Channels       : 5"), std::string::npos) << out;
      EXPECT_NE(out.find("= 16000 samples"), std::string::npos) << out;
    }
    ASSERT_EQ(samples.size(), 16000u * 10);
    size_t wrong = 0;
    for (size_t f = 0; f < 16000; ++f) {
      auto word = [&](size_t i) { return static_cast<uint16_t>(le16(samples, (f * source.size() + i) * 2)); };
      // Bits 0-23 of the frame number are on source channels 0 and 1 (file channels 1 and 2).
      uint64_t n = (word(1) & 0xFFFu) | (static_cast<uint64_t>(word(2) & 0xFFFu) << 12);
      if (n != f) ++wrong;
      for (size_t i = 0; i < source.size(); ++i)
        if (word(i) != simarray_sample_word(n, source[i])) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "samples that are not the array's for their source channel, or frames out of order";
  }
}

// --max-file-time 1 over 3.5 s: four whole files of 1, 1, 1 and 0.5 s that every tool opens, and
// whose frames join without a gap or a repeat.
TEST_F(MicClientWithService, MaxFileTimeGoesOnIntoNumberedFiles) {
  for (const char *option : {"--wav", "--raw"}) {
    SCOPED_TRACE(option);
    const bool wav = std::string(option) == "--wav";
    std::string base = dir.file(wav ? "long.wav" : "long.raw");
    Client client({"-q", "--seconds", "3.5", "--max-file-time", "1", option, base});
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    EXPECT_FALSE(std::filesystem::exists(base));
    EXPECT_FALSE(std::filesystem::exists(output_file_name(base, 5)));
    const size_t frames[] = {16000, 16000, 16000, 8000};
    uint32_t next = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      std::string path = output_file_name(base, i + 1);
      SCOPED_TRACE(path);
      uint32_t first = 0;
      if (wav) {
        expect_wav_of_array(path, frames[i], WAVE_FORMAT_PCM, &first);
        std::string out;
        ASSERT_EQ(run_shell("soxi -s " + path, &out), 0) << out;
        EXPECT_EQ(out, std::to_string(frames[i]) + "\n");
        ASSERT_EQ(run_shell("ffmpeg -nostdin -v error -i " + path + " -f s16le -c:a pcm_s16le - | wc -c", &out), 0);
        EXPECT_EQ(out, std::to_string(frames[i] * FRAME_BYTES) + "\n");
      } else {
        std::vector<uint32_t> numbers;
        std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), frames[i] * FRAME_BYTES);
        ASSERT_TRUE(mic_test::decode_frames(bytes, numbers));
        ASSERT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
        first = numbers[0];
      }
      if (i == 0) next = first;
      EXPECT_EQ(first, next) << "the file does not go on where the last one ended";
      next = first + static_cast<uint32_t>(frames[i]);
    }
  }
}

// Each way of writing the service's address reaches it; an IPv4-mapped IPv6 address stands for
// the bracketed form, since the service listens on IPv4 only.
TEST_F(MicClientWithService, EachAddressFormReachesTheService) {
  const std::vector<std::string> cases[] = {
      {"127.0.0.1:30000"},
      {"tcp://127.0.0.1:30000"},
      {"tcp://127.0.0.1"},
      {"[::ffff:127.0.0.1]:30000"},
      {"tcp://[::ffff:127.0.0.1]:30000/"},
      {"localhost:30000", "--port", "30000"},
  };
  for (const std::vector<std::string> &address : cases) {
    SCOPED_TRACE(address[0]);
    std::string raw = dir.file("addressed.raw");
    std::vector<std::string> args = address;
    args.insert(args.end(), {"-q", "--seconds", "0.25", "--raw", raw});
    Client client(args);
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    EXPECT_EQ(read_file(raw).size(), 4000 * FRAME_BYTES);
  }
  // A port that nobody listens on, given in the address, is the one tried.
  Client refused({"127.0.0.1:30005", "-q", "--seconds", "1"});
  EXPECT_EQ(refused.wait_exit(), STATUS_NO_SERVICE);
  EXPECT_NE(refused.err.text.find("nothing listens at 127.0.0.1:30005"), std::string::npos) << describe(refused);
}

// The README's lossless recipes: 12 channels into Matroska as PCM, and eight channels into FLAC
// (which holds at most eight) by --channels or by sox's remix; decoded again, every sample is
// the array's.
TEST_F(MicClientWithService, LosslessRecipesKeepEverySample) {
  const std::string client = std::string(MIC_CLIENT_BINARY) + " -q -d 1";
  struct Recipe {
    std::string record;
    std::string file;
    unsigned channels;
  };
  const Recipe recipes[] = {
      {client + " --wav - | ffmpeg -nostdin -v error -i - -c:a pcm_s16le ", "out.mka", 12},
      {client + " --channels 0-7 --wav - | ffmpeg -nostdin -v error -i - ", "out.flac", 8},
      {client + " --wav - | sox -t wav - ", "sox.flac", 8},
  };
  for (const Recipe &r : recipes) {
    SCOPED_TRACE(r.record + r.file);
    std::string out, path = dir.file(r.file);
    std::string command = r.record + path + (r.file == "sox.flac" ? " remix 1 2 3 4 5 6 7 8" : "");
    ASSERT_EQ(run_shell(command, &out), 0) << out;
    EXPECT_EQ(out, "");
    ASSERT_EQ(run_shell("ffmpeg -nostdin -v error -y -i " + path + " -f s16le -c:a pcm_s16le " + dir.file("back.raw"), &out),
              0)
        << out;
    std::string samples = read_file(dir.file("back.raw"));
    ASSERT_EQ(samples.size(), 16000u * r.channels * 2);
    size_t wrong = 0;
    for (size_t f = 0; f < 16000; ++f) {
      auto word = [&](unsigned c) { return static_cast<uint16_t>(le16(samples, (f * r.channels + c) * 2)); };
      uint64_t n = simarray_frame_number(word(0), word(1), word(2));
      if (f > 0 && n != simarray_frame_number(static_cast<uint16_t>(le16(samples, ((f - 1) * r.channels) * 2)),
                                              static_cast<uint16_t>(le16(samples, ((f - 1) * r.channels + 1) * 2)),
                                              static_cast<uint16_t>(le16(samples, ((f - 1) * r.channels + 2) * 2))) + 1)
        ++wrong;
      for (unsigned c = 0; c < r.channels; ++c)
        if (word(c) != simarray_sample_word(n, c)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// A reader that goes away ends the client as it ends cat: by SIGPIPE, without a word.
// Also when the reader has gone before the last block is written, at the end.
TEST_F(MicClientWithService, ReaderThatGoesAwayEndsTheClientQuietly) {
  struct Case {
    std::string record;
    std::string reader;
    size_t read;
    // The client starts only once the reader has closed its end (it says so on the FIFO "$3").
    bool after_the_reader_is_gone;
  };
  const Case cases[] = {
      {"-d 20", "head -c 1000", 1000, false},
      // Every block, the last one too, meets a reader that has gone.
      {"-d 0.05 --model face --request data", R"(sh -c "exec 0<&-; echo >\"\$1\"; sleep 1" sh "$3")", 0, true},
  };
  ASSERT_EQ(mkfifo(dir.file("gone").c_str(), 0600), 0) << strerror(errno);
  for (const Case &c : cases) {
    for (const char *kind : {"--raw", "--wav"}) {
      SCOPED_TRACE(std::string(kind) + " " + c.record);
      std::string out;
      const std::string wait = c.after_the_reader_is_gone ? "read -r _ <\"$3\" && " : "";
      ASSERT_EQ(run_shell("bash -c '{ " + wait + "exec \"$0\" -q " + c.record + " " + kind + " - 2>\"$1\"; } | " + c.reader +
                              " >\"$2\"; echo \"${PIPESTATUS[0]}\"' " MIC_CLIENT_BINARY " " + dir.file("err") + " " +
                              dir.file("out") + " " + dir.file("gone"),
                          &out),
                0);
      EXPECT_EQ(out, std::to_string(128 + SIGPIPE) + "\n");
      EXPECT_EQ(read_file(dir.file("err")), "");
      EXPECT_EQ(read_file(dir.file("out")).size(), c.read);
    }
  }
}

// Ctrl-C or SIGTERM in the middle of a recording without an end: the file is whole and holds
// what arrived.
TEST_F(MicClientWithService, StopSignalMidRecordingLeavesAValidFile) {
  // SIGHUP: the terminal or the ssh session closed.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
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
  EXPECT_NE(client.err.text.find(" s of audio: either this client did not take the audio (paused, a slow link or "
                                 "disk) or the service lost its capture device (or was stopped); the service's log "
                                 "says which; the file keeps the "),
            std::string::npos)
      << describe(client);
  WavHeader h;
  ASSERT_TRUE(parse_wav(read_file(wav), h));
  EXPECT_GE(h.data_size, 8000 * FRAME_BYTES) << "the first progress line comes after a second";
  expect_wav_of_array(wav, h.data_size / FRAME_BYTES);
}

// A run that ends before any audio leaves no file behind.
TEST(MicClient, NothingListening) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  Client client({"--port", "30000", "--seconds", "1", "--wav", dir.file("none.wav")});
  EXPECT_EQ(client.wait_exit(), STATUS_NO_SERVICE);
  EXPECT_NE(client.err.text.find("mic_client: nothing listens at 127.0.0.1:30000 (Connection refused)"),
            std::string::npos)
      << describe(client);
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.wav")));
  // An output that cannot be created is told before connecting, with nothing touched.
  std::ofstream(dir.file("plain")) << "kept\n";
  for (const std::string &path : {dir.file("plain/x.wav"), dir.file("missing/x.wav"), dir.path}) {
    Client early({"--port", "30000", "--wav", path});
    EXPECT_EQ(early.wait_exit(), STATUS_OUTPUT) << describe(early);
    EXPECT_EQ(early.err.text.find("nothing listens"), std::string::npos) << describe(early);
    EXPECT_TRUE(early.err.text.starts_with("mic_client: cannot create " + path + ": ")) << describe(early);
  }
  EXPECT_EQ(read_file(dir.file("plain")), "kept\n");
  // The service listens on IPv4 only: at an IPv6 address the message says so.
  Client ipv6({"[::1]:30000", "--seconds", "1"});
  EXPECT_EQ(ipv6.wait_exit(), STATUS_NO_SERVICE);
  EXPECT_NE(ipv6.err.text.find("mic_client: nothing listens at [::1]:30000 ("), std::string::npos) << describe(ipv6);
  EXPECT_TRUE(ipv6.err.text.ends_with("); is the service running? (the service listens on IPv4 only)\n"))
      << describe(ipv6);
  EXPECT_EQ(client.err.text.find("IPv4 only"), std::string::npos) << describe(client);
}

// Without a capture device the client task ends before the first period.
TEST(MicClient, ServiceClosesBeforeAnyAudio) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array("nodevice"));
  ASSERT_TRUE(service.wait_ready());
  TempDir dir;
  for (const char *kind : {"--wav", "--raw"}) {
    SCOPED_TRACE(kind);
    Client client({"--seconds", "2", kind, dir.file("none"), "--model", "car"});
    EXPECT_EQ(client.wait_exit(), STATUS_CLOSED_BEFORE_AUDIO) << describe(client);
    // Closed, or reset when the client task ended before it read the command frame.
    EXPECT_TRUE(client.err.text.find("\nmic_client: the service closed the connection before") != std::string::npos ||
                client.err.text.find("\nmic_client: the service dropped (Connection reset by peer) before") !=
                    std::string::npos)
        << describe(client);
    EXPECT_TRUE(client.err.text.ends_with(" before any audio arrived: it could not open its capture device (missing, "
                                          "or held by another program) or its client task failed; the service's log "
                                          "says which\n"))
        << describe(client);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none")));
  }
}

// Options the client refuses before it connects: the status, and the message's first line whole.
TEST_F(MicClientWithService, BadOptionsAreRefusedBeforeConnecting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::string range = "mic_client: --seconds takes 0 (commands only) or more, up to 10000000, not ";
  const Case cases[] = {
      {{"--seconds"}, 1, "mic_client: option '--seconds' requires an argument\n"},
      {{"-d"}, 1, "mic_client: option requires an argument -- 'd'\n"},
      {{"--wav"}, 1, "mic_client: option '--wav' requires an argument\n"},
      {{"--seconds", "1e9"}, 1, range + "\"1e9\"\n"},
      {{"-d", "-1"}, 1, range + "\"-1\"\n"},
      {{"--seconds", "-0.00001"}, 1, range + "\"-0.00001\"\n"},
      {{"--seconds", "2s"}, 1, range + "\"2s\"\n"},
      {{"--seconds", "nan"}, 1, range + "\"nan\"\n"},
      {{"--wav", dir.file("a.wav"), "--wav", dir.file("b.wav")}, 1, "mic_client: --wav given twice (one output per run)\n"},
      {{"--raw", dir.file("a.raw"), "--wav", dir.file("b.wav")}, 1,
       "mic_client: --wav and --raw given (one output per run)\n"},
      {{"--wavex", "--raw", dir.file("a.raw")}, 1, "mic_client: --wavex goes with --wav FILE\n"},
      {{"--port", "65536"}, 1, "mic_client: --port takes 1 to 65535, not \"65536\"\n"},
      {{"--bogus"}, 1, "mic_client: unrecognized option '--bogus'\n"},
      {{"-x"}, 1, "mic_client: invalid option -- 'x'\n"},
      {{"--r", "x"}, 1, "mic_client: option '--r' is ambiguous; possibilities: '--raw' '--request'\n"},
      {{"--quiet=yes"}, 1, "mic_client: option '--quiet' doesn't allow an argument\n"},
      {{"host1", "host2"}, 1, "mic_client: unexpected argument \"host2\"\n"},
      {{"--request", "everything"}, 1, "mic_client: --request takes data or version, not \"everything\"\n"},
      {{"--model", "bar"}, STATUS_UNKNOWN_MODEL,
       "mic_client: unknown model \"bar\"; the models are: face, traffic, qr, recognition, classify, gesture, car, "
       "toy\n"},
      {{"--model", "Face"}, STATUS_UNKNOWN_MODEL, "mic_client: unknown model \"Face\"; the models are: "},
      {{"--download-path", std::string(128, 'q')}, STATUS_PATH_TOO_LONG,
       "mic_client: the download path has 128 bytes; the service takes at most 127 (nothing was sent)\n"},
      {{"--download-path", "/a\r\n[MID_SOCKET_TASK]4242 pid task exit exit code : 0"}, STATUS_PATH_TOO_LONG,
       "mic_client: the download path holds a control character (byte 0x0d at 2) (nothing was sent)\n"},
      {{"--download-path", "x\x1b[2J"}, STATUS_PATH_TOO_LONG,
       "mic_client: the download path holds a control character (byte 0x1b at 1) (nothing was sent)\n"},
      {{"--download-path", "x\x7f"}, STATUS_PATH_TOO_LONG,
       "mic_client: the download path holds a control character (byte 0x7f at 1) (nothing was sent)\n"},
      // Addresses: a port given twice must agree, and each part must be whole.
      {{"127.0.0.1:30001", "--port", "30000"}, 1, "mic_client: the address says port 30001, --port 30000: give one of them\n"},
      {{"--port", "30000", "tcp://127.0.0.1:31000"}, 1,
       "mic_client: the address says port 31000, --port 30000: give one of them\n"},
      {{"127.0.0.1:"}, 1, "mic_client: the port in \"127.0.0.1:\" is not 1 to 65535\n"},
      {{"board:0"}, 1, "mic_client: the port in \"board:0\" is not 1 to 65535\n"},
      {{"[::1]:http"}, 1, "mic_client: the port in \"[::1]:http\" is not 1 to 65535\n"},
      {{"[::1"}, 1, "mic_client: \"[::1\" opens a [ for an IPv6 address but does not close it\n"},
      {{"[::1]30000"}, 1, "mic_client: \"[::1]30000\": after ] comes :PORT or nothing\n"},
      {{"tcp://"}, 1, "mic_client: \"tcp://\" names no host\n"},
      {{":30000"}, 1, "mic_client: \":30000\" names no host\n"},
      {{"tcp://board:30000/stream"}, 1,
       "mic_client: \"tcp://board:30000/stream\" is no HOST, HOST:PORT, [IPv6]:PORT or tcp://HOST:PORT\n"},
      // Channel lists.
      {{"--channels", "12", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --channels 12: \"12\" is no channel 0-11 nor a rising range of them (0-3)\n"},
      {{"--channels", "0-12", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --channels 0-12: \"0-12\" is no channel 0-11 nor a rising range of them (0-3)\n"},
      {{"--channels", "3-1", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --channels 3-1: \"3-1\" is no channel 0-11 nor a rising range of them (0-3)\n"},
      {{"--channels", "-1", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --channels -1: \"-1\" is no channel 0-11 nor a rising range of them (0-3)\n"},
      {{"--channels", "", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --channels : an empty item; the list is indexes 0-11 such as 0,1 or 0-3,8\n"},
      {{"--channels", "0,,1", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --channels 0,,1: an empty item; the list is indexes 0-11 such as 0,1 or 0-3,8\n"},
      {{"--channels", "0-3,2", "--wav", dir.file("a.wav")}, 1, "mic_client: --channels 0-3,2: channel 2 is named twice\n"},
      {{"--channels", "1,1", "--raw", dir.file("a.raw")}, 1, "mic_client: --channels 1,1: channel 1 is named twice\n"},
      {{"--channels", "0,1"}, 1,
       "mic_client: --channels chooses the channels of the file: it goes with --wav FILE or --raw FILE\n"},
      // Numbered files need a file name.
      {{"--max-file-time", "1", "--wav", "-"}, 1,
       "mic_client: --max-file-time cuts the recording into numbered files: it goes with --wav FILE or --raw FILE, "
       "not standard output\n"},
      {{"--max-file-time", "1", "--raw", "-"}, 1, "mic_client: --max-file-time cuts the recording into numbered files"},
      {{"--max-file-time", "1"}, 1, "mic_client: --max-file-time cuts the recording into numbered files"},
      {{"--max-file-time", "0", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --max-file-time takes 0.0000625 (one frame) to 10000000 seconds, not \"0\"\n"},
      {{"--max-file-time", "1h", "--wav", dir.file("a.wav")}, 1,
       "mic_client: --max-file-time takes 0.0000625 (one frame) to 10000000 seconds, not \"1h\"\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1].substr(0, 10) : ""));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--model", "face"});  // a frame that is never sent
    Client client(args);
    EXPECT_EQ(client.wait_exit(), c.status);
    EXPECT_TRUE(client.err.text.starts_with(c.message)) << describe(client);
    if (c.status == 1) {
      EXPECT_TRUE(client.err.text.ends_with("\n(mic_client --help lists the options)\n"));
    }
    EXPECT_EQ(client.out.text, "");
  }
  EXPECT_EQ(service->out().find("cur connect client"), std::string::npos) << service->out();
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.wav")) || std::filesystem::exists(dir.file("a.raw")));
}

// What the options table accepts, as the run it asks for.
TEST(MicClientOptions, AcceptedValues) {
  struct Case {
    std::vector<std::string> args;
    int64_t frames;
    OUTPUT_KIND_T kind;
    std::string host;
    std::string port;
    bool quiet;
    std::vector<uint32_t> channels = {};
    uint64_t frames_per_file = 0;
  };
  const Case cases[] = {
      {{}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "127.0.0.1", "30000", false},
      {{"board", "--seconds", "1.5", "--wav", "x.wav"}, 24000, OUTPUT_WAV, "board", "30000", false},
      {{"-d", "0", "-q", "--port", "31000"}, 0, OUTPUT_NONE, "127.0.0.1", "31000", true},
      // A fraction rounds to whole frames, and a positive one to one frame at least.
      {{"-d", "0.00004", "--raw", "-"}, 1, OUTPUT_RAW, "127.0.0.1", "30000", false},
      {{"-d", "0.00001"}, 1, OUTPUT_NONE, "127.0.0.1", "30000", false},
      {{"-d", "1e-300"}, 1, OUTPUT_NONE, "127.0.0.1", "30000", false},
      {{"-d", "0.0000937"}, 1, OUTPUT_NONE, "127.0.0.1", "30000", false},
      {{"-d", "0.0000938"}, 2, OUTPUT_NONE, "127.0.0.1", "30000", false},
      {{"--sec", "0.0000625", "10.0.0.7"}, 1, OUTPUT_NONE, "10.0.0.7", "30000", false},
      {{"--seconds", "1e7", "-d", "2"}, 32000, OUTPUT_NONE, "127.0.0.1", "30000", false},  // the last one counts
      {{"--seconds=10000000"}, 160000000000, OUTPUT_NONE, "127.0.0.1", "30000", false},
      // Addresses as people write them; --port may repeat the address's port.
      {{"board:31000"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "board", "31000", false},
      {{"tcp://10.0.0.7:31001"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "10.0.0.7", "31001", false},
      {{"tcp://board/"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "board", "30000", false},
      {{"[fe80::1%eth0]:31002"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "fe80::1%eth0", "31002", false},
      {{"tcp://[::1]:31003"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "::1", "31003", false},
      {{"[::1]"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "::1", "30000", false},
      {{"::1", "--port", "31004"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "::1", "31004", false},
      {{"board:31005", "--port", "31005"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_NONE, "board", "31005", false},
      // Channel lists in the order given, and the frames of each numbered file.
      {{"--channels", "0,1", "--wav", "x.wav"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_WAV, "127.0.0.1", "30000", false,
       {0, 1}},
      {{"--channels=11,0-3,8", "--raw", "x"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_RAW, "127.0.0.1", "30000", false,
       {11, 0, 1, 2, 3, 8}},
      {{"--channels", "0-11", "--wav", "x.wav", "--max-file-time", "1.5"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_WAV,
       "127.0.0.1", "30000", false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 24000},
      {{"--max-file-time", "600", "--raw", "x"}, CLIENT_FRAMES_UNTIL_STOPPED, OUTPUT_RAW, "127.0.0.1", "30000", false,
       {}, 9600000},
  };
  for (const Case &c : cases) {
    std::vector<std::string> words = {"/some/path/mic_client"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    client_options_t options;
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(client_options_parse(static_cast<int>(words.size()), argv.data(), &options), CLIENT_OPTIONS_RUN);
    EXPECT_EQ(options.frames, c.frames);
    EXPECT_EQ(options.kind, c.kind);
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.layout.channels, c.channels);
    EXPECT_EQ(options.layout.frames_per_file, c.frames_per_file);
  }
}

TEST(MicClientOptions, HelpFitsEightyColumnsAndVersion) {
  for (const char *help : {"--help", "-h"}) {
    Client client({help});
    ASSERT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.err.text, "");
    EXPECT_TRUE(client.out.text.starts_with("usage: mic_client [ADDRESS] [options]\n")) << client.out.text;
    std::istringstream lines(client.out.text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    for (const char *listed : {"-d, --seconds N", "-q, --quiet", "-h, --help", "--version", "  0  recorded",
                               "  3  no audio arrived: the service closed the connection first, or a stop\n",
                               "  8  the stream ended inside a frame"})
      EXPECT_NE(client.out.text.find(listed), std::string::npos) << listed;
  }
  Client version({"--version"});
  ASSERT_EQ(version.wait_exit(), 0);
  EXPECT_EQ(version.out.text, std::string("mic_client ") + MIC_PROJECT_VERSION + "\n");
}

TEST_F(MicClientWithService, OutputThatCannotBeWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_path;
    std::string message;
  };
  const Case cases[] = {
      {{"--wav", dir.file("missing/dir/out.wav")}, "",
       "mic_client: cannot create " + dir.file("missing/dir/out.wav") + ": No such file or directory\n"},
      {{"--raw", dir.path}, "", "mic_client: cannot create " + dir.path + ": Is a directory\n"},
      {{"--wav", "/dev/full"}, "", "cannot write /dev/full: No space left on device"},
      // The disk fills up during the recording.
      {{"--raw", "/dev/full"}, "", "cannot write /dev/full: No space left on device"},
      {{"--raw", "-"}, "/dev/full", "cannot write standard output: No space left on device"},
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

// A stand-in server: sends `bytes` of the array's frames on the first connection to port 30000,
// in pieces of the sizes in `pieces` in turn (at once when there are none), then closes it.
struct OneShotServer {
  explicit OneShotServer(size_t bytes, std::vector<size_t> pieces = {}) {
    listen_fd = mic_test::listen_loopback(30000, 1);
    if (listen_fd < 0) return;
    data = mic_test::simarray_bytes(0, bytes / FRAME_BYTES + 1, 12, SND_PCM_FORMAT_S16_LE);
    data.resize(bytes);
    if (pieces.empty()) pieces.push_back(bytes);
    server = std::thread([this, pieces] {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (size_t at = 0, i = 0; at < data.size(); ++i) {
        size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        if (send(fd, data.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        at += n;
        // A pause, so that the client's reads mostly end where a piece ends.
        if (pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
  }
  ~OneShotServer() {
    shutdown(listen_fd, SHUT_RDWR);
    if (server.joinable()) server.join();
    close(listen_fd);
  }
  int listen_fd = -1;
  std::string data;  // what it sends
  std::thread server;
};

// Over a real network a segment of 1448 bytes splits frames all the time: the part of a frame
// that one read brings waits for the rest, so the file is the stream byte for byte.
TEST(MicClient, FramesThatReadsSplitArriveWhole) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  for (const char *kind : {"--raw", "--wav"}) {
    SCOPED_TRACE(kind);
    OneShotServer server(16000 * FRAME_BYTES, {1000, 1448});
    std::string path = dir.file("split");
    Client client({kind, path, "--seconds", "1", "-q"});
    ASSERT_EQ(client.wait_exit(), 0) << describe(client);
    std::string file = read_file(path);
    if (std::string(kind) == "--wav") {
      WavHeader h;
      ASSERT_TRUE(parse_wav(file, h));
      EXPECT_EQ(h.riff_size, file.size() - 8);
      EXPECT_EQ(h.data_size, server.data.size());
      file = file.substr(h.data_offset);
    }
    EXPECT_TRUE(mic_test::same_bytes(file, server.data));
  }
}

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


// A file system of `size` (a tmpfs, "1m") mounted on a new directory in this test process's own
// mount namespace, so the host never sees it; unmounted when the object goes.
struct SmallDisk {
  SmallDisk(const std::string &dir, const std::string &size) : path(dir) {
    if (unshare(CLONE_NEWNS) != 0) {
      why = std::string("no mount namespace: ") + strerror(errno);
      return;
    }
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    std::filesystem::create_directory(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      why = std::string("cannot mount a tmpfs: ") + strerror(errno);
    else
      mounted = true;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  std::string why;
  bool mounted = false;
};

// The frames that Python's wave module and soxi read in a WAV file; -1 when they fail.
long long frames_by_python_wave(const std::string &path) {
  std::string out;
  if (run_shell("python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' '" + path + "'", &out) != 0)
    return -1;
  return std::atoll(out.c_str());
}
long long frames_by_soxi(const std::string &path) {
  std::string out;
  if (run_shell("soxi -s '" + path + "'", &out) != 0) return -1;
  return std::atoll(out.c_str());
}

// The number in the client's "N frames in ..." line, or -1.
long long frames_reported(const std::string &err) {
  size_t at = err.rfind(" frames in ");
  if (at == std::string::npos) return -1;
  size_t start = err.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return std::atoll(err.substr(start + strlen("mic_client: "), at - start).c_str());
}

// The disk fills up during the recording: each file is cut back to its last whole frame, its
// header says exactly that many (for the client's reader, Python's wave and soxi), and the
// count printed is what the files hold.
TEST_F(MicClientWithService, FullDiskLeavesEveryFileWhole) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  SmallDisk disk(dir.file("disk"), "1m");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  const std::string d = disk.path + "/";
  const Case cases[] = {
      {{"--wav", d + "x.wav"}, {"x.wav"}},
      {{"--raw", d + "x.raw"}, {"x.raw"}},
      {{"--raw", d + "x.raw", "--channels", "3,1,0,2,4,5"}, {"x.raw"}},
      // 1 s is 384044 bytes a file: the third one meets the end of the disk.
      {{"--wav", d + "n.wav", "--max-file-time", "1"}, {"n-01.wav", "n-02.wav", "n-03.wav"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    for (const auto &entry : std::filesystem::directory_iterator(disk.path)) std::filesystem::remove(entry.path());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--seconds", "10"});
    Client client(args);
    ASSERT_EQ(client.wait_exit(), STATUS_OUTPUT) << describe(client);
    EXPECT_NE(client.err.text.find("No space left on device"), std::string::npos) << describe(client);
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(disk.path)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.files);
    long long total = 0;
    for (const std::string &name : found) {
      SCOPED_TRACE(name);
      std::string path = d + name;
      std::string file = read_file(path);
      if (c.args[0] == "--raw") {
        size_t frame = c.args.size() > 2 ? 2 * 6 : FRAME_BYTES;
        EXPECT_EQ(file.size() % frame, 0u) << file.size() << " bytes";
        total += static_cast<long long>(file.size() / frame);
        continue;
      }
      WavHeader h;
      ASSERT_TRUE(parse_wav(file, h));
      size_t frames = (file.size() - h.data_offset) / FRAME_BYTES;
      expect_wav_of_array(path, frames);
      EXPECT_EQ(frames_by_python_wave(path), static_cast<long long>(frames));
      EXPECT_EQ(frames_by_soxi(path), static_cast<long long>(frames));
      total += static_cast<long long>(frames);
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(frames_reported(client.err.text), total) << describe(client);
  }
}

// A listener that completes connections and never sends a byte (the service's eleventh client
// meets the same).
struct SilentServer {
  SilentServer() {
    fd = mic_test::listen_loopback(30000, 4, SOCK_NONBLOCK);
  }
  ~SilentServer() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
};

// A run that records nothing touches no file: one that was there stays byte for byte, and none
// is created. Ctrl-C, SIGTERM or SIGHUP before any audio ends with status 3 and no summary.
TEST(MicClient, NoAudioLeavesTheFileAsItWas) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  const std::string kept = "whatever was recorded before\n";
  struct Case {
    std::string what;
    int signo;  // sent once the client waits for audio; 0: none
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"nothing listens", 0, STATUS_NO_SERVICE, "mic_client: nothing listens at 127.0.0.1:30001 (Connection refused)"},
      {"SIGINT", SIGINT, STATUS_CLOSED_BEFORE_AUDIO, "mic_client: stopped by SIGINT: no audio arrived"},
      {"SIGTERM", SIGTERM, STATUS_CLOSED_BEFORE_AUDIO, "mic_client: stopped by SIGTERM: no audio arrived"},
      {"SIGHUP", SIGHUP, STATUS_CLOSED_BEFORE_AUDIO, "mic_client: stopped by SIGHUP: no audio arrived"},
  };
  SilentServer server;
  ASSERT_GE(server.fd, 0);
  // Connections of the cases before, completed by the kernel: taken and closed, so that the
  // backlog has room for the next.
  auto forget_connections = [&] {
    for (int fd; (fd = accept4(server.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) close(fd);
  };
  for (const Case &c : cases) {
    for (const char *kind : {"--raw", "--wav"}) {
      SCOPED_TRACE(c.what + " " + kind);
      std::string there = dir.file("keep"), absent = dir.file("absent");
      std::ofstream(there, std::ios::binary) << kept;
      for (const std::string &path : {there, absent}) {
        forget_connections();
        Client client({c.signo == 0 ? "127.0.0.1:30001" : "127.0.0.1:30000", kind, path, "--seconds", "5"});
        if (c.signo != 0) {
          // Its connection has come: the client waits for audio now (it reads its signals from
          // a descriptor from its start on, so none is lost on the way there).
          pollfd connected{server.fd, POLLIN, 0};
          ASSERT_EQ(poll(&connected, 1, 10000), 1) << describe(client);
          kill(client.pid, c.signo);
        }
        EXPECT_EQ(client.wait_exit(), c.status) << describe(client);
        EXPECT_NE(client.err.text.find(c.message), std::string::npos) << describe(client);
        EXPECT_EQ(client.err.text.find("recorded "), std::string::npos) << describe(client);
        EXPECT_EQ(client.err.text.find("dBFS"), std::string::npos) << describe(client);
      }
      EXPECT_EQ(read_file(there), kept);
      EXPECT_FALSE(std::filesystem::exists(absent));
    }
  }
}


// ---------------------------------------------------------------------------------------------
// The watch over the stream's arrival, on made-up timelines (milliseconds, bytes).

// A timeline: the stream of `bytes_at(ms)` bytes by each millisecond, read every `read_ms`
// (emptying the socket), the client waiting for the stream in between while `waiting`, and
// stopped while not `runs`; ticks once a second. What the watch said, and when.
struct WatchRun {
  std::vector<double> gaps;  // frames of each gap reported
  int64_t slow_at = -1;
  int32_t percent = -1;
  int64_t silent_at = -1;
};
WatchRun watch_timeline(int64_t until_ms, const std::function<uint64_t(int64_t)> &bytes_at, int64_t read_ms = 4,
                        const std::function<bool(int64_t)> &waiting = [](int64_t) { return true; },
                        const std::function<bool(int64_t)> &runs = [](int64_t) { return true; }) {
  WatchRun run;
  stream_watch_t w;
  const int64_t t0 = 100000;
  stream_watch_begin(w, t0, bytes_at(0));
  bool was_running = true;
  for (int64_t t = 1; t <= until_ms; ++t) {
    // A stopped client does nothing; once continued, it hears of it first (SIGCONT).
    if (!runs(t)) {
      was_running = false;
      continue;
    }
    if (!was_running) stream_watch_resumed(w, t0 + t);
    was_running = true;
    if (t % read_ms == 0) {
      if (waiting(t)) stream_watch_waited(w, read_ms);
      stream_watch_bytes(w, t0 + t, bytes_at(t), true);
    }
    if (t % 1000 == 0) {
      double frames = 0;
      int32_t percent = -1;
      int32_t verdict = stream_watch_tick(w, t0 + t, &frames, &percent);
      if (verdict == WATCH_GAP) run.gaps.push_back(frames);
      if (verdict == WATCH_SLOW && run.slow_at < 0) {
        run.slow_at = t;
        run.percent = percent;
      }
    }
    if (run.silent_at < 0 && stream_watch_silent(w, t0 + t)) run.silent_at = t;
  }
  return run;
}

// The live stream: whole periods of 64 frames as they are captured, `late_ms` behind the clock.
uint64_t live_bytes(int64_t ms, int64_t late_ms = 0) {
  int64_t at = ms - late_ms;
  if (at < 0) return 0;
  return static_cast<uint64_t>(at * 16000 / 1000 / 64 * 64) * FRAME_BYTES;
}

TEST(StreamWatch, AStreamThatKeepsUpHasNoGap) {
  struct Case {
    const char *what;
    std::function<uint64_t(int64_t)> bytes;
  };
  const Case cases[] = {
      {"on time", [](int64_t t) { return live_bytes(t); }},
      // Each period up to 30 ms late, by a pattern that repeats every 7 reads.
      {"jitter", [](int64_t t) { return live_bytes(t, (t / 4) % 7 * 5); }},
      // The service held everything back for 600 ms, then sent it in one burst.
      {"late and caught up", [](int64_t t) { return t >= 5000 && t < 5600 ? live_bytes(5000) : live_bytes(t); }},
      // The array's clock 100 ppm slower than the PC's: 96 frames behind after 60 s.
      {"drift", [](int64_t t) { return live_bytes(t - t / 10000); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WatchRun run = watch_timeline(60000, c.bytes);
    EXPECT_TRUE(run.gaps.empty()) << run.gaps.size() << " gaps, the first of " << run.gaps[0] << " frames";
    EXPECT_EQ(run.slow_at, -1);
    EXPECT_EQ(run.silent_at, -1);
  }
}

// Periods that never came: one gap of their size, reported once the stream runs on.
TEST(StreamWatch, PeriodsThatNeverCameAreOneGapOfTheirSize) {
  struct Case {
    int64_t from_ms, lost_ms;
  };
  for (Case c : {Case{8000, 5000}, Case{3000, 40}, Case{20000, 1500}}) {
    SCOPED_TRACE(c.lost_ms);
    auto bytes = [c](int64_t t) {
      if (t < c.from_ms) return live_bytes(t);
      if (t < c.from_ms + c.lost_ms) return live_bytes(c.from_ms);
      return live_bytes(t) - live_bytes(c.from_ms + c.lost_ms) + live_bytes(c.from_ms);
    };
    WatchRun run = watch_timeline(40000, bytes);
    ASSERT_EQ(run.gaps.size(), 1u);
    EXPECT_NEAR(run.gaps[0], c.lost_ms * 16.0, 64 + 16);
  }
  // Two periods and no more are no gap.
  auto short_gap = [](int64_t t) { return t < 3000 ? live_bytes(t) : live_bytes(t) - 2 * 64 * FRAME_BYTES; };
  EXPECT_TRUE(watch_timeline(20000, short_gap).gaps.empty());
}

// A paused client (SIGSTOP): nothing is read while it stands, then the backlog comes at once
// and the stream runs on with what the service dropped missing.
TEST(StreamWatch, APausedClientFindsWhatTheServiceDropped) {
  // Stopped from 5 s to 20 s; 2 s stayed in the buffers; 13 s were dropped.
  auto bytes = [](int64_t t) {
    if (t < 5000) return live_bytes(t);
    if (t < 20000) return live_bytes(5000);
    if (t < 20050) return live_bytes(7000);
    return live_bytes(t) - live_bytes(13000);
  };
  auto runs = [](int64_t t) { return t < 5000 || t >= 20000; };
  WatchRun run = watch_timeline(30000, bytes, 4, [](int64_t) { return true; }, runs);
  ASSERT_EQ(run.gaps.size(), 1u);
  EXPECT_NEAR(run.gaps[0], 13000 * 16.0, 64 + 16);
  EXPECT_EQ(run.slow_at, -1) << "the stop is no slow stream";
  EXPECT_EQ(run.silent_at, -1) << "the stop is no silence";
}

TEST(StreamWatch, ASlowOrSilentStreamIsTold) {
  // One byte every 100 ms: slow once 10 s have passed.
  WatchRun slow = watch_timeline(15000, [](int64_t t) { return static_cast<uint64_t>(1 + t / 100); });
  EXPECT_EQ(slow.slow_at, 10000);
  EXPECT_EQ(slow.percent, 0);
  EXPECT_EQ(slow.silent_at, -1);
  // A third of the rate.
  WatchRun third = watch_timeline(15000, [](int64_t t) { return live_bytes(t / 3); });
  EXPECT_EQ(third.slow_at, 10000);
  EXPECT_EQ(third.percent, 33);
  // Three fifths of it is no verdict.
  EXPECT_EQ(watch_timeline(30000, [](int64_t t) { return live_bytes(t * 3 / 5); }).slow_at, -1);
  // A client that was busy (a slow disk) and so did not wait for the stream: no verdict.
  WatchRun busy = watch_timeline(
      15000, [](int64_t t) { return live_bytes(t / 3); }, 4, [](int64_t t) { return t % 3 == 0; });
  EXPECT_EQ(busy.slow_at, -1);
  // Nothing after 1 s: silent 5 s later.
  WatchRun silent = watch_timeline(10000, [](int64_t t) { return live_bytes(std::min<int64_t>(t, 1000)); });
  EXPECT_EQ(silent.silent_at, 1000 + 5000);
}

// A stand-in service: accepts one connection on port 30000 and runs `body` on it in a thread;
// `wait(ms)` in the body returns false once the test is over.
struct StandInServer {
  using Body = std::function<void(int fd, const std::function<bool(int)> &wait)>;
  explicit StandInServer(Body body) {
    listen_fd = mic_test::listen_loopback(30000, 1);
    if (listen_fd < 0) return;
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    server = std::thread([this, body] {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      auto wait = [this](int ms) {
        pollfd p{stop_pipe[0], POLLIN, 0};
        return poll(&p, 1, ms) == 0;
      };
      body(fd, wait);
      wait(-1);  // the connection stays open until the test is over
      close(fd);
    });
  }
  ~StandInServer() {
    if (stop_pipe[1] >= 0) close(stop_pipe[1]);
    shutdown(listen_fd, SHUT_RDWR);
    if (server.joinable()) server.join();
    close(listen_fd);
    if (stop_pipe[0] >= 0) close(stop_pipe[0]);
  }
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread server;
};

// A service that stops sending, or sends too slowly, ends the recording with status 4 and a
// whole file, instead of keeping it running for ever.
TEST(MicClient, AServiceThatStopsOrCrawlsEndsTheRecording) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir dir;
  const std::string one_second = mic_test::simarray_bytes(0, 16000, 12, SND_PCM_FORMAT_S16_LE);
  struct Case {
    const char *what;
    StandInServer::Body body;
    std::string message;
    size_t frames;
    int within_ms;
  };
  const Case cases[] = {
      {"stops after 1 s",
       [&](int fd, const std::function<bool(int)> &wait) {
         for (size_t at = 0; at < one_second.size() && wait(100); at += one_second.size() / 10)
           send(fd, one_second.data() + at, one_second.size() / 10, MSG_NOSIGNAL);
       },
       "mic_client: the service stopped sending (no audio for 5 s); the file keeps the 16000 frames that arrived\n",
       16000, 10000},
      {"a byte every 100 ms",
       [&](int fd, const std::function<bool(int)> &wait) {
         for (size_t at = 0; at < one_second.size() && wait(100); ++at) send(fd, one_second.data() + at, 1, MSG_NOSIGNAL);
       },
       "mic_client: the stream came at 0 % of its rate for 10 s; the file keeps the 4 frames that arrived\n", 4,
       15000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StandInServer server(c.body);
    std::string wav = dir.file("out.wav");
    auto begun = std::chrono::steady_clock::now();
    Client client({"--wav", wav, "--seconds", "60", "--quiet"});
    // Generous for a busy machine; without the watch the client would run for the whole 60 s.
    ASSERT_EQ(client.wait_exit(40000), STATUS_DROPPED) << describe(client);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(4 * c.within_ms));
    EXPECT_EQ(client.err.text, c.message);
    expect_wav_of_array(wav, c.frames);
  }
}


// The sum of the sizes in seconds of the client's "about X s of audio did not arrive" lines.
double gaps_reported_s(const std::string &err, int *count) {
  const std::string tail = " s of audio did not arrive: this client fell behind the stream (paused, a slow link or disk)";
  double total = 0;
  *count = 0;
  for (size_t at = err.find(tail); at != std::string::npos; at = err.find(tail, at + 1)) {
    size_t begin = err.rfind("about ", at);
    total += std::atof(err.substr(begin + 6, at - begin - 6).c_str());
    ++*count;
  }
  return total;
}

// The frames missing between the first and the last of the numbers (they ascend).
uint64_t frames_missing(const std::vector<uint32_t> &numbers) {
  uint64_t missing = 0;
  for (size_t i = 1; i < numbers.size(); ++i) missing += numbers[i] - numbers[i - 1] - 1;
  return missing;
}

// Small socket buffers in this test's own network namespace: a client that stops reading fills
// them within a fraction of a second, and the service drops its periods from then on.
bool small_tcp_buffers() {
  for (const char *name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ofstream file(name);
    file << "4096 65536 131072\n";
    file.flush();
    if (!file) return false;
  }
  return true;
}

// A client stopped for 4 s (Ctrl-Z, then fg) loses the audio that the service could not hand it:
// the client says so with the size of the hole, within a fifth of the frames that the file
// misses, and counts it in the summary. (The service ends a client that takes nothing for 10 s:
// a longer stop is a dropped connection.)
TEST_F(MicClientWithService, AStoppedClientTellsTheAudioItLost) {
  if (!small_tcp_buffers()) GTEST_SKIP() << "the TCP buffers of this namespace cannot be set";
  // The service's connections are made after the change: a new service for them.
  service.reset();
  service.emplace(mic_test::on_simulated_array());
  ASSERT_TRUE(service->wait_ready());
  std::string raw = dir.file("paused.raw");
  Client client({"--raw", raw});
  ASSERT_TRUE(client.wait_err("00:00:02", 10000)) << describe(client);
  // 4 s: a stop that the service lets a client make up for (it ends one that takes less than
  // half of the stream over 10 s).
  kill(client.pid, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  kill(client.pid, SIGCONT);
  ASSERT_TRUE(client.wait_err("did not arrive", 20000)) << describe(client);
  ASSERT_TRUE(client.wait_err("\n00:", 5000)) << describe(client);
  kill(client.pid, SIGINT);
  ASSERT_EQ(client.wait_exit(), 0) << describe(client);

  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::frames_of(read_file(raw), numbers));
  double missing_s = static_cast<double>(frames_missing(numbers)) / 16000;
  EXPECT_GT(missing_s, 2.0) << "the stop should have cost most of its 4 s";
  int count = 0;
  double reported_s = gaps_reported_s(client.err.text, &count);
  printf("frames missing: %.3f s; reported: %.1f s in %d gaps\n", missing_s, reported_s, count);
  EXPECT_NEAR(reported_s, missing_s, 0.2 * missing_s) << describe(client);
  char summary[64];
  snprintf(summary, sizeof summary, "\nlost: about %.1f s in %d gap%s\n", reported_s, count, count == 1 ? "" : "s");
  EXPECT_NE(client.err.text.find(summary), std::string::npos) << summary << describe(client);
}

// Processes that keep one CPU busy for as long as the object lives (at most 60 s each).
struct BusyCpu {
  explicit BusyCpu(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(60);
        for (;;) asm volatile("");
      }
      pids.push_back(pid);
    }
  }
  ~BusyCpu() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> pids;
};

// A client that keeps up reports no gap, also when it shares its CPU with two processes that
// never rest (it then runs only a third of the time, in slices): the socket holds what comes
// meanwhile, and nothing is lost.
TEST_F(MicClientWithService, AClientThatKeepsUpOnABusyCpuReportsNoGap) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &cpus)) last = c;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(last, &one);
  // The client and the busy processes inherit it.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  BusyCpu busy(2);
  std::string raw = dir.file("busy.raw");
  Client client({"--raw", raw, "--seconds", "25"});
  EXPECT_EQ(client.wait_exit(120000), 0) << describe(client);
  sched_setaffinity(0, sizeof cpus, &cpus);
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::frames_of(read_file(raw), numbers));
  ASSERT_EQ(numbers.size(), 25u * 16000);
  EXPECT_EQ(frames_missing(numbers), 0u) << "the stream itself had a gap: the test is void";
  EXPECT_EQ(client.err.text.find("did not arrive"), std::string::npos) << describe(client);
  EXPECT_EQ(client.err.text.find("\nlost: "), std::string::npos) << describe(client);
}


// A tmux server of its own (its socket in a temporary directory) with one window, "meter";
// the server goes with the object.
struct Tmux {
  Tmux(const std::string &command, int columns, int rows) {
    std::string out;
    started = run("new-session -d -s meter -x " + std::to_string(columns) + " -y " + std::to_string(rows) + " \"" +
                      command + "\"",
                  &out) == 0;
    if (!started) why = out;
    run("set-option -g window-size manual", &out);
  }
  ~Tmux() {
    std::string out;
    run("kill-server", &out);
  }
  int run(const std::string &args, std::string *out) {
    return run_shell("TERM=xterm tmux -S '" + dir.file("socket") + "' " + args, out);
  }
  std::string screen() {
    std::string out;
    run("capture-pane -p -t meter", &out);
    return out;
  }
  void keys(const std::string &keys) {
    std::string out;
    run("send-keys -t meter " + keys, &out);
  }
  // Waits until the screen holds `needle`; the screen then.
  bool wait_screen(const std::string &needle, int timeout_ms, std::string *last) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      *last = screen();
      if (last->find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // Waits until the meter's clock shows at least `seconds` (a busy machine may draw a given
  // second only between two looks at the screen); the screen then.
  bool wait_elapsed(int seconds, int timeout_ms, std::string *last) {
    static const std::regex clock("([0-9]{2}):([0-9]{2}):([0-9]{2})\\.[0-9]");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      *last = screen();
      for (auto it = std::sregex_iterator(last->begin(), last->end(), clock); it != std::sregex_iterator(); ++it)
        if (std::stoi((*it)[1]) * 3600 + std::stoi((*it)[2]) * 60 + std::stoi((*it)[3]) >= seconds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  TempDir dir;
  bool started = false;
  std::string why;
};

// The meter as a person sees it in a terminal: the block of thirteen lines drawn in place, or
// one line where the terminal is too short for it; after Ctrl-Z and fg, after SIGSTOP and
// SIGCONT, and after the window shrinks, the screen shows one current meter and no stale one.
TEST_F(MicClientWithService, TheMeterInATerminalShowsOneCurrentState) {
  const std::string client = std::string(MIC_CLIENT_BINARY) + " --raw " + dir.file("out.raw");
  auto count_lines = [](const std::string &screen, const std::string &needle) {
    int n = 0;
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
    return n;
  };
  auto one_block = [&](const std::string &screen) {
    return count_lines(screen, " bytes   peak   rms (dBFS)") == 1 && count_lines(screen, "  ch  0 ") == 1 &&
           count_lines(screen, "  ch 11 ") == 1 && count_lines(screen, "loudest ch") == 0;
  };
  auto one_line = [&](const std::string &screen) {
    return count_lines(screen, " bytes  loudest ch ") == 1 && count_lines(screen, " bytes") == 1 &&
           count_lines(screen, "  ch  0 ") == 0;
  };
  std::string screen;
  {
    SCOPED_TRACE("10 rows");
    Tmux tmux("exec " + client, 80, 10);
    ASSERT_TRUE(tmux.started) << tmux.why;
    ASSERT_TRUE(tmux.wait_elapsed(3, 20000, &screen)) << screen;
    EXPECT_TRUE(one_line(screen)) << screen;
  }
  {
    SCOPED_TRACE("Ctrl-Z and fg in a shell");
    Tmux tmux("bash --norc --noprofile -i", 100, 40);
    ASSERT_TRUE(tmux.started) << tmux.why;
    tmux.keys("'" + client + "' Enter");
    ASSERT_TRUE(tmux.wait_elapsed(2, 20000, &screen)) << screen;
    tmux.keys("C-z");
    ASSERT_TRUE(tmux.wait_screen("Stopped", 10000, &screen)) << screen;
    tmux.keys("fg Enter");
    // The block again, drawn below the shell's lines, with the time going on.
    ASSERT_TRUE(tmux.wait_screen("fg\n", 10000, &screen)) << screen;
    std::string after = screen.substr(screen.find("fg\n"));
    ASSERT_TRUE(tmux.wait_elapsed(5, 20000, &screen)) << screen;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screen = tmux.screen();
    EXPECT_TRUE(one_block(screen)) << screen;
  }
  {
    SCOPED_TRACE("SIGSTOP, SIGCONT, a smaller window");
    Tmux tmux("exec " + client, 100, 40);
    ASSERT_TRUE(tmux.started) << tmux.why;
    ASSERT_TRUE(tmux.wait_elapsed(2, 20000, &screen)) << screen;
    std::string pid;
    tmux.run("list-panes -t meter -F '#{pane_pid}'", &pid);
    ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
    kill(std::atoi(pid.c_str()), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    kill(std::atoi(pid.c_str()), SIGCONT);
    ASSERT_TRUE(tmux.wait_elapsed(5, 20000, &screen)) << screen;
    EXPECT_TRUE(one_block(screen)) << screen;
    std::string out;
    tmux.run("resize-window -t meter -y 10", &out);
    ASSERT_TRUE(tmux.wait_screen("loudest ch", 10000, &screen)) << screen;
    ASSERT_TRUE(tmux.wait_elapsed(8, 20000, &screen)) << screen;
    EXPECT_TRUE(one_line(screen)) << screen;
  }
}

}  // namespace
