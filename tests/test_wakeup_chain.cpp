// The wake-up to recording to stop chain in one process with real threads: the recording
// watchdog, the serial listener on a pseudo-terminal feeding the real parser, and a caller that
// starts a recording on a thread of its own whenever a wake-up is pending, as the component
// that drives the recorder would. No fork, so it runs under ThreadSanitizer as well.
#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_task_mic_dev.h"
#include "com_test.h"
#include "record.h"
#include "service_harness.h"
#include "simarray_bytes.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int RECORDINGS = 2;
constexpr size_t FRAME_BYTES = 32;  // 16 channels of S16_LE
constexpr double RATE = 16000;

// A checksum-correct wake-up frame (type 4) whose record carries angle.
std::string wakeup_frame(int angle) {
  const std::string payload =
      R"({"content":{"info":"{\"ivw\":{\"angle\":)" + std::to_string(angle) + R"(}}"}})";
  std::string frame = {'\xA5', '\x01', '\x04', static_cast<char>(payload.size() & 0xFF),
                       static_cast<char>(payload.size() >> 8), '\x01', '\x00'};
  frame += payload;
  uint8_t sum = 0;
  for (char b : frame) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
  frame += static_cast<char>(-sum);
  return frame;
}

using mic_test::read_file;

using mic_test::eventually;

std::atomic<int32_t> signals_on_watchdog{0};
pthread_t watchdog_thread;

void note_signal(int) {
  if (pthread_equal(pthread_self(), watchdog_thread)) signals_on_watchdog.fetch_add(1);
}

// The caller's progress; process-wide, since its thread outlives a test that fails early.
std::mutex caller_lock;
std::condition_variable caller_changed;
int recordings_done = 0;

// Waits for a pending wake-up (blocking on the flag the parser raises), records until the
// recording stops, and again.
void caller(int32_t fd) {
  for (int i = 0; i < RECORDINGS; ++i) {
    for (int32_t awake = if_awake.load(); awake == 0; awake = if_awake.load()) if_awake.wait(awake);
    get_the_record_sound(fd, nullptr);
    std::lock_guard<std::mutex> guard(caller_lock);
    ++recordings_done;
    caller_changed.notify_all();
  }
}

// This process's standard output in a file for the test's life. gtest reports into it as well,
// so on a failure the whole log, reports included, is played back at the end.
struct StdoutLog {
  std::unique_ptr<mic_test::CapturedStdout> capture = std::make_unique<mic_test::CapturedStdout>();
  std::string text() { return capture->text(); }
  ~StdoutLog() {
    const std::string all = capture->text();
    capture.reset();
    if (testing::Test::HasFailure()) fwrite(all.data(), 1, all.size(), stdout);
  }
};

// The watchdog's wait as it ships (a real sleep that signals do not cut short), a tenth as
// long: the chain runs on the service's own sleep, signals and all, in a tenth of the time, and
// the ten seconds asked for are checked.
void (*shipped_sleep)(time_t seconds) = nullptr;
std::atomic<int64_t> seconds_asked{0};
void tenth_of_the_sleep(time_t seconds) {
  seconds_asked.store(seconds);
  shipped_sleep(seconds / 10);
}
constexpr int SCALE = 10;

bool recordings_reach(int count, Clock::duration deadline) {
  std::unique_lock<std::mutex> guard(caller_lock);
  return caller_changed.wait_for(guard, deadline, [count] { return recordings_done >= count; });
}

TEST(WakeupChain, AWakeUpRecordsUntilTheWatchdogStopsItTenSecondsLater) {
  shipped_sleep = watchdog_sleep;
  watchdog_sleep = tenth_of_the_sleep;
  mic_test::TempDir dir;
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  // Before this process's first libasound call: the configuration is read once.
  setenv("ALSA_CONFIG_PATH",
         (std::string(SIMARRAY_STOCK_CONF) + ":" + SIMARRAY_CONF_DIR + "/normal.conf").c_str(), 1);
  const int null_in = open("/dev/null", O_RDONLY);
  dup2(null_in, STDIN_FILENO);
  close(null_in);
  StdoutLog captured;

  struct sigaction on_signal {};
  on_signal.sa_handler = note_signal;  // no SA_RESTART: an interrupted sleep returns early
  sigemptyset(&on_signal.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &on_signal, nullptr), 0);
  ASSERT_EQ(pthread_create(&watchdog_thread, nullptr, time_count, nullptr), 0);
  pthread_detach(watchdog_thread);

  int master = -1, slave = -1;
  char pty_name[128] = {};
  ASSERT_EQ(openpty(&master, &slave, pty_name, nullptr, nullptr), 0);
  const std::string pty_path = pty_name;
  std::thread(serial_wakeup_listener, pty_path.c_str()).detach();
  // Written before the listener has configured (and flushed) the line, a frame would be lost.
  ASSERT_TRUE(eventually(
      [slave] {
        termios t{};
        tcgetattr(slave, &t);
        return t.c_lflag == 0 && cfgetispeed(&t) == B115200;
      },
      20s));

  const int32_t fd = open("fd.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::thread(caller, fd).detach();
  auto send = [master](int angle) {
    const std::string frame = wakeup_frame(angle);
    ASSERT_EQ(write(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };

  size_t recorded_before = 0;
  for (int round = 0; round < RECORDINGS; ++round) {
    // The first recording undisturbed: only the recorder's start can wake the watchdog then,
    // since a signal on the watchdog's thread would end its wait as well.
    const bool with_signals = round > 0;
    SCOPED_TRACE("recording " + std::to_string(round + 1) + (with_signals ? ", with signals" : ""));
    send(30 + round);
    ASSERT_TRUE(eventually([] { return init_success.load() == 0; }, 30s))
        << "no recording started after the wake-up";
    const auto recording_seen = Clock::now();
    // During the ten seconds (one here): signals handled on the watchdog's thread, and another
    // wake-up.
    auto signal_at = [&](Clock::duration when) {
      std::this_thread::sleep_until(recording_seen + when / SCALE);
      if (with_signals) pthread_kill(watchdog_thread, SIGUSR1);
    };
    signal_at(2s);
    std::this_thread::sleep_until(recording_seen + 4s / SCALE);
    send(90);
    signal_at(6s);
    signal_at(8s);

    ASSERT_TRUE(eventually([] { return if_awake.load() == 0; }, 30s)) << "never stopped";
    EXPECT_EQ(seconds_asked.load(), 10) << "the watchdog's wait";
    // The watchdog counts from a moment no later than this test saw the recording (it polls).
    EXPECT_GE(Clock::now() - recording_seen, 9900ms / SCALE) << "the watchdog stopped early";
    ASSERT_TRUE(recordings_reach(round + 1, 30s)) << "the recording did not end";
    EXPECT_EQ(init_success.load(), 1);
    EXPECT_EQ(if_awake.load(), 0);
    EXPECT_EQ(record_finish.load(), 1);

    // The watchdog's ten seconds (one), and the period in which the stop arrived: no more than
    // a few periods either side, and short of the 14 s (1.4) that a wait restarted by the second
    // wake-up would give, or the 18 s (1.8) of one restarted by the last signal.
    const std::string base = read_file("base.pcm");
    ASSERT_GE(base.size(), recorded_before);
    const std::string added = base.substr(recorded_before);
    recorded_before = base.size();
    ASSERT_EQ(added.size() % FRAME_BYTES, 0u);
    const size_t frames = added.size() / FRAME_BYTES;
    EXPECT_GE(frames, 9.5 * RATE / SCALE);
    EXPECT_LE(frames, 13 * RATE / SCALE);
    // Each recording opens the device anew, whose frame numbers start again at 0.
    EXPECT_TRUE(mic_test::same_bytes(added, mic_test::simarray_bytes(0, frames, 16,
                                                                     SND_PCM_FORMAT_S16_LE)));
  }
  EXPECT_EQ(signals_on_watchdog.load(), 3 * (RECORDINGS - 1));
  EXPECT_TRUE(mic_test::same_bytes(read_file("fd.out"), read_file("base.pcm")));
  const std::string out = captured.text();
  EXPECT_EQ(mic_test::count_of(out, "\n正在录音........\n"), RECORDINGS);
  EXPECT_EQ(mic_test::count_of(out, "停止录音........\n"), RECORDINGS);
  EXPECT_EQ(mic_test::count_of(out, "snd_pcm_readi"), 0) << out.substr(0, 2000);
  ASSERT_EQ(chdir("/"), 0);
  watchdog_sleep = shipped_sleep;
}

}  // namespace
