// Attacks on the service by its peers and its host: a log nobody reads, readers that take a
// trickle or half of the stream, a storm of junk connections beside flooding clients, files
// planted in a working directory that others may write; and the rules that hold against them
// (the rate rule, the log's budget, the log's order and whole lines), with explicit times.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_hub.h"
#include "mid_task_socket.h"
#include "service_harness.h"
#include "service_log.h"
#include "stream_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using mic_test::count_of;
using mic_test::Service;
using mic_test::ServiceOptions;
using mic_test::TempDir;
using mic_test::PERIOD_BYTES;

constexpr uid_t OTHER_USER = 65534;  // nobody

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A loopback client of the service with a receive buffer of rcvbuf bytes (0: the default).
int connect_client(int rcvbuf = 0, int timeout_ms = 10000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(LISTENER_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    close(fd);
    if (Clock::now() > deadline) return -1;
    usleep(20000);
  }
}

// Whatever is waiting on fd now, appended to into; false once the peer has closed.
bool take_waiting(int fd, std::string &into, size_t at_most = SIZE_MAX) {
  char buffer[65536];
  while (at_most > 0) {
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, at_most), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return true;
    into.append(buffer, static_cast<size_t>(n));
    at_most -= static_cast<size_t>(n);
  }
  return true;
}

// ---- a log nobody reads ----

struct StoppedLogCase {
  const char *what;
  bool terminal;
};
void PrintTo(const StoppedLogCase &c, std::ostream *os) { *os << c.what; }

class StoppedLog : public testing::TestWithParam<StoppedLogCase> {};

// Standard output a pipe that nobody reads (a FIFO held open, never read), or a terminal whose
// output is stopped (as Ctrl-S does): the log takes nothing, and 200 clients one after another
// (ten at a time) each still get a second of the stream; SIGINT still ends the service at once
// with 0, the exit line left out after its short wait.
TEST_P(StoppedLog, TwoHundredClientsStreamAndSigintStillEndsTheService) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  TempDir sink_dir;
  std::string sink;
  int held = -1;
  int master = -1;
  if (GetParam().terminal) {
    char name[256];
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(tcflow(slave, TCOOFF), 0);
    sink = name;
    held = slave;
  } else {
    sink = sink_dir.file("log");
    ASSERT_EQ(mkfifo(sink.c_str(), 0600), 0);
    held = open(sink.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a reader that never reads
    ASSERT_GE(held, 0);
  }
  ServiceOptions options = mic_test::on_simulated_array();
  options.shell_prelude = "exec \"$1\" > '" + sink + "'";
  Service service(options);

  constexpr int CLIENTS = 200;
  constexpr int AT_ONCE = 10;
  struct Streamer {
    int fd = -1;
    size_t bytes = 0;
    Clock::time_point since;
  };
  std::vector<Streamer> streaming;
  int started = 0, done = 0, failed = 0;
  const auto test_deadline = Clock::now() + std::chrono::seconds(300);
  while (done + failed < CLIENTS && Clock::now() < test_deadline && failed == 0) {
    while (started < CLIENTS && static_cast<int>(streaming.size()) < AT_ONCE) {
      Streamer s;
      s.fd = connect_client();
      ASSERT_GE(s.fd, 0) << "client " << started;
      s.since = Clock::now();
      streaming.push_back(s);
      ++started;
    }
    std::vector<pollfd> polled;
    for (const Streamer &s : streaming) polled.push_back({s.fd, POLLIN, 0});
    poll(polled.data(), polled.size(), 100);
    for (size_t i = 0; i < streaming.size();) {
      Streamer &s = streaming[i];
      std::string got;
      bool open = take_waiting(s.fd, got);
      s.bytes += got.size();
      bool finished = s.bytes >= STREAM_BYTES_PER_SECOND;
      bool stuck = !open || seconds_since(s.since) > 30;
      if (!finished && !stuck) {
        ++i;
        continue;
      }
      if (finished) {
        ++done;
      } else {
        ++failed;
        ADD_FAILURE() << "client " << done + failed << " got " << s.bytes << " bytes in " << seconds_since(s.since)
                      << " s" << (open ? "" : ", then its connection closed");
      }
      close(s.fd);
      streaming[i] = streaming.back();
      streaming.pop_back();
    }
  }
  for (Streamer &s : streaming) close(s.fd);
  EXPECT_EQ(done, CLIENTS) << service.err();

  // The exit line waits 300 ms for the log at most, four times that on a busy machine.
  const auto asked = Clock::now();
  service.signal(SIGINT);
  int status = service.wait_exit(10000);
  const double took = seconds_since(asked);
  EXPECT_LT(took, 2.5) << "SIGINT with a full log";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::printf("%s: %d clients streamed; SIGINT ended the service in %.3f s\n", GetParam().what, done, took);
  close(held);
  if (master >= 0) close(master);
}

INSTANTIATE_TEST_SUITE_P(Sinks, StoppedLog,
                         testing::Values(StoppedLogCase{"pipe", false}, StoppedLogCase{"terminal", true}),
                         [](const testing::TestParamInfo<StoppedLogCase> &info) { return std::string(info.param.what); });

// ---- readers that take a trickle, or half ----

// Ten readers that take 4 KiB every 9 s (about 4.5 KB/s in all) hold every slot only until the
// rate rule ends them: an eleventh client streams within 15 s.
TEST(SlowReaders, TenTricklingReadersGiveWayToAnEleventhWithinFifteenSeconds) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_ready());
  std::vector<int> tricklers;
  for (int slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    int fd = connect_client(4096);
    ASSERT_GE(fd, 0);
    tricklers.push_back(fd);
    ASSERT_TRUE(service.wait_out("services port : " + std::to_string(SERVICES_PORT_BASE + slot) + "\r\n", 20000))
        << service.out();
  }
  auto trickle = [&] {
    for (int fd : tricklers) {
      std::string got;
      take_waiting(fd, got, 4096);
    }
  };
  trickle();
  auto last_trickle = Clock::now();
  const auto connected = Clock::now();
  int eleventh = connect_client();
  ASSERT_GE(eleventh, 0);
  std::string received;
  while (received.size() < PERIOD_BYTES && seconds_since(connected) < 30) {
    if (Clock::now() - last_trickle >= std::chrono::seconds(9)) {
      trickle();
      last_trickle = Clock::now();
    }
    pollfd polled{eleventh, POLLIN, 0};
    poll(&polled, 1, 100);
    if (!take_waiting(eleventh, received)) break;
  }
  const double waited = seconds_since(connected);
  EXPECT_GE(received.size(), PERIOD_BYTES) << service.out().substr(0, 3000);
  EXPECT_LT(waited, 15.0);
  EXPECT_TRUE(mic_test::gapless_from_a_period(received));
  EXPECT_GE(count_of(service.out(), "client took less than half of the stream for 10 s, closing\n"), 1);
  std::printf("the eleventh client's first period after %.2f s\n", waited);
  close(eleventh);
  for (int fd : tricklers) close(fd);
}

// A reader at half the stream's rate: about a second of audio waits for it in the kernel, so it
// loses its first whole period within 3 s of stream (not after 8-9 s of ever older audio), and
// the service says so at most once a second, tagged with its client task.
TEST(SlowReaders, AReaderAtHalfTheRateLosesItsFirstPeriodWithinThreeSeconds) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_ready());
  int fd = connect_client();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(service.wait_out("child cur pid : "));
  const std::string pid = mic_test::client_task_pids(service.out()).at(0);
  std::string received;
  std::vector<uint32_t> numbers;
  size_t gaps = 0;
  constexpr size_t SLICE = STREAM_BYTES_PER_SECOND / 2 / 100;  // every 10 ms: half the rate
  const auto started = Clock::now();
  auto next = started;
  for (int slice = 1; seconds_since(started) < 12; ++slice) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    ASSERT_TRUE(take_waiting(fd, received, SLICE)) << "the connection closed";
    if (slice % 10 != 0) continue;  // looked at every 100 ms
    ASSERT_TRUE(mic_test::decode_frames(received.substr(0, received.size() / STREAM_FRAME_BYTES * STREAM_FRAME_BYTES),
                                        numbers));
    ASSERT_TRUE(mic_test::gaps_are_whole_periods(numbers, STREAM_PERIOD_FRAMES, &gaps));
    if (gaps > 0) break;
  }
  ASSERT_GT(gaps, 0u) << "no period lost in 12 s at half the rate";
  size_t first_gap = 1;
  while (numbers[first_gap] == numbers[first_gap - 1] + 1) ++first_gap;
  const double stream_seconds = static_cast<double>(numbers[first_gap - 1] + 1 - numbers[0]) / STREAM_RATE;
  EXPECT_LT(stream_seconds, 3.0) << "of stream before the first lost period";
  const double elapsed = seconds_since(started);
  const std::string told = "[CLIENT_TASK_" + pid + "]client did not take ";
  ASSERT_TRUE(service.wait_out(told, 5000)) << service.out();
  EXPECT_LE(count_of(service.out(), told), static_cast<int>(elapsed) + 2) << "at most once a second";
  EXPECT_EQ(count_of(service.out(), "log lines dropped"), 0) << "a client task starts with nothing dropped";
  std::printf("first lost period after %.2f s of stream (%.2f s of reading)\n", stream_seconds, elapsed);
  close(fd);
}

// ---- a storm of junk connections beside flooding clients ----

// CPU seconds (user and system) that process pid has used, from /proc.
double cpu_seconds(const std::string &pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Two healthy clients, four that flood their connection with junk, and a storm of 2,000 short
// connections (junk, then close) through the other four slots, for 20 s at least: the log grows
// by at most 64 KiB a second on average (the count lines of what was left out aside), no
// flooder's task spins a core, and the healthy clients lose nothing.
TEST(Storm, JunkConnectionsAndFloodersKeepTheLogWithinItsBudgetAndTheStreamsWhole) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_ready());
  constexpr int HEALTHY = 2;
  constexpr int FLOODERS = 4;
  constexpr int STORM_SLOTS = CLIENT_TASK_SLOTS - HEALTHY - FLOODERS;
  constexpr int STORM_CONNECTIONS = 2000;
  std::vector<int> healthy, flooders;
  std::vector<std::string> received(HEALTHY);
  for (int i = 0; i < HEALTHY + FLOODERS; ++i) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    (i < HEALTHY ? healthy : flooders).push_back(fd);
    ASSERT_TRUE(service.wait_out("services port : " + std::to_string(SERVICES_PORT_BASE + i) + "\r\n", 20000));
  }
  const std::string junk(65536, 'x');
  const std::vector<std::string> pids = mic_test::client_task_pids(service.out());
  ASSERT_EQ(pids.size(), static_cast<size_t>(HEALTHY + FLOODERS));
  std::vector<double> cpu_before;
  for (int i = HEALTHY; i < HEALTHY + FLOODERS; ++i) cpu_before.push_back(cpu_seconds(pids[i]));
  const size_t log_before = service.out().size();
  const auto started = Clock::now();
  struct Visit {
    int fd;
    Clock::time_point since;
  };
  std::vector<Visit> visits;
  int made = 0;
  while ((made < STORM_CONNECTIONS || seconds_since(started) < 20) && seconds_since(started) < 60) {
    while (made < STORM_CONNECTIONS && static_cast<int>(visits.size()) < STORM_SLOTS) {
      int fd = connect_client();
      ASSERT_GE(fd, 0) << "storm connection " << made;
      ASSERT_EQ(send(fd, junk.data(), 1000, MSG_NOSIGNAL), 1000);
      visits.push_back({fd, Clock::now()});
      ++made;
    }
    // A visit ends once its task has read the junk (its first period is there), or after 1 s.
    for (size_t i = 0; i < visits.size();) {
      std::string got;
      take_waiting(visits[i].fd, got);
      if (got.empty() && Clock::now() - visits[i].since < std::chrono::seconds(1)) {
        ++i;
        continue;
      }
      close(visits[i].fd);
      visits[i] = visits.back();
      visits.pop_back();
    }
    // Flooders read their stream too, so that the rate rule leaves them be.
    for (int fd : flooders) {
      send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::string dropped;
      EXPECT_TRUE(take_waiting(fd, dropped)) << "a flooder's connection closed";
    }
    for (int i = 0; i < HEALTHY; ++i) ASSERT_TRUE(take_waiting(healthy[i], received[i])) << "healthy client " << i;
    service.out();
    usleep(1000);
  }
  for (const Visit &v : visits) close(v.fd);
  const double storm_seconds = seconds_since(started);
  // A flooder's task reads a block a period once its lines are spent: no core spun on junk.
  for (int i = 0; i < FLOODERS; ++i) {
    const double share = (cpu_seconds(pids[HEALTHY + i]) - cpu_before[i]) / storm_seconds;
    EXPECT_LT(share, 0.1) << "flooder " << i << "'s task, of a core";
    std::printf("flooder %d's task: %.1f %% of a core\n", i, 100 * share);
  }
  // The last second's count line, and what the log still held.
  for (auto until = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < until;) {
    for (int i = 0; i < HEALTHY; ++i) take_waiting(healthy[i], received[i]);
    service.out();
    usleep(10000);
  }
  const std::string log = service.out().substr(log_before);
  size_t count_line_bytes = 0;
  int count_lines = 0;
  for (size_t at = log.find("log lines left out"); at != std::string::npos; at = log.find("log lines left out", at + 1)) {
    size_t begin = log.rfind('\n', at) + 1;
    size_t end = log.find('\n', at);
    count_line_bytes += end - begin + 1;
    ++count_lines;
  }
  // A budget second opens with the first line after the last one ended: at most one more than
  // the seconds measured, and one that began before them.
  const double budget = LOG_BUDGET_BYTES_PER_SECOND * (seconds_since(started) + 2);
  EXPECT_LE(log.size() - count_line_bytes, budget) << count_lines << " count lines";
  EXPECT_GE(count_lines, 1) << "the storm never passed the budget";
  for (int i = 0; i < HEALTHY; ++i) {
    SCOPED_TRACE("healthy client " + std::to_string(i));
    EXPECT_GT(received[i].size(), STREAM_BYTES_PER_SECOND * storm_seconds / 2);
    EXPECT_TRUE(mic_test::gapless_from_a_period(received[i]));
  }
  std::printf("storm: %d connections in %.1f s beside %d flooders; the log grew %zu bytes (%.0f a second), %d count lines\n",
              made, storm_seconds, FLOODERS, log.size(), log.size() / (storm_seconds + 1.5), count_lines);
  for (int fd : healthy) close(fd);
  for (int fd : flooders) close(fd);
}

// ---- files planted in a working directory that others may write ----

// A directory like /tmp, made for the test.
struct SharedDir {
  TempDir dir;
  SharedDir() { chmod(dir.path.c_str(), 01777); }
};

struct stat stat_of(const std::string &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Another user's test.pcm, writable by all: the service warns about the directory, refuses the
// file with one line, and streams on without a copy; the file keeps its bytes and its mode.
TEST(PlantedFiles, AnotherUsersCopyIsLeftAloneAndTheDirectoryIsWarnedAbout) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
  SharedDir shared;
  const std::string planted = shared.dir.file("test.pcm");
  const std::string content = "another user's file\n";
  std::ofstream(planted) << content;
  ASSERT_EQ(chown(planted.c_str(), OTHER_USER, OTHER_USER), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  ServiceOptions options = mic_test::on_simulated_array();
  options.work_dir = shared.dir.path;
  Service service(options);
  ASSERT_TRUE(service.wait_ready()) << service.err();
  EXPECT_EQ(count_of(service.err(), "warning: other users may write the working directory"), 1) << service.err();
  int fd = connect_client();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(mic_test::gapless_from_a_period(mic_test::receive_bytes(fd, 20 * PERIOD_BYTES, 10000)));
  EXPECT_TRUE(service.wait_err("test.pcm cannot be opened: it belongs to another user; no copy of this capture\n"))
      << service.err();
  close(fd);
  const std::string after = mic_test::read_file(planted);
  EXPECT_TRUE(after == content) << "the planted file now holds " << after.size() << " bytes";
  EXPECT_EQ(stat_of(planted).st_mode & 07777, 0666u);
  EXPECT_EQ(stat_of(planted).st_uid, OTHER_USER);
}

// Only the service's own FIFO of one link is used at my_ctrl_fifo: a hard link to a FIFO or a
// file elsewhere, a file, or another user's FIFO is refused with the line and the start-up
// ends with 1; nothing there, or what a link names, has its mode changed.
TEST(PlantedFiles, OnlyItsOwnFifoOfOneLinkIsTakenAtTheFifoPath) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  if (geteuid() != 0) GTEST_SKIP() << "planting another user's file takes root";
  struct Case {
    const char *what;
    bool fifo;
    bool hard_link;
    uid_t owner;
    const char *reason;
  };
  const Case cases[] = {
      {"a hard link to a FIFO", true, true, 0, "it has more than one link"},
      {"a hard link to a file", false, true, 0, "it is not a FIFO"},
      {"a file", false, false, 0, "it is not a FIFO"},
      {"another user's FIFO", true, false, OTHER_USER, "it belongs to another user"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SharedDir shared;
    TempDir outside;
    const std::string at_path = shared.dir.file("my_ctrl_fifo");
    const std::string made = c.hard_link ? outside.file("target") : at_path;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(made.c_str(), 0600), 0);
    } else {
      std::ofstream(made) << "records";
    }
    ASSERT_EQ(chmod(made.c_str(), 0600), 0);
    ASSERT_EQ(chown(made.c_str(), c.owner, c.owner), 0);
    if (c.hard_link) {
      ASSERT_EQ(link(made.c_str(), at_path.c_str()), 0);
    }
    ServiceOptions options;
    options.work_dir = shared.dir.path;
    Service service(options);
    int status = service.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(service.err().find(std::string("error in openning fifo server: ") + c.reason + "\n"), std::string::npos)
        << service.err();
    EXPECT_EQ(stat_of(made).st_mode & 07777, 0600u) << "the mode of what stands there";
    if (!c.fifo) {
      EXPECT_EQ(mic_test::read_file(made), "records");
    }
  }
}

// ---- the listener's set-up ----

// A failed bind (the port taken, as a client task's services port can be) closes its socket.
TEST(ListenerSetUp, AFailedBindLeavesNoDescriptorBehind) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int taken = open_tcp_listener(SERVICES_PORT_BASE, "test", 1);
  ASSERT_GE(taken, 0);
  const int before = mic_test::descriptor_count(getpid());
  for (int i = 0; i < 5; ++i) {
    const int fd = open_tcp_listener(SERVICES_PORT_BASE, "test", 1);
    const int err = errno;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err, EADDRINUSE) << "the reason stays for the caller";
  }
  EXPECT_EQ(mic_test::descriptor_count(getpid()), before);
  close(taken);
}

// The process's setsockopt(SOL_SOCKET, SO_REUSEADDR) refused with EPERM from now on, by a
// seccomp filter of its own (for good: only in a child that ends after the test's call).
bool refuse_reuseaddr_from_now_on() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
  constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_REUSEADDR, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// A refused option closes the socket too, and the option's failure is what the caller learns.
TEST(ListenerSetUp, ARefusedOptionLeavesNoDescriptorBehind) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int result[2];
  ASSERT_EQ(pipe(result), 0);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    char said[128] = "no seccomp filter";
    if (refuse_reuseaddr_from_now_on()) {
      const int before = mic_test::descriptor_count(getpid());
      const int fd = open_tcp_listener(SERVICES_PORT_BASE, "test", 1);
      const int err = errno;
      snprintf(said, sizeof said, "returned %d, errno %s, descriptors %+d", fd, strerrorname_np(err),
               mic_test::descriptor_count(getpid()) - before);
    }
    ssize_t ignored = write(result[1], said, strlen(said));
    (void)ignored;
    _exit(0);
  }
  close(result[1]);
  std::string said;
  char buffer[128];
  for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  close(result[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (said == "no seccomp filter") GTEST_SKIP() << "no seccomp filter could be installed here";
  EXPECT_EQ(said, "returned -2, errno EPERM, descriptors +0");
}

// ---- the rate rule, with explicit times ----

// A period of the stream every 4 ms from `from_ms` to `to_ms`, of which the reader takes what
// take(now) says; the first time the rule ends it (-1: never).
template <typename Take>
int64_t first_end(STREAM_RATE_RULE_T &rule, int64_t from_ms, int64_t to_ms, Take take) {
  for (int64_t now = from_ms; now < to_ms; now += 4)
    if (stream_rate_note(&rule, now, PERIOD_BYTES, take(now))) return now;
  return -1;
}

TEST(RateRule, EndsAReaderThatTookLessThanHalfOverTenSecondsAndNoOneThatKeepsUp) {
  const int64_t start = 1000000;
  struct Case {
    const char *what;
    std::function<uint64_t(int64_t)> take;  // bytes taken of the period at ms since the start
    int64_t ended_at;                       // ms since the start, -1 for never
  };
  const Case cases[] = {
      {"keeps up", [](int64_t) { return PERIOD_BYTES; }, -1},
      // Every period taken must not keep the window from moving: 11 s, a pause, then on again.
      {"reads 11 s, pauses 4 s, reads on",
       [](int64_t t) { return t < 11000 || t >= 15000 ? PERIOD_BYTES : 0; }, -1},
      {"takes 60 %", [](int64_t t) { return (t / 4) % 5 < 3 ? PERIOD_BYTES : 0; }, -1},
      {"takes 40 %", [](int64_t t) { return (t / 4) % 5 < 2 ? PERIOD_BYTES : 0; }, 10000},
      // The boundary, to the byte: half is enough, a byte less over the window is not.
      {"takes exactly half", [](int64_t) { return PERIOD_BYTES / 2; }, -1},
      {"takes half less one byte", [](int64_t t) { return t == 0 ? PERIOD_BYTES / 2 - 1 : PERIOD_BYTES / 2; }, 10000},
      {"4 KiB every 9 s", [](int64_t t) { return t % 9000 == 0 ? 4096 : 0; }, 10000},
      {"never reads", [](int64_t) { return 0; }, 10000},
      {"keeps up, then stops at 20 s", [](int64_t t) { return t < 20000 ? PERIOD_BYTES : 0; }, 26000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    STREAM_RATE_RULE_T rule;
    stream_rate_start(&rule, start);
    int64_t ended = first_end(rule, start, start + 40000, [&](int64_t now) { return c.take(now - start); });
    EXPECT_EQ(ended < 0 ? -1 : ended - start, c.ended_at);
  }
}

// Seconds in which the loop delivered nothing (held up) offer nothing: they end no one.
TEST(RateRule, SecondsWithoutPeriodsEndNoOne) {
  STREAM_RATE_RULE_T rule;
  stream_rate_start(&rule, 0);
  EXPECT_EQ(first_end(rule, 0, 3000, [](int64_t) { return PERIOD_BYTES; }), -1);
  EXPECT_EQ(first_end(rule, 9000, 30000, [](int64_t) { return PERIOD_BYTES; }), -1) << "after 6 s without a period";
}

// ---- the log's budget, with explicit times ----

TEST(LogBudget, TakesItsBytesASecondThenCountsTheRestUntilTheSecondIsOver) {
  LOG_BUDGET_T budget{};
  const int64_t t0 = 5000;
  EXPECT_EQ(log_budget_timeout_ms(&budget, t0), -1);
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += log_budget_allow(&budget, t0 + i, 1024) ? 1 : 0;
  EXPECT_EQ(taken, 64);
  EXPECT_EQ(log_budget_timeout_ms(&budget, t0 + 100), 900);
  EXPECT_FALSE(log_budget_allow(&budget, t0 + 200, 1)) << "no short line gets in once one was left out";
  EXPECT_EQ(log_budget_roll(&budget, t0 + 999), 0u) << "the second is not over";
  EXPECT_EQ(log_budget_timeout_ms(&budget, t0 + 1000), 0);
  EXPECT_EQ(log_budget_roll(&budget, t0 + 1000), 37u);
  EXPECT_EQ(log_budget_timeout_ms(&budget, t0 + 1000), -1);
  EXPECT_TRUE(log_budget_allow(&budget, t0 + 1000, LOG_BUDGET_BYTES_PER_SECOND)) << "a fresh second";
  EXPECT_FALSE(log_budget_allow(&budget, t0 + 1500, 1));
  EXPECT_EQ(log_budget_roll(&budget, t0 + 2000), 1u);
}

// ---- the log's order and whole lines (this process's own service_log) ----

// Standard error replaced by one end of a socket pair of `type` for as long as the object lives.
struct StderrSocket {
  int saved = -1;
  int peer = -1;
  explicit StderrSocket(int type) {
    int pair[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return;
    peer = pair[0];
    saved = dup(STDERR_FILENO);
    dup2(pair[1], STDERR_FILENO);
    close(pair[1]);
  }
  ~StderrSocket() {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(peer);
  }
  // Fills the socket until it takes no more.
  void fill() {
    std::string block(1024, 'x');
    block.back() = '\n';
    while (send(STDERR_FILENO, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  // Every message (or read) waiting on the peer.
  std::vector<std::string> messages() {
    std::vector<std::string> got;
    char buffer[65536];
    for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.emplace_back(buffer, static_cast<size_t>(n));
    return got;
  }
};

// Lines that waited for a full log go out in writes of whole lines: on a socket that keeps each
// write a message of its own, every message ends with a line feed.
TEST(ServiceLogLines, EveryWriteOfWaitingLinesEndsOnALineFeed) {
  StderrSocket log(SOCK_SEQPACKET);
  log.fill();
  std::string said;
  for (int i = 0; i < 600; ++i) {
    std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), '.') + "\n";
    service_say_text(STDERR_FILENO, line.c_str());
    said += line;
  }
  log.messages();  // the filling, read
  std::string got;
  for (int round = 0; round < 1000; ++round) {
    pollfd fds[2];
    if (service_log_poll_fds(fds) == 0) break;
    service_log_flush();
    for (const std::string &message : log.messages()) {
      if (message.find("xxxx") != std::string::npos) continue;
      EXPECT_EQ(message.back(), '\n') << "a write that cut a line: ..." << message.substr(message.size() - 40);
      got += message;
    }
  }
  EXPECT_EQ(got, said);
}

// While the count of dropped lines waits for room, no later line gets in before it, however
// short: the count comes first, and it counts the short line too.
TEST(ServiceLogLines, NoShortLineOvertakesTheDroppedLinesNote) {
  StderrSocket log(SOCK_STREAM);
  log.fill();
  const std::string filler(99, 'f');
  // 655 lines of 100 bytes leave 36 bytes of the buffer's 65536.
  for (int i = 0; i < 655; ++i) service_say_text(STDERR_FILENO, (filler + "\n").c_str());
  service_say_text(STDERR_FILENO, (std::string(49, 'L') + "\n").c_str());  // does not fit
  service_say_text(STDERR_FILENO, "short\n");                               // fits, but not with the note
  log.messages();
  std::string got;
  for (int round = 0; round < 1000; ++round) {
    pollfd fds[2];
    if (service_log_poll_fds(fds) == 0) break;
    service_log_flush();
    for (const std::string &message : log.messages())
      if (message.find("xxxx") == std::string::npos) got += message;
  }
  service_say_text(STDERR_FILENO, "after\n");
  for (const std::string &message : log.messages()) got += message;
  EXPECT_EQ(got.find("short\n"), std::string::npos) << "the short line went out before the note";
  EXPECT_TRUE(got.ends_with("2 log lines dropped: the log did not take them\nafter\n"))
      << got.substr(got.size() > 200 ? got.size() - 200 : 0);
}

}  // namespace
