// The ALSA capture device "micarray": in this process through libasound against small fake
// servers (frames split anywhere, the service going away, a slot that waits, overruns), and
// through standard programs (arecord, ffmpeg, GStreamer, PulseAudio) against the real service
// on the simulated array. Every process finds the plugin through this build's configuration.
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "simarray_bytes.h"
#include "simarray_sample.h"
#include "stream_check.h"
#include "stream_format.h"

namespace {

using mic_test::Service;
using mic_test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr size_t FRAME = STREAM_FRAME_BYTES;

std::string micarray_config() { return std::string(SIMARRAY_STOCK_CONF) + ":" + MICARRAY_CONF; }

// libasound reads its configuration once per process: every case (a process of its own) sets
// it before the first open.
void use_build_config() { setenv("ALSA_CONFIG_PATH", micarray_config().c_str(), 1); }

// The lines that libasound's error handler received.
std::vector<std::string> &alsa_errors() {
  static std::vector<std::string> lines;
  return lines;
}

void collect_error(const char *, int, const char *, int, const char *fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  alsa_errors().push_back(text);
}

// A listener on a free loopback port whose connections each run `serve` on a thread of their own.
struct FakeServer {
  explicit FakeServer(std::function<void(int)> serve_fn) : serve(std::move(serve_fn)) {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    listen(listen_fd, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
    acceptor = std::thread([this] {
      for (;;) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
          if (stopping) return;
          continue;
        }
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted;
        workers.emplace_back([this, fd] {
          serve(fd);
          close(fd);
        });
      }
    });
  }
  ~FakeServer() {
    stopping = true;
    acceptor.join();
    for (std::thread &t : workers) t.join();
    close(listen_fd);
  }
  std::string device() const { return "micarray:127.0.0.1," + std::to_string(port); }

  std::function<void(int)> serve;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> workers;
};

void send_all(int fd, const char *bytes, size_t size) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  while (size > 0) {
    ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

// Sends bytes in pieces of the given sizes, in turn, with a pause after each, so that the
// reader's reads end where the pieces do.
void send_in_pieces(int fd, const std::string &bytes, const std::vector<size_t> &pieces, int pause_us) {
  size_t at = 0;
  for (size_t k = 0; at < bytes.size(); ++k) {
    size_t n = std::min(pieces[k % pieces.size()], bytes.size() - at);
    send_all(fd, bytes.data() + at, n);
    at += n;
    usleep(static_cast<useconds_t>(pause_us));
  }
}

// The 12-channel counter frames first .. first + count - 1, as the service would send them.
std::string frames(uint64_t first, uint64_t count) {
  return mic_test::simarray_bytes(first, count, STREAM_CHANNELS, SND_PCM_FORMAT_S16_LE);
}

// An open capture PCM with the stream's parameters.
struct Pcm {
  explicit Pcm(const std::string &name, snd_pcm_uframes_t period = 320, snd_pcm_uframes_t buffer = 3200,
               snd_pcm_access_t access = SND_PCM_ACCESS_RW_INTERLEAVED) {
    open_err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (open_err < 0) return;
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_access(pcm, hw, access);
    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(pcm, hw, STREAM_CHANNELS);
    snd_pcm_hw_params_set_rate(pcm, hw, STREAM_RATE, 0);
    snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
    snd_pcm_hw_params_set_buffer_size(pcm, hw, buffer);
    params_err = snd_pcm_hw_params(pcm, hw);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer_size);
  }
  ~Pcm() {
    if (pcm != nullptr) snd_pcm_close(pcm);
  }
  Pcm(const Pcm &) = delete;
  Pcm &operator=(const Pcm &) = delete;

  // Reads until `count` frames came, an error, or timeout_ms: the bytes read; err the error.
  std::string read(size_t count, int timeout_ms, snd_pcm_sframes_t &err, size_t chunk = 100) {
    std::string got;
    std::vector<char> block(chunk * FRAME);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    err = 0;
    while (got.size() < count * FRAME && Clock::now() < deadline) {
      size_t want = std::min(chunk, count - got.size() / FRAME);
      snd_pcm_sframes_t n = snd_pcm_readi(pcm, block.data(), want);
      if (n < 0) {
        err = n;
        break;
      }
      got.append(block.data(), static_cast<size_t>(n) * FRAME);
    }
    return got;
  }

  snd_pcm_t *pcm = nullptr;
  int open_err = 0;
  int params_err = -1;
  snd_pcm_uframes_t buffer_size = 0;
};

class MicarrayPlugin : public testing::Test {
 protected:
  void SetUp() override {
    MIC_REQUIRE_PRIVATE_NETWORK();
    use_build_config();
    snd_lib_error_set_handler(collect_error);
  }
  void TearDown() override { snd_lib_error_set_handler(nullptr); }
};

// ---- through libasound in this process, against fake servers ----

TEST_F(MicarrayPlugin, OffersTheStreamFormatOnly) {
  FakeServer server([](int) {});
  snd_pcm_t *pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, server.device().c_str(), SND_PCM_STREAM_CAPTURE, 0), 0);
  snd_pcm_hw_params_t *hw;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_MMAP_INTERLEAVED), 0);
  EXPECT_LT(snd_pcm_hw_params_test_access(pcm, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
  EXPECT_LT(snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S32_LE), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_channels(pcm, hw, 12), 0);
  EXPECT_LT(snd_pcm_hw_params_test_channels(pcm, hw, 2), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_rate(pcm, hw, 16000, 0), 0);
  EXPECT_LT(snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0), 0);
  snd_pcm_uframes_t period_min = 0, buffer_max = 0;
  int dir = 0;
  snd_pcm_hw_params_get_period_size_min(hw, &period_min, &dir);
  snd_pcm_hw_params_get_buffer_size_max(hw, &buffer_max);
  EXPECT_LE(period_min, 32u);
  EXPECT_GE(buffer_max, 2u * STREAM_RATE);
  EXPECT_EQ(snd_pcm_close(pcm), 0);
  EXPECT_EQ(server.accepted, 0);
}

// Probing takes no slot of the service: only a start connects, and a drop or close ends it.
TEST_F(MicarrayPlugin, ConnectsOnlyAtStart) {
  std::atomic<int> closed{0};
  FakeServer server([&](int fd) {
    std::string one = frames(0, 1);
    send_all(fd, one.data(), one.size());
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
    ++closed;
  });
  {
    Pcm pcm(server.device());
    ASSERT_EQ(pcm.open_err, 0);
    ASSERT_EQ(pcm.params_err, 0);
    ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
    // A program that polls before the start sleeps (nothing is ready), and connects nowhere.
    std::vector<pollfd> fds(static_cast<size_t>(snd_pcm_poll_descriptors_count(pcm.pcm)));
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm.pcm, fds.data(), static_cast<unsigned>(fds.size())), static_cast<int>(fds.size()));
    EXPECT_EQ(poll(fds.data(), fds.size(), 300), 0);
    EXPECT_EQ(server.accepted, 0) << "connected before the start";
    ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server.accepted < 1 && Clock::now() < deadline) usleep(10000);
    EXPECT_EQ(server.accepted, 1);
    ASSERT_EQ(snd_pcm_drop(pcm.pcm), 0);
    while (closed < 1 && Clock::now() < deadline) usleep(10000);
    EXPECT_EQ(closed, 1) << "the drop did not end the connection";
    ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
    ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
    while (server.accepted < 2 && Clock::now() < deadline) usleep(10000);
    EXPECT_EQ(server.accepted, 2);
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (closed < 2 && Clock::now() < deadline) usleep(10000);
  EXPECT_EQ(closed, 2) << "the close did not end the connection";
}

// Whatever the reads of the socket return, the frames come whole and in order; a service that
// closes after the last one ends the stream with -ENODEV once all of them are read.
struct SplitCase {
  const char *name;
  std::vector<size_t> pieces;
  int pause_us;
};

void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class MicarraySplit : public MicarrayPlugin, public testing::WithParamInterface<SplitCase> {};

TEST_P(MicarraySplit, ReassemblesFramesExactly) {
  const std::string sent = frames(5000, 600);
  FakeServer server([&](int fd) { send_in_pieces(fd, sent, GetParam().pieces, GetParam().pause_us); });
  Pcm pcm(server.device(), 32, 640);
  ASSERT_EQ(pcm.params_err, 0);
  snd_pcm_sframes_t err = 0;
  std::string got = pcm.read(601, 60000, err, 37);
  EXPECT_TRUE(mic_test::same_bytes(got, sent));
  EXPECT_EQ(err, -ENODEV);
  EXPECT_EQ(snd_pcm_state(pcm.pcm), SND_PCM_STATE_DISCONNECTED);
  ASSERT_EQ(alsa_errors().size(), 1u);
  EXPECT_NE(alsa_errors()[0].find("127.0.0.1 port " + std::to_string(server.port) + ": the service closed the connection"),
            std::string::npos)
      << alsa_errors()[0];
}

INSTANTIATE_TEST_SUITE_P(Pieces, MicarraySplit,
                         testing::Values(SplitCase{"ByteWise", {1}, 20}, SplitCase{"SplitFrames", {7, 30, 1, 50, 23}, 400},
                                         SplitCase{"OneFrameAndABit", {25, 23}, 300},
                                         SplitCase{"Blocks", {1536 * 3 + 5}, 2000}),
                         [](const testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

// A connection that the peer resets ends the stream too, and the line says so.
TEST_F(MicarrayPlugin, AResetConnectionEndsTheStreamSayingSo) {
  const std::string sent = frames(900, 300);
  FakeServer server([&](int fd) {
    send_all(fd, sent.data(), sent.size());
    usleep(300000);
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  Pcm pcm(server.device());
  ASSERT_EQ(pcm.params_err, 0);
  snd_pcm_sframes_t err = 0;
  std::string got = pcm.read(301, 20000, err);
  EXPECT_TRUE(mic_test::same_bytes(got, sent));
  EXPECT_EQ(err, -ENODEV);
  ASSERT_EQ(alsa_errors().size(), 1u);
  EXPECT_NE(alsa_errors()[0].find(": Connection reset by peer"), std::string::npos) << alsa_errors()[0];
}

// The same through mmap access, as the plug layer's converters read.
TEST_F(MicarrayPlugin, MmapAccessDeliversTheSameFrames) {
  const std::string sent = frames(123456, 2000);
  FakeServer server([&](int fd) { send_in_pieces(fd, sent, {1000, 17}, 1000); });
  Pcm pcm(server.device(), 64, 512, SND_PCM_ACCESS_MMAP_INTERLEAVED);
  ASSERT_EQ(pcm.params_err, 0);
  std::string got;
  std::vector<char> block(100 * FRAME);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  snd_pcm_sframes_t n = 0;
  while (got.size() < sent.size() && Clock::now() < deadline) {
    n = snd_pcm_mmap_readi(pcm.pcm, block.data(), 100);
    if (n < 0) break;
    got.append(block.data(), static_cast<size_t>(n) * FRAME);
  }
  EXPECT_TRUE(mic_test::same_bytes(got, sent));
}

// A stream that stops without closing (the board gone, the link lost) ends 2 s after its last byte.
TEST_F(MicarrayPlugin, TwoSecondsWithoutAByteEndTheStream) {
  const std::string sent = frames(0, 800);
  std::atomic<bool> done{false};
  FakeServer server([&](int fd) {
    send_all(fd, sent.data(), sent.size());
    while (!done) usleep(10000);
  });
  Pcm pcm(server.device());
  ASSERT_EQ(pcm.params_err, 0);
  snd_pcm_sframes_t err = 0;
  std::string got = pcm.read(800, 20000, err);
  EXPECT_TRUE(mic_test::same_bytes(got, sent));
  auto silent_from = Clock::now();
  std::string more = pcm.read(1, 30000, err);
  double waited = std::chrono::duration<double>(Clock::now() - silent_from).count();
  done = true;
  EXPECT_EQ(more.size(), 0u);
  EXPECT_EQ(err, -ENODEV);
  EXPECT_GE(waited, 1.5);
  EXPECT_LT(waited, 20.0) << "the silence was not noticed";
  ASSERT_EQ(alsa_errors().size(), 1u);
  EXPECT_NE(alsa_errors()[0].find("no audio for 2 s"), std::string::npos) << alsa_errors()[0];
}

// The eleventh client: connected, but no audio until a slot frees. The read waits (asleep, not
// spinning), says once why, and the stream starts when audio comes.
TEST_F(MicarrayPlugin, WaitsForASlotAsleep) {
  const std::string sent = frames(70000, 400);
  FakeServer server([&](int fd) {
    usleep(3500000);
    send_all(fd, sent.data(), sent.size());
    usleep(200000);
  });
  Pcm pcm(server.device());
  ASSERT_EQ(pcm.params_err, 0);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  snd_pcm_sframes_t err = 0;
  std::string got = pcm.read(400, 30000, err);
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(mic_test::same_bytes(got, sent));
  EXPECT_EQ(err, 0);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  EXPECT_LT(cpu, 1.0) << "CPU seconds spent waiting 3.5 s for audio";
  ASSERT_EQ(alsa_errors().size(), 1u);
  EXPECT_NE(alsa_errors()[0].find("no audio yet: the service may be serving ten clients already"), std::string::npos)
      << alsa_errors()[0];
}

// A period's frames wake a waiting reader at once, as a card's period interrupt does.
TEST_F(MicarrayPlugin, APeriodWakesTheReader) {
  const std::string sent = frames(0, 320);
  std::atomic<bool> done{false};
  FakeServer server([&](int fd) {
    send_all(fd, sent.data(), sent.size());
    while (!done) usleep(10000);
  });
  Pcm pcm(server.device(), 320, 3200);
  ASSERT_EQ(pcm.params_err, 0);
  ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
  EXPECT_EQ(snd_pcm_wait(pcm.pcm, 20000), 1);
  done = true;
  // Woken by the period, not by the end of the stream 2 s after it.
  EXPECT_EQ(snd_pcm_state(pcm.pcm), SND_PCM_STATE_RUNNING);
  EXPECT_TRUE(alsa_errors().empty()) << alsa_errors()[0];
  EXPECT_EQ(snd_pcm_avail(pcm.pcm), 320);
}

// Refused, unknown: the start fails with an error and one line that names the address and why.
TEST_F(MicarrayPlugin, ARefusedStartFailsWithOneLine) {
  uint16_t free_port;
  {
    FakeServer probe([](int) {});
    free_port = probe.port;
  }
  Pcm pcm("micarray:127.0.0.1," + std::to_string(free_port));
  ASSERT_EQ(pcm.params_err, 0);
  ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
  EXPECT_EQ(snd_pcm_start(pcm.pcm), -ECONNREFUSED);
  ASSERT_EQ(alsa_errors().size(), 1u);
  EXPECT_NE(alsa_errors()[0].find("cannot connect to 127.0.0.1 port " + std::to_string(free_port) + ": Connection refused"),
            std::string::npos)
      << alsa_errors()[0];
}

TEST_F(MicarrayPlugin, AnUnknownHostFailsTheStartWithOneLine) {
  Pcm pcm("micarray:HOST=no-such-board.invalid,PORT=30000");
  ASSERT_EQ(pcm.open_err, 0);
  ASSERT_EQ(pcm.params_err, 0);
  ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
  EXPECT_LT(snd_pcm_start(pcm.pcm), 0);
  ASSERT_EQ(alsa_errors().size(), 1u);
  EXPECT_NE(alsa_errors()[0].find("cannot find no-such-board.invalid port 30000"), std::string::npos) << alsa_errors()[0];
}

// Overruns as from a card: the buffer full while more waits, or the reader away for longer than
// its buffer while audio piled up. After prepare and start a fresh connection, so the reader gets
// current audio, not the backlog. A full buffer alone, an absence within the buffer, or a long
// wait that ends with the first audio (a slot that freed) is no overrun.
struct OverrunCase {
  const char *name;
  snd_pcm_uframes_t buffer;
  uint64_t lead;  // frames sent and read before the reader goes away (0: none, the burst is the first audio)
  uint64_t burst;
  int away_ms;
  bool overrun;
};

void PrintTo(const OverrunCase &c, std::ostream *os) { *os << c.name; }

class MicarrayOverrun : public MicarrayPlugin, public testing::WithParamInterface<OverrunCase> {};

TEST_P(MicarrayOverrun, AsFromACard) {
  const OverrunCase &c = GetParam();
  std::atomic<int> connection{0};
  std::atomic<bool> lead_read{false}, burst_sent{false};
  FakeServer server([&](int fd) {
    if (++connection > 1) {
      std::string current = frames(1000000, 640);
      send_all(fd, current.data(), current.size());
    } else {
      std::string lead = frames(0, c.lead), burst = frames(c.lead, c.burst);
      send_all(fd, lead.data(), lead.size());
      while (!lead_read) usleep(1000);
      send_all(fd, burst.data(), burst.size());
      burst_sent = true;
    }
    char byte;
    while (recv(fd, &byte, 1, 0) > 0) {
    }
  });
  Pcm pcm(server.device(), 320, c.buffer);
  ASSERT_EQ(pcm.params_err, 0);
  ASSERT_EQ(pcm.buffer_size, c.buffer);
  ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
  snd_pcm_sframes_t err = 0;
  std::string got = pcm.read(c.lead, 10000, err);
  ASSERT_EQ(err, 0);
  lead_read = true;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!burst_sent && Clock::now() < deadline) usleep(1000);
  usleep(static_cast<useconds_t>(c.away_ms) * 1000);
  uint64_t expected = c.lead + std::min<uint64_t>(c.burst, c.buffer);
  got += pcm.read(expected - c.lead, 10000, err);
  if (!c.overrun) {
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(mic_test::same_bytes(got, frames(0, expected)));
    EXPECT_EQ(server.accepted, 1);
    return;
  }
  // What came before the overrun is the stream's start (a socket smaller than the burst lets
  // the reader take some before the buffer fills).
  EXPECT_TRUE(mic_test::same_bytes(got, frames(0, got.size() / FRAME)));
  EXPECT_EQ(err, -EPIPE);
  EXPECT_EQ(snd_pcm_state(pcm.pcm), SND_PCM_STATE_XRUN);
  // A reader that waits after the overrun (arecord does after a short read) learns of it.
  EXPECT_EQ(snd_pcm_wait(pcm.pcm, 1000), -EPIPE);
  ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
  // Prepared again, nothing is ready before the start.
  std::vector<pollfd> fds(static_cast<size_t>(snd_pcm_poll_descriptors_count(pcm.pcm)));
  snd_pcm_poll_descriptors(pcm.pcm, fds.data(), static_cast<unsigned>(fds.size()));
  EXPECT_EQ(poll(fds.data(), fds.size(), 200), 0);
  got = pcm.read(640, 10000, err);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(mic_test::same_bytes(got, frames(1000000, 640)));
  EXPECT_EQ(server.accepted, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, MicarrayOverrun,
                         testing::Values(OverrunCase{"FullAndMoreWaiting", 16000, 0, 16320, 300, true},
                                         OverrunCase{"ExactlyFull", 16000, 0, 16000, 300, false},
                                         OverrunCase{"AwayPastTheBufferWithABacklog", 3200, 320, 2400, 600, true},
                                         OverrunCase{"AwayPastTheBufferLittleQueued", 3200, 320, 800, 600, false},
                                         OverrunCase{"FirstAudioInABurstAfterAWait", 3200, 0, 2400, 600, false},
                                         OverrunCase{"AwayWithinTheBuffer", 16000, 320, 8000, 300, false}),
                         [](const testing::TestParamInfo<OverrunCase> &info) { return info.param.name; });

// snd_pcm_delay: the frames the plugin holds for the reader.
TEST_F(MicarrayPlugin, DelayIsWhatThePluginHolds) {
  const std::string sent = frames(0, 1000) + frames(1000, 1).substr(0, 10);
  FakeServer server([&](int fd) {
    send_all(fd, sent.data(), sent.size());
    usleep(3000000);
  });
  Pcm pcm(server.device(), 320, 3200);
  ASSERT_EQ(pcm.params_err, 0);
  ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
  snd_pcm_sframes_t delay = 0;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline && snd_pcm_delay(pcm.pcm, &delay) == 0 && delay < 1000) usleep(10000);
  EXPECT_EQ(delay, 1000);
  snd_pcm_sframes_t err = 0;
  pcm.read(400, 10000, err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(snd_pcm_delay(pcm.pcm, &delay), 0);
  EXPECT_EQ(delay, 600);
  EXPECT_EQ(snd_pcm_avail(pcm.pcm), 600);
}

// An ~/.asoundrc device of one's own.
TEST_F(MicarrayPlugin, AnAsoundrcDeviceOfItsOwn) {
  const std::string sent = frames(42, 500);
  FakeServer server([&](int fd) {
    send_all(fd, sent.data(), sent.size());
    usleep(300000);
  });
  TempDir home;
  FILE *rc = fopen(home.file(".asoundrc").c_str(), "w");
  ASSERT_NE(rc, nullptr);
  fprintf(rc, "pcm.board {\n\ttype micarray\n\thost 127.0.0.1\n\tport %u\n}\n", server.port);
  fclose(rc);
  setenv("HOME", home.path.c_str(), 1);
  Pcm pcm("board");
  ASSERT_EQ(pcm.open_err, 0);
  ASSERT_EQ(pcm.params_err, 0);
  snd_pcm_sframes_t err = 0;
  EXPECT_TRUE(mic_test::same_bytes(pcm.read(500, 10000, err), sent));
}

TEST_F(MicarrayPlugin, RefusesPlaybackAndUnknownFields) {
  snd_pcm_t *pcm = nullptr;
  EXPECT_LT(snd_pcm_open(&pcm, "micarray", SND_PCM_STREAM_PLAYBACK, 0), 0);
  EXPECT_LT(snd_pcm_open(&pcm, "{ type micarray hots board }", SND_PCM_STREAM_CAPTURE, 0), 0);
}

// ---- standard programs against the real service ----

// A program run with this build's ALSA configuration, standard output into a file and standard
// error collected; the destructor kills what still runs.
struct Program {
  Program(const std::vector<std::string> &argv, const std::string &out_path, const std::vector<std::string> &env = {}) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
    std::vector<std::string> environment = env;
    environment.push_back("ALSA_CONFIG_PATH=" + micarray_config());
    fflush(nullptr);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      dup2(null, STDIN_FILENO);
      for (const std::string &entry : environment) putenv(const_cast<char *>(entry.c_str()));
      std::vector<char *> args;
      for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(err_pipe[1]);
    err.fd = err_pipe[0];
  }
  ~Program() {
    if (pid > 0 && !reaped) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err.fd >= 0) close(err.fd);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;

  // The exit status (128 + signal when killed), or -1 when it has not ended within timeout_ms.
  int wait_exit(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped) {
      if (mic_test::reap_if_ended(pid, exit_status)) {
        reaped = true;
        break;
      }
      if (Clock::now() > deadline) return -1;
      err.pump(20);
    }
    err.drain();
    return exit_status;
  }

  pid_t pid = -1;
  mic_test::Capture err;
  bool reaped = false;
  int exit_status = -1;
};

// The plugin of a sanitizer build cannot be loaded into uninstrumented programs.
#ifdef MICARRAY_SANITIZED
#define SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN() \
  GTEST_SKIP() << "the plugin of a sanitizer build cannot be loaded into uninstrumented programs; the normal build runs this"
#else
#define SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN() \
  do {                                             \
  } while (0)
#endif

bool tool_missing(const char *name) {
  std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(probe.c_str()) != 0;
}

// The audio of a WAV file: the bytes of its data chunk.
std::string wav_data(const std::string &file) {
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0) return "";
  size_t at = 12;
  while (at + 8 <= file.size()) {
    uint32_t size;
    memcpy(&size, file.data() + at + 4, 4);
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, std::min<size_t>(size, file.size() - at - 8));
    at += 8 + size + (size & 1);
  }
  return "";
}

uint16_t wav_u16(const std::string &file, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(file[at]) | (static_cast<uint8_t>(file[at + 1]) << 8));
}

class MicarrayPrograms : public MicarrayPlugin {
 protected:
  // The service on the simulated array's variant, ready for clients.
  void start_service(const std::string &variant) {
    service = std::make_unique<Service>(mic_test::on_simulated_array(variant));
    ASSERT_TRUE(service->wait_ready()) << service->out() << service->err();
  }
  std::unique_ptr<Service> service;
  TempDir dir;
};

// arecord beside mic_client --raw in the same run: every frame, in order, and the same bytes
// as mic_client saved for the same frame numbers.
TEST_F(MicarrayPrograms, ArecordRecordsEveryFrameAsMicClientDoes) {
  SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN();
  if (tool_missing("arecord")) GTEST_SKIP() << "arecord (alsa-utils) is not installed";
  start_service("counted");
  Program client({MIC_CLIENT_BINARY, "127.0.0.1", "--seconds", "8", "--raw", dir.file("client.raw"), "-q"},
                 dir.file("client.out"));
  Program arecord({"arecord", "-q", "-D", "micarray:127.0.0.1", "-f", "S16_LE", "-c", "12", "-r", "16000", "-d", "5",
                   dir.file("arecord.wav")},
                  dir.file("arecord.out"));
  EXPECT_EQ(arecord.wait_exit(60000), 0) << arecord.err.text;
  EXPECT_EQ(client.wait_exit(60000), 0) << client.err.text;
  const std::string wav = mic_test::read_file(dir.file("arecord.wav"));
  EXPECT_EQ(wav_u16(wav, 22), 12u);
  const std::string audio = wav_data(wav);
  ASSERT_EQ(audio.size(), 5u * STREAM_RATE * FRAME);
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::frames_of(audio, numbers));
  ASSERT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
  const std::string raw = mic_test::read_file(dir.file("client.raw"));
  std::vector<uint32_t> client_numbers;
  ASSERT_TRUE(mic_test::frames_of(raw, client_numbers));
  ASSERT_FALSE(client_numbers.empty());
  // Both joined the same capture; the overlap is what both received.
  uint32_t first = std::max(numbers.front(), client_numbers.front());
  uint32_t last = std::min(numbers.back(), client_numbers.back());
  ASSERT_GT(last, first + 3 * STREAM_RATE) << "the two recordings barely overlap";
  ASSERT_TRUE(mic_test::contiguous_from(client_numbers, client_numbers[0]));
  size_t count = last - first + 1;
  EXPECT_TRUE(mic_test::same_bytes(audio.substr((first - numbers[0]) * FRAME, count * FRAME),
                                   raw.substr((first - client_numbers[0]) * FRAME, count * FRAME)));
}

// ffmpeg's ALSA input and GStreamer's alsasrc: 2 s, 12 channels at 16000 Hz, exact samples.
struct ToolCase {
  const char *name;
  const char *tool;
  std::vector<std::string> argv;  // OUT stands for the output file
};

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

class MicarrayTools : public MicarrayPrograms, public testing::WithParamInterface<ToolCase> {};

TEST_P(MicarrayTools, RecordTwoExactSeconds) {
  SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN();
  if (tool_missing(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " is not installed";
  start_service("normal");
  std::vector<std::string> argv = GetParam().argv;
  for (std::string &arg : argv) {
    if (arg == "OUT") arg = dir.file("out.wav");
    if (arg == "location=OUT") arg = "location=" + dir.file("out.wav");
  }
  Program tool(argv, dir.file("tool.out"));
  ASSERT_EQ(tool.wait_exit(60000), 0) << tool.err.text;
  const std::string wav = mic_test::read_file(dir.file("out.wav"));
  EXPECT_EQ(wav_u16(wav, 22), 12u);
  EXPECT_EQ(wav_u16(wav, 24) | (wav_u16(wav, 26) << 16), 16000u);
  const std::string audio = wav_data(wav);
  EXPECT_EQ(audio.size(), 2u * STREAM_RATE * FRAME);
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::decode_frames(audio, numbers));
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Tools, MicarrayTools,
    testing::Values(ToolCase{"Ffmpeg", "ffmpeg",
                             {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "alsa", "-channels", "12",
                              "-sample_rate", "16000", "-i", "micarray:127.0.0.1", "-af", "atrim=end_sample=32000", "-c:a",
                              "pcm_s16le", "OUT"}},
                    ToolCase{"Gstreamer", "gst-launch-1.0",
                             {"gst-launch-1.0", "-q", "alsasrc", "device=micarray:127.0.0.1",
                              "latency-time=100000", "num-buffers=20", "!",
                              "audio/x-raw,format=S16LE,channels=12,rate=16000", "!", "wavenc", "!", "filesink",
                              "location=OUT"}}),
    [](const testing::TestParamInfo<ToolCase> &info) { return info.param.name; });

// Power of the samples at one frequency (Goertzel), relative to the signal's length.
double power_at(const std::vector<double> &x, double hz, double rate) {
  double w = 2.0 * M_PI * hz / rate, coeff = 2.0 * std::cos(w), s1 = 0, s2 = 0;
  for (double v : x) {
    double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(x.size());
}

// plug: converts to what the program asks: 48000 Hz stereo, the first two channels' tones.
TEST_F(MicarrayPrograms, PlugConvertsToStereoAt48000) {
  SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN();
  if (tool_missing("arecord")) GTEST_SKIP() << "arecord (alsa-utils) is not installed";
  start_service("tones");
  Program arecord({"arecord", "-q", "-D", "plug:micarray:127.0.0.1", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "2",
                   dir.file("two.wav")},
                  dir.file("arecord.out"));
  ASSERT_EQ(arecord.wait_exit(60000), 0) << arecord.err.text;
  const std::string wav = mic_test::read_file(dir.file("two.wav"));
  EXPECT_EQ(wav_u16(wav, 22), 2u);
  EXPECT_EQ(wav_u16(wav, 24) | (wav_u16(wav, 26) << 16), 48000u);
  const std::string audio = wav_data(wav);
  ASSERT_EQ(audio.size(), 2u * 48000 * 4);
  for (unsigned c = 0; c < 2; ++c) {
    std::vector<double> x;
    for (size_t at = 2 * c; at + 2 <= audio.size(); at += 4) x.push_back(static_cast<int16_t>(wav_u16(audio, at)));
    double own = 300.0 + 500.0 * c, other = 300.0 + 500.0 * (1 - c);
    double p_own = power_at(x, own, 48000), p_other = power_at(x, other, 48000), p_far = power_at(x, 5300, 48000);
    EXPECT_GT(p_own, 100 * p_other) << "channel " << c;
    EXPECT_GT(p_own, 100 * p_far) << "channel " << c;
  }
}

// A program that only opens, configures and closes takes no slot of the service.
TEST_F(MicarrayPrograms, ProbingLeavesTheServiceWithoutAClient) {
  start_service("counted");
  {
    Pcm pcm("micarray:127.0.0.1");
    ASSERT_EQ(pcm.open_err, 0);
    ASSERT_EQ(pcm.params_err, 0);
    ASSERT_EQ(snd_pcm_prepare(pcm.pcm), 0);
  }
  usleep(1000000);
  EXPECT_EQ(service->out().find("cur connect client"), std::string::npos) << service->out();
  // The same with a start: the service takes the client.
  Pcm pcm("micarray:127.0.0.1");
  ASSERT_EQ(snd_pcm_start(pcm.pcm), 0);
  EXPECT_TRUE(service->wait_out("cur connect client", 10000)) << service->out();
}

// arecord stopped for longer than its buffer: it reports an overrun, then records current audio
// (the frame numbers jump forward), and ends as asked.
TEST_F(MicarrayPrograms, ArecordPausedPastItsBufferOverrunsThenRecordsCurrentAudio) {
  SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN();
  if (tool_missing("arecord")) GTEST_SKIP() << "arecord (alsa-utils) is not installed";
  start_service("counted");
  Program arecord({"arecord", "-D", "micarray:127.0.0.1", "-f", "S16_LE", "-c", "12", "-r", "16000", "-t", "raw",
                   "--buffer-time=500000", "--period-time=100000", dir.file("paused.raw")},
                  dir.file("arecord.out"));
  // Recording for a second before the pause, however slow the machine.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (mic_test::read_file(dir.file("paused.raw")).size() < STREAM_RATE * FRAME && Clock::now() < deadline)
    usleep(50000);
  kill(arecord.pid, SIGSTOP);
  usleep(3000000);
  kill(arecord.pid, SIGCONT);
  usleep(2000000);
  kill(arecord.pid, SIGINT);
  EXPECT_NE(arecord.wait_exit(30000), -1) << "arecord hangs: " << arecord.err.text;
  EXPECT_NE(arecord.err.text.find("overrun"), std::string::npos) << arecord.err.text;
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(mic_test::frames_of(mic_test::read_file(dir.file("paused.raw")), numbers));
  ASSERT_GT(numbers.size(), STREAM_RATE);
  size_t jumps = 0;
  uint32_t widest = 0;
  for (size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_GT(numbers[i], numbers[i - 1]) << "frame " << i << " goes back";
    if (numbers[i] != numbers[i - 1] + 1) {
      ++jumps;
      widest = std::max(widest, numbers[i] - numbers[i - 1]);
    }
  }
  EXPECT_GE(jumps, 1u);
  // Stopped 3 s with a 0.5 s buffer: what follows the overrun is at least 2 s later, not a backlog.
  EXPECT_GT(widest, 2 * STREAM_RATE);
  // And after the jump it records on: at least a second of current audio.
  EXPECT_GT(numbers.back() - numbers.front() - widest, STREAM_RATE);
}

// The service stopped mid-recording: arecord ends with an error, the file keeps the whole frames.
TEST_F(MicarrayPrograms, ArecordEndsWithAnErrorWhenTheServiceStops) {
  SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN();
  if (tool_missing("arecord")) GTEST_SKIP() << "arecord (alsa-utils) is not installed";
  start_service("counted");
  Program arecord({"arecord", "-D", "micarray:127.0.0.1", "-f", "S16_LE", "-c", "12", "-r", "16000", "-t", "raw",
                   "--period-size=320", "-d", "60", dir.file("cut.raw")},
                  dir.file("arecord.out"));
  ASSERT_TRUE(service->wait_out("cur connect client", 10000));
  usleep(1500000);
  service->signal(SIGINT);
  auto stopped = Clock::now();
  int status = arecord.wait_exit(30000);
  double took = std::chrono::duration<double>(Clock::now() - stopped).count();
  EXPECT_EQ(status, 1) << arecord.err.text;
  EXPECT_LT(took, 20.0);
  EXPECT_NE(arecord.err.text.find("micarray: 127.0.0.1 port 30000: the service closed the connection"), std::string::npos)
      << arecord.err.text;
  EXPECT_NE(arecord.err.text.find("No such device"), std::string::npos) << arecord.err.text;
  const std::string raw = mic_test::read_file(dir.file("cut.raw"));
  EXPECT_EQ(raw.size() % FRAME, 0u);
  EXPECT_GE(raw.size(), STREAM_RATE * FRAME / 2);
  EXPECT_TRUE(mic_test::gapless_from_a_period(raw));
}

// A sound server with the plugin as its source: PulseAudio in this namespace, with a runtime
// directory of its own, module-alsa-source on micarray, recorded with parecord.
TEST_F(MicarrayPrograms, PulseAudioRecordsThroughThePlugin) {
  SKIP_UNLESS_PROGRAMS_CAN_LOAD_THE_PLUGIN();
  if (tool_missing("pulseaudio") || tool_missing("parecord")) GTEST_SKIP() << "pulseaudio or pulseaudio-utils is not installed";
  start_service("normal");
  const std::string runtime = dir.file("runtime");
  mkdir(runtime.c_str(), 0700);
  const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime, "HOME=" + dir.path,
                                        "PULSE_RUNTIME_PATH=" + runtime + "/pulse", "PULSE_STATE_PATH=" + dir.file("state"),
                                        "PULSE_SERVER=unix:" + runtime + "/native"};
  Program daemon({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                  "--log-target=stderr", "-L", "module-native-protocol-unix socket=" + runtime + "/native auth-anonymous=1",
                  "-L", "module-alsa-source device=micarray:127.0.0.1 source_name=board rate=16000 channels=12 tsched=0 "
                  "channel_map=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9,aux10,aux11"},
                 dir.file("pulse.out"), env);
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (access((runtime + "/native").c_str(), F_OK) != 0 && Clock::now() < deadline) {
    if (daemon.wait_exit(100) != -1) break;
  }
  ASSERT_EQ(access((runtime + "/native").c_str(), F_OK), 0) << "PulseAudio did not start: " << daemon.err.drain();
  Program record({"parecord", "-d", "board", "--raw", "--format=s16le", "--rate=16000", "--channels=12",
                  "--channel-map=aux0,aux1,aux2,aux3,aux4,aux5,aux6,aux7,aux8,aux9,aux10,aux11"},
                 dir.file("pulse.raw"), env);
  usleep(3000000);
  kill(record.pid, SIGINT);
  record.wait_exit(20000);
  const std::string raw = mic_test::read_file(dir.file("pulse.raw"));
  EXPECT_GE(raw.size(), STREAM_RATE * FRAME) << record.err.text << daemon.err.drain();
  std::vector<uint32_t> numbers;
  EXPECT_TRUE(mic_test::frames_of(raw, numbers));
  ASSERT_FALSE(numbers.empty());
  EXPECT_TRUE(mic_test::contiguous_from(numbers, numbers[0]));
}

}  // namespace
