// The capture hub: in this process (the connection manager's loop run from the test, also under
// ThreadSanitizer with the copy's writer), and in the service on the simulated array: the device's failures and the
// copy "test.pcm".
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_hub.h"
#include "monotonic_time.h"
#include "event_loop.h"
#include "mid_task_socket.h"
#include "record.h"
#include "service_harness.h"
#include "service_on_array.h"
#include "simarray_bytes.h"
#include "stream_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using mic_test::count_of;
using mic_test::Service;
using mic_test::TempDir;

using mic_test::frames_of;
using mic_test::gapless_from_a_period;
using mic_test::PERIOD_BYTES;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the hub in this process ----

// The connection manager's loop runs from the test's own thread: each pass waits at most a few
// milliseconds, so the test reads its clients between passes.

// What arrived on fd while the loop ran, until want bytes, end of file or timeout_ms.
std::string pump_receive(int fd, size_t want, int timeout_ms, bool *closed = nullptr) {
  std::string got;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < want && Clock::now() < deadline) {
    connection_loop_pass(-1, 5);
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(fd, buffer, std::min(sizeof buffer, want - got.size()), MSG_DONTWAIT);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
        if (got.size() >= want) break;
        continue;
      }
      if (n == 0) {
        if (closed) *closed = true;
        return got;
      }
      break;
    }
  }
  return got;
}
// What is waiting on fd now.
std::string waiting_bytes(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.append(buffer, static_cast<size_t>(n));
  return got;
}
std::string pump_until_closed(int fd, int timeout_ms) {
  bool closed = false;
  std::string got = pump_receive(fd, SIZE_MAX, timeout_ms, &closed);
  if (!closed) ADD_FAILURE() << "not closed within " << timeout_ms << " ms";
  return got;
}

// One slot as the listener and a client task use it: the client's end of its connection, and
// the client task's end of the channel.
struct FakeClient {
  int client = -1;
  int task = -1;
  int service_channel = -1;  // the hub's end, closed by the hub
  ~FakeClient() { drop(); }
  void drop() {
    if (client >= 0) close(client);
    if (task >= 0) close(task);
    client = task = -1;
  }
  // Attaches a fresh connection and channel to slot; false when the loop refuses.
  bool attach(int32_t slot) {
    drop();
    int conn[2], channel[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, conn) != 0) return false;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return false;
    client = conn[0];
    task = channel[1];
    service_channel = channel[0];
    if (attach_client_connection(slot, conn[1], channel[0]) == 0) return true;
    close(conn[1]);
    close(channel[0]);
    return false;
  }
  // Asks for the stream and returns the hub's verdicts within timeout_ms (until end of file).
  std::string ask(int timeout_ms = 10000) {
    char ask = 'R';
    send(task, &ask, 1, MSG_NOSIGNAL);
    return verdicts(timeout_ms, 1);
  }
  std::string verdicts(int timeout_ms, size_t count = SIZE_MAX) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count && Clock::now() < deadline) {
      connection_loop_pass(-1, 5);
      char v;
      ssize_t n = recv(task, &v, 1, MSG_DONTWAIT);
      if (n == 0) break;
      if (n == 1) got += v;
    }
    return got;
  }
};

// The hub of this process on a variant of the simulated array, in a directory of its own (the
// copy goes to the working directory). ALSA reads its configuration once per process, and each
// test case runs as a process of its own.
struct HubInThisProcess : testing::Test {
  TempDir dir;
  std::string old_dir;
  void start(const std::string &variant) {
    setenv("ALSA_CONFIG_PATH", mic_test::simarray_alsa_config(variant).c_str(), 1);
    char here[4096];
    old_dir = getcwd(here, sizeof here) ? here : "/";
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_EQ(capture_hub_start(), 0);
  }
  ~HubInThisProcess() override {
    if (!old_dir.empty() && chdir(old_dir.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_dir;
  }
};

TEST_F(HubInThisProcess, StreamsToEveryAttachedSlotAndClosesADetachedOneAtOnce) {
  start("normal");
  FakeClient steady[2];
  ASSERT_TRUE(steady[0].attach(0));
  ASSERT_TRUE(steady[1].attach(2));
  EXPECT_EQ(steady[0].ask(), "S");
  EXPECT_EQ(steady[1].ask(), "S");
  FakeClient taken;
  EXPECT_FALSE(taken.attach(2)) << "slot 2 is attached already";
  EXPECT_EQ(attach_client_connection(10, 0, 0), -1);

  // Slot 5 comes and goes while the two stream: each visit gets whole periods of the same
  // capture, and its connection closes the moment it is detached.
  std::string received[2];
  auto read_steady = [&](int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    do {
      connection_loop_pass(-1, 5);
      for (int i = 0; i < 2; ++i) received[i] += waiting_bytes(steady[i].client);
    } while (Clock::now() < until);
  };
  for (int visit = 0; visit < 40; ++visit) {
    SCOPED_TRACE("visit " + std::to_string(visit));
    FakeClient visitor;
    ASSERT_TRUE(visitor.attach(5));
    if (visit % 4 == 3) {  // detached before it asked
      release_client_connection(5);
      EXPECT_EQ(pump_until_closed(visitor.client, 5000), "");
      continue;
    }
    ASSERT_EQ(visitor.ask(), "S");
    std::string first = pump_receive(visitor.client, PERIOD_BYTES, 10000);
    EXPECT_TRUE(gapless_from_a_period(first));
    read_steady(5);
    release_client_connection(5);
    std::string rest = pump_until_closed(visitor.client, 5000);
    EXPECT_EQ((first + rest).size() % PERIOD_BYTES, 0u) << "a cut period";
    EXPECT_EQ(visitor.verdicts(5000), "") << "the channel closes too";
  }
  read_steady(300);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("steady " + std::to_string(i));
    EXPECT_TRUE(gapless_from_a_period(received[i]));
  }
  std::vector<uint32_t> first_numbers;
  ASSERT_TRUE(frames_of(received[0], first_numbers));
  EXPECT_EQ(first_numbers.at(0), 0u) << "the first stream of a fresh open starts at frame 0";

  release_client_connection(0);
  release_client_connection(2);
  for (FakeClient &s : steady) {
    pump_until_closed(s.client, 5000);
    EXPECT_EQ(s.verdicts(2000), "");
  }
  // Closed with the last slot: a new one gets a fresh open, from frame 0 again.
  FakeClient again;
  ASSERT_TRUE(again.attach(0));
  ASSERT_EQ(again.ask(), "S");
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(frames_of(pump_receive(again.client, PERIOD_BYTES, 10000), numbers));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers[0], 0u);
  release_client_connection(0);
}

// Ten streaming slots: once each task has asked for its stream, the loop's wait watches the
// device alone (no channel, none of the log), and a pass changes nothing in the watched set.
TEST_F(HubInThisProcess, WithTenStreamsTheWaitWatchesTheDeviceAloneAndTheSetStaysAsItIs) {
  start("normal");
  FakeClient clients[CLIENT_TASK_SLOTS];
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) {
    ASSERT_TRUE(clients[i].attach(i));
    EXPECT_TRUE(loop_watches(clients[i].service_channel)) << "slot " << i << " before its task asked";
  }
  for (FakeClient &c : clients) ASSERT_EQ(c.ask(), "S");
  for (FakeClient &c : clients) ASSERT_EQ(pump_receive(c.client, PERIOD_BYTES, 10000).size(), PERIOD_BYTES);
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i)
    EXPECT_FALSE(loop_watches(clients[i].service_channel)) << "slot " << i << " is streaming";
  EXPECT_EQ(loop_watched_count(), 1) << "the device's one descriptor";

  const uint64_t changes_before = loop_set_changes();
  std::string received[CLIENT_TASK_SLOTS];
  auto until = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < until) {
    connection_loop_pass(-1, 5);
    for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) received[i] += waiting_bytes(clients[i].client);
  }
  EXPECT_EQ(loop_set_changes(), changes_before) << "the watched set changed while nothing came or went";
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    EXPECT_GE(received[i].size(), 10 * PERIOD_BYTES);
    EXPECT_TRUE(gapless_from_a_period(received[i]));
  }
  for (int32_t i = 0; i < CLIENT_TASK_SLOTS; ++i) release_client_connection(i);
  connection_loop_pass(-1, 5);
  EXPECT_EQ(loop_watched_count(), 0) << "the device closes with the last slot";
}

// A descriptor that epoll refuses (a regular file: the log redirected to one) counts as ready
// while it is watched, as poll has it, and holds no wait up once it is unwatched or removed: a
// wait then sleeps its whole timeout again instead of returning at once.
void count_run(int32_t, uint32_t revents, void *context) {
  if (revents & POLLOUT) ++*static_cast<int *>(context);
}

TEST(EventLoop, ARegularFileIsReadyWhileWatchedAndLetsTheWaitSleepOnceUnwatchedOrRemoved) {
  TempDir dir;
  const int file = open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int runs = 0;
  auto waits_its_timeout = [] {
    const auto t0 = Clock::now();
    const int32_t handled = loop_wait(300);
    return handled == 0 && seconds_since(t0) >= 0.25;
  };
  ASSERT_EQ(loop_add_source(file, POLLOUT, count_run, &runs), 0);
  // Ready at once: a wait for a minute returns with its handler run.
  EXPECT_EQ(loop_wait(60000), 1);
  EXPECT_EQ(runs, 1);
  loop_watch(file, 0);
  EXPECT_TRUE(waits_its_timeout()) << "unwatched, it still cut the wait short";
  EXPECT_EQ(runs, 1);
  loop_watch(file, POLLOUT);
  EXPECT_EQ(loop_wait(60000), 1);
  EXPECT_EQ(runs, 2);
  // Removed while watched.
  loop_remove_source(file);
  close(file);
  EXPECT_TRUE(waits_its_timeout()) << "removed, it still cut the wait short";
  EXPECT_EQ(runs, 2);
}

// A client task that ends before it asks for its stream: the end of its channel is read, and the
// channel leaves the wait and is closed (a hang-up left in the wait's set would wake every pass
// at once, for ever). Whatever errno an earlier call left behind: an end of file sets none.
// Clients taken while the device is closed may use every descriptor the process has left (a
// service short of descriptors); the device's open still finds its own, and the client streams.
TEST_F(HubInThisProcess, ClientsThatTookEveryDescriptorLeaveTheDeviceItsOwn) {
  start("normal");
  FakeClient client;
  ASSERT_TRUE(client.attach(0));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const int err = errno;
  std::string verdicts = client.ask();
  const bool device_open = capture_hub_device_open();
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_EQ(err, EMFILE);
  EXPECT_EQ(verdicts, "S");
  EXPECT_TRUE(device_open);
  EXPECT_EQ(pump_receive(client.client, PERIOD_BYTES, 10000).size(), PERIOD_BYTES);
}

TEST_F(HubInThisProcess, AChannelThatEndsBeforeItsTaskAskedLeavesTheWait) {
  start("normal");
  for (int stale : {EAGAIN, EINTR}) {
    SCOPED_TRACE(std::strerror(stale));
    FakeClient gone;
    ASSERT_TRUE(gone.attach(3));
    EXPECT_TRUE(loop_watches(gone.service_channel));
    close(gone.task);
    gone.task = -1;
    errno = stale;
    connection_loop_pass(-1, 1000);
    EXPECT_FALSE(loop_watches(gone.service_channel));
    EXPECT_EQ(loop_watched_count(), 0);
    release_client_connection(3);
    EXPECT_EQ(pump_until_closed(gone.client, 5000), "") << "no stream for a task that never asked";
  }
}

struct VerdictCase {
  const char *variant;
  const char *verdicts;  // what a client task is told, in order
  bool audio;
};
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.variant; }

class HubVerdicts : public HubInThisProcess, public testing::WithParamInterface<VerdictCase> {};

// The device that cannot be opened, or is lost: every client task is told so and ends.
TEST_P(HubVerdicts, EveryClientTaskIsToldWhatBecameOfTheDevice) {
  const VerdictCase &vc = GetParam();
  start(vc.variant);
  FakeClient clients[3];
  for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(clients[i].attach(i));
  for (FakeClient &c : clients) {
    char ask = 'R';
    send(c.task, &ask, 1, MSG_NOSIGNAL);
  }
  for (FakeClient &c : clients) {
    EXPECT_EQ(c.verdicts(10000, std::string(vc.verdicts).size()), vc.verdicts);
    std::string audio = pump_receive(c.client, SIZE_MAX, 200);
    EXPECT_EQ(!audio.empty(), vc.audio);
  }
  for (int32_t i = 0; i < 3; ++i) release_client_connection(i);
}

INSTANTIATE_TEST_SUITE_P(Variants, HubVerdicts,
                         testing::Values(VerdictCase{"nodevice", "F", false}, VerdictCase{"noplug16", "F", false},
                                         VerdictCase{"unplug", "SL", true}, VerdictCase{"stall", "SL", true}),
                         [](const testing::TestParamInfo<VerdictCase> &info) { return std::string(info.param.variant); });

// The hub's clock, moved by the test alone.
std::atomic<int64_t> hub_test_now_ms{100000};
int64_t hub_test_clock() { return hub_test_now_ms.load(); }

// A device that stops delivering is lost exactly 2 s after its last period: not a millisecond
// earlier, and at once when the time has come (the clock is the test's own, frozen meanwhile).
TEST_F(HubInThisProcess, ADeviceWithoutAPeriodIsLostTwoSecondsAfterItsLastOne) {
  monotonic_clock_source.store(hub_test_clock);
  start("stall");
  FakeClient client;
  ASSERT_TRUE(client.attach(0));
  ASSERT_EQ(client.ask(), "S");
  // The stall comes after frame 3200, 50 periods; every one of them arrived at 100000 ms.
  ASSERT_EQ(pump_receive(client.client, 50 * PERIOD_BYTES, 10000).size(), 50 * PERIOD_BYTES);
  EXPECT_EQ(pump_receive(client.client, SIZE_MAX, 200), "") << "nothing after the stall";
  hub_test_now_ms.store(100000 + 1999);
  EXPECT_EQ(client.verdicts(200), "") << "lost before 2 s had passed";
  EXPECT_TRUE(capture_hub_device_open());
  hub_test_now_ms.store(100000 + 2000);
  EXPECT_EQ(client.verdicts(2000, 1), "L");
  EXPECT_FALSE(capture_hub_device_open());
  release_client_connection(0);
  monotonic_clock_source.store(nullptr);
}

// A client task of a lost open that has not ended (its channel still open) keeps nobody's device
// open: once the client of the next open leaves, the device closes.
TEST_F(HubInThisProcess, ATaskOfALostOpenThatLivesOnDoesNotKeepTheNextOpenOpen) {
  monotonic_clock_source.store(hub_test_clock);
  hub_test_now_ms.store(100000);
  start("stall");
  FakeClient stuck;
  ASSERT_TRUE(stuck.attach(0));
  ASSERT_EQ(stuck.ask(), "S");
  ASSERT_EQ(pump_receive(stuck.client, 50 * PERIOD_BYTES, 10000).size(), 50 * PERIOD_BYTES);
  hub_test_now_ms.store(100000 + 2000);
  ASSERT_EQ(stuck.verdicts(2000, 1), "L");
  // The stuck task's channel stays open: it has not ended.
  FakeClient next;
  ASSERT_TRUE(next.attach(1));
  ASSERT_EQ(next.ask(), "S");
  EXPECT_TRUE(capture_hub_device_open());
  EXPECT_EQ(pump_receive(next.client, PERIOD_BYTES, 10000).size(), PERIOD_BYTES);
  release_client_connection(1);
  pump_receive(stuck.client, SIZE_MAX, 100);
  EXPECT_FALSE(capture_hub_device_open()) << "held open for a task of the lost open";
  release_client_connection(0);
  monotonic_clock_source.store(nullptr);
}

// ---- the service ----

// CPU the service uses over ms while nothing happens: an idle service sleeps.
double idle_cpu(Service &service, int ms) {
  double before = mic_test::process_cpu_seconds(service.pid);
  usleep(static_cast<useconds_t>(ms) * 1000);
  service.out();
  service.err();
  return mic_test::process_cpu_seconds(service.pid) - before;
}

using mic_test::client_task_pids;
using mic_test::exit_line;

class DeviceLoss : public mic_test::ServiceOnArray {};

// A client task of a lost open that has not ended (stopped before it could read its verdict):
// it keeps its lost state and gets nothing more, and it holds nothing that keeps the device from
// opening again for the next client at once.
TEST_F(DeviceLoss, AStoppedTaskOfALostOpenIsNotServedAndHoldsNoOneBack) {
  ASSERT_TRUE(start("unplug"));
  int stopped_client = mic_test::connect_loopback(30000);
  ASSERT_GE(stopped_client, 0);
  std::string before_loss = mic_test::receive_bytes(stopped_client, PERIOD_BYTES, 10000);
  ASSERT_EQ(before_loss.size(), PERIOD_BYTES);
  ASSERT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11000\r\n"));
  std::vector<std::string> pids = client_task_pids(service->out());
  ASSERT_EQ(pids.size(), 1u);
  const pid_t stopped = std::stoi(pids[0]);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  ASSERT_TRUE(service->wait_err("capture device lost: No such device\n")) << service->err();

  int next = mic_test::connect_loopback(30000);
  ASSERT_GE(next, 0);
  std::string next_stream = mic_test::receive_bytes(next, PERIOD_BYTES, 10000);
  std::vector<uint32_t> numbers;
  EXPECT_TRUE(frames_of(next_stream, numbers));
  EXPECT_FALSE(numbers.empty()) << "the next client got no audio while a stopped task of the lost open lived";
  if (!numbers.empty()) {
    EXPECT_EQ(numbers[0], 0u) << "a fresh open";
  }
  // The next open is lost in its turn after 3200 frames; the stopped task's client had nothing
  // of it.
  mic_test::read_until_closed(next, 20000);
  std::string stopped_stream = before_loss + mic_test::receive_for(stopped_client, 300);
  EXPECT_TRUE(gapless_from_a_period(stopped_stream));
  EXPECT_LE(stopped_stream.size(), 3200 * STREAM_FRAME_BYTES) << "the stopped task's client was served after its open was lost";
  EXPECT_EQ(count_of(service->err(), "simarray: opened\n"), 2);

  kill(stopped, SIGCONT);
  EXPECT_EQ(mic_test::read_until_closed(stopped_client, 20000), "") << "nothing after the loss, then the end";
  EXPECT_TRUE(service->wait_out(exit_line(pids[0], 1)));
  close(stopped_client);
  close(next);
}

class DeviceReopen : public mic_test::ServiceOnArray {};

// Each open of the device takes its period buffers anew: reopened three times and ended with
// SIGINT, the service leaks none of them (the leak check runs in a sanitized build).
TEST_F(DeviceReopen, EveryOpenGivesBackWhatItTookAndSigintEndsWithZero) {
  ASSERT_TRUE(start("counted"));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("open " + std::to_string(round));
    int client = mic_test::connect_loopback(30000);
    ASSERT_GE(client, 0);
    EXPECT_EQ(mic_test::receive_bytes(client, 2 * PERIOD_BYTES, 10000).size(), 2 * PERIOD_BYTES);
    close(client);
    ASSERT_TRUE(service->wait_err("simarray: closed\n", 10000, round)) << service->err();
  }
  service->signal(SIGINT);
  int status = service->wait_exit(20000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << service->err();
}

// ---- the device's faults, as three clients and the log see them ----

// What the clients of a fault see: every connection closed before any audio (the device does
// not open); the stream up to frame 3200, then the close (the device is lost); one gap of whole
// periods in a stream that goes on (an overrun); or a stream without a gap (a read that failed
// now and then, each tried again).
constexpr int SEEN_NO_AUDIO = 0;
constexpr int SEEN_CLOSED = 1;
constexpr int SEEN_ONE_GAP = 2;
constexpr int SEEN_GAPLESS = 3;

struct DeviceFaultCase {
  const char *variant;
  int seen;
  const char *line;  // the service's line for it on standard error
  int lines;         // how often: exactly, or at least -lines when negative
  int errors_before = 0;  // failed reads reported before a loss
};
void PrintTo(const DeviceFaultCase &c, std::ostream *os) { *os << c.variant; }

class DeviceFault : public mic_test::ServiceOnArray, public testing::WithParamInterface<DeviceFaultCase> {};

TEST_P(DeviceFault, EveryClientSeesItAsTheTableSaysAndTheServiceSaysItAsOften) {
  const DeviceFaultCase &fc = GetParam();
  ASSERT_TRUE(start(fc.variant));
  mic_test::Clients clients;
  ASSERT_TRUE(clients.connect(3));
  if (fc.seen == SEEN_NO_AUDIO) {
    for (int fd : clients.fds) EXPECT_EQ(mic_test::read_until_closed(fd, 20000), "") << "no audio";
    std::vector<std::string> pids = client_task_pids(service->out());
    ASSERT_EQ(pids.size(), 3u);
    for (const std::string &pid : pids) EXPECT_TRUE(service->wait_out(exit_line(pid, 1))) << pid;
    EXPECT_EQ(count_of(service->out(), "cccccccccccc\r\n"), 6) << "both marker lines of each client task";
    EXPECT_LT(idle_cpu(*service, 1000), 0.2);
  }
  if (fc.seen == SEEN_CLOSED) {
    // The device goes while three clients stream: each client's connection closes, the service
    // says so once and idles, and the next client opens it afresh.
    for (int fd : clients.fds) {
      auto started = Clock::now();
      std::string stream = mic_test::read_until_closed(fd, 20000);
      std::vector<uint32_t> numbers;
      EXPECT_TRUE(frames_of(stream, numbers));
      EXPECT_FALSE(numbers.empty());
      EXPECT_LE(numbers.empty() ? 0 : numbers.back(), 3200u) << "nothing after the device went";
      EXPECT_LT(seconds_since(started), 15) << "the connection did not close";
    }
    ASSERT_TRUE(service->wait_err(fc.line)) << service->err();
    std::vector<std::string> pids = client_task_pids(service->out());
    ASSERT_EQ(pids.size(), 3u);
    for (const std::string &pid : pids) EXPECT_TRUE(service->wait_out(exit_line(pid, 1))) << pid;
    EXPECT_TRUE(service->wait_err("simarray: closed\n"));
    EXPECT_LT(idle_cpu(*service, 2000), 0.2);
    EXPECT_LT(count_of(service->err(), "\n"), 10) << "a few lines, not one per retry:\n" << service->err();
    // A device that is gone is lost at its first failed read, not retried; one that fails every
    // read, at its fifth.
    std::string before_loss = service->err().substr(0, service->err().find(fc.line));
    EXPECT_EQ(count_of(before_loss, "error from read"), fc.errors_before) << service->err();

    int next = mic_test::connect_loopback(30000);
    ASSERT_GE(next, 0);
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(frames_of(mic_test::receive_bytes(next, PERIOD_BYTES, 10000), numbers));
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers[0], 0u) << "a fresh open";
    EXPECT_TRUE(service->wait_err("simarray: opened\n", 10000, 2));
    close(next);
  }
  if (fc.seen == SEEN_ONE_GAP || fc.seen == SEEN_GAPLESS) {
    // 3200 frames are 0.2 s; three seconds hold the fault and plenty after it (15 of them for a
    // fault every 3200 frames: three times the failed reads in a row that count as a loss).
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) clients.pump(10);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      std::vector<uint32_t> numbers;
      ASSERT_TRUE(frames_of(clients.received[i], numbers));
      ASSERT_FALSE(numbers.empty()) << "the stream ended:\n" << service->err();
      size_t gaps = 0;
      EXPECT_TRUE(mic_test::gaps_are_whole_periods(numbers, STREAM_PERIOD_FRAMES, &gaps));
      EXPECT_EQ(gaps, fc.seen == SEEN_ONE_GAP ? 1u : 0u);
      EXPECT_GE(numbers.back() - numbers.front(), 2 * STREAM_RATE) << "the stream stopped";
    }
    EXPECT_EQ(count_of(service->err(), "capture device lost"), 0) << service->err();
  }
  int said = count_of(service->err(), fc.line);
  if (fc.lines >= 0) EXPECT_EQ(said, fc.lines) << service->err();
  else EXPECT_GE(said, -fc.lines) << service->err();
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DeviceFault,
    testing::Values(DeviceFaultCase{"nodevice", SEEN_NO_AUDIO, "unable to open pcm device: No such file or directory\n", -1},
                    DeviceFaultCase{"unplug", SEEN_CLOSED, "capture device lost: No such device\n", 1},
                    // A device in a bad state is as gone as an unplugged one.
                    DeviceFaultCase{"bad_state", SEEN_CLOSED, "capture device lost: File descriptor in bad state\n", 1},
                    DeviceFaultCase{"stall", SEEN_CLOSED, "capture device lost: no period for 2 seconds\n", 1},
                    // The poll wakes once a period without data: no period still.
                    DeviceFaultCase{"stall_wakes", SEEN_CLOSED, "capture device lost: no period for 2 seconds\n", 1},
                    // However the overrun falls (on a period's boundary, 10 frames into a period,
                    // or after reads that returned parts of that period), the frames read before
                    // it are not sent: the gap is whole periods.
                    DeviceFaultCase{"overrun", SEEN_ONE_GAP, "overrun occured\n", 1},
                    DeviceFaultCase{"short_read", SEEN_ONE_GAP, "overrun occured\n", 1},
                    DeviceFaultCase{"steps16_overrun", SEEN_ONE_GAP, "overrun occured\n", 1},
                    // A read error every 3200 frames is reported, its read tried again: no loss.
                    DeviceFaultCase{"read_errors", SEEN_GAPLESS, "error from read: Input/output error\n", -10},
                    // Four failed reads in a row, again and again, are no loss: a period between
                    // them starts the count afresh. Five in a row are.
                    DeviceFaultCase{"read_errors4", SEEN_GAPLESS, "error from read: Input/output error\n", -40},
                    DeviceFaultCase{"read_errors5", SEEN_CLOSED, "capture device lost: Input/output error\n", 1, 4}),
    [](const testing::TestParamInfo<DeviceFaultCase> &info) { return std::string(info.param.variant); });

// ---- the copy ----

struct CapCase {
  const char *label;
  uint64_t cap_bytes;
};
void PrintTo(const CapCase &c, std::ostream *os) { *os << c.label; }

class LiveCopyCap : public mic_test::ServiceOnArray, public testing::WithParamInterface<CapCase> {};

// The copy stops at its cap, rounded down to whole periods (100 periods here, 0.4 s), with one
// line, while the stream runs on for 2 s more.
TEST_P(LiveCopyCap, StopsAtItsCapOnAWholePeriodWithOneLineWhileTheStreamGoesOn) {
  mic_test::ServiceOptions options;
  options.binary = MIC_TEST_SERVICE_BINARY;
  options.env.push_back("MIC_TEST_COPY_CAP_BYTES=" + std::to_string(GetParam().cap_bytes));
  ASSERT_TRUE(start("normal", options));
  int client = mic_test::connect_loopback(30000);
  ASSERT_GE(client, 0);
  std::string stream = mic_test::receive_bytes(client, 600 * PERIOD_BYTES, 20000);
  EXPECT_EQ(stream.size(), 600 * PERIOD_BYTES);
  EXPECT_TRUE(gapless_from_a_period(stream));
  ASSERT_TRUE(service->wait_err("test.pcm has reached 153600 bytes: the copy stops here\n")) << service->err();
  std::string copy = mic_test::read_file(service->file("test.pcm"));
  EXPECT_EQ(copy.size(), 100 * PERIOD_BYTES);
  EXPECT_TRUE(mic_test::same_bytes(copy, stream.substr(0, copy.size())));
  EXPECT_EQ(count_of(service->err(), "test.pcm"), 1);
  close(client);
}

INSTANTIATE_TEST_SUITE_P(Caps, LiveCopyCap,
                         testing::Values(CapCase{"WholePeriods", 100 * PERIOD_BYTES},
                                         // Not a multiple of the period: what is left over is not written.
                                         CapCase{"PartOfAPeriodMore", 100 * PERIOD_BYTES + PERIOD_BYTES / 2 + 5}),
                         [](const testing::TestParamInfo<CapCase> &info) { return std::string(info.param.label); });

// A test.pcm left from before (junk of another length) is emptied when the device opens, and so
// is the copy of an earlier open when the device opens again: each holds its own open's periods
// from the first frame.
TEST(LiveCopy, IsEmptiedAtEveryOpenOfTheDevice) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  mic_test::ServiceOptions options = mic_test::on_simulated_array("counted");
  TempDir work;
  options.work_dir = work.path;
  {
    FILE *junk = fopen(work.file("test.pcm").c_str(), "wb");
    ASSERT_NE(junk, nullptr);
    std::string bytes(1000 * PERIOD_BYTES + 7, 'j');
    fwrite(bytes.data(), 1, bytes.size(), junk);
    fclose(junk);
  }
  Service service(options);
  ASSERT_TRUE(service.wait_ready());
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    int client = mic_test::connect_loopback(30000);
    ASSERT_GE(client, 0);
    std::string stream = mic_test::receive_bytes(client, 100 * PERIOD_BYTES, 20000);
    ASSERT_EQ(stream.size(), 100 * PERIOD_BYTES);
    close(client);
    ASSERT_TRUE(service.wait_err("simarray: closed\n", 10000, open)) << service.err();
    // The copy's writer closes the file once it has written what was queued.
    std::string copy;
    auto until = Clock::now() + std::chrono::seconds(20);
    do {
      copy = mic_test::read_file(service.file("test.pcm"));
      std::vector<uint32_t> numbers;
      if (copy.size() >= stream.size() && copy.size() < 1000 * PERIOD_BYTES && frames_of(copy, numbers)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < until);
    EXPECT_EQ(copy.size() % PERIOD_BYTES, 0u);
    EXPECT_LT(copy.size(), 1000 * PERIOD_BYTES) << "the junk is still there";
    ASSERT_GE(copy.size(), stream.size());
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(frames_of(copy, numbers));
    EXPECT_TRUE(mic_test::contiguous_from(numbers, 0)) << "from the first frame of this open";
  }
}

// Something other than a regular file at "test.pcm": it is not written (a FIFO nobody reads
// would hold the copy's writer, a link would write elsewhere); one line, and the stream goes on.
TEST(LiveCopy, ATestPcmThatIsNotARegularFileIsLeftAloneWithOneLine) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir outside;
  const std::string target = outside.file("elsewhere");
  struct Case {
    const char *what;
    std::function<int(const std::string &)> make;
    const char *why;  // as the refusal's line says it
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string &path) { return mkfifo(path.c_str(), 0600); }, "it is not a regular file"},
      {"a symbolic link", [&](const std::string &path) { return symlink(target.c_str(), path.c_str()); },
       "it is a symbolic link"},
      {"a dangling symbolic link", [](const std::string &path) { return symlink("/nonexistent/x", path.c_str()); },
       "it is a symbolic link"},
      {"a device", [](const std::string &path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)); },
       "it is not a regular file"},
  };
  std::ofstream(target) << "keep";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(c.make(dir.file("test.pcm")), 0) << std::strerror(errno);
    mic_test::ServiceOptions options = mic_test::on_simulated_array();
    options.work_dir = dir.path;
    Service service(options);
    ASSERT_TRUE(service.wait_ready());
    int client = mic_test::connect_loopback(LISTENER_PORT);
    ASSERT_GE(client, 0);
    std::string stream = mic_test::receive_bytes(client, 250 * PERIOD_BYTES, 20000);
    EXPECT_EQ(stream.size(), 250 * PERIOD_BYTES);
    EXPECT_TRUE(gapless_from_a_period(stream));
    EXPECT_TRUE(service.wait_err(std::string("test.pcm cannot be opened: ") + c.why + "; no copy of this capture\n"))
        << service.err();
    EXPECT_EQ(count_of(service.err(), "test.pcm"), 1) << service.err();
    close(client);
  }
  EXPECT_EQ(mic_test::read_file(target), "keep");
}

// A working directory on a small file system that fills up: the copy ends on its last whole
// period and says so once; the stream goes on.
TEST(LiveCopy, AFullDiskCutsTheCopyBackToItsLastWholePeriod) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  TempDir dir;
  // 100 KiB and a bit: 66.7 periods, so the write that fills it is cut inside a period.
  ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=102500"), 0) << std::strerror(errno);
  {
    mic_test::ServiceOptions options = mic_test::on_simulated_array();
    options.work_dir = dir.path;
    Service service(options);
    ASSERT_TRUE(service.wait_ready());
    int client = mic_test::connect_loopback(30000);
    ASSERT_GE(client, 0);
    std::string stream = mic_test::receive_bytes(client, 300 * PERIOD_BYTES, 20000);
    ASSERT_TRUE(service.wait_err("test.pcm: a write failed, the copy ends on its last whole period")) << service.err();
    stream += mic_test::receive_bytes(client, 200 * PERIOD_BYTES, 20000);
    EXPECT_EQ(stream.size(), 500 * PERIOD_BYTES) << "the stream goes on";
    EXPECT_TRUE(gapless_from_a_period(stream));
    std::string copy = mic_test::read_file(service.file("test.pcm"));
    EXPECT_GT(copy.size(), 0u);
    EXPECT_EQ(copy.size() % PERIOD_BYTES, 0u) << copy.size();
    EXPECT_TRUE(mic_test::same_bytes(copy, stream.substr(0, copy.size())));
    EXPECT_EQ(count_of(service.err(), "test.pcm"), 1) << service.err();
    close(client);
  }
  umount(dir.path.c_str());
}

}  // namespace
