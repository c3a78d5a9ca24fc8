// Tests of the audio capture module's live stream, run against the simulated array: each case
// forks a child that selects one array variant and streams onto a socket the test reads.
#include <alsa/asoundlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_task_mic_dev.h"
#include "process_exit.h"
#include "record.h"
#include "service_harness.h"
#include "service_log.h"
#include "simarray_bytes.h"
#include "stream_check.h"
#include "simarray_sample.h"

namespace {

using mic_test::TempDir;

constexpr size_t FRAME_BYTES = 24;

using mic_test::contiguous_from;
using mic_test::decode_frames;
using mic_test::gaps_are_whole_periods;
using mic_test::receive_for;
using mic_test::simarray_alsa_config;

using mic_test::read_file;

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A forked child in its own working directory, with the simulated array selected and its
// standard output and error in files there. Closing stop_fd asks it to exit normally, which
// flushes the stream's buffered copy file.
struct Child {
  pid_t pid = -1;
  int stop_fd = -1;
  int life_fd = -1;  // reaches end of file when the child has gone
  int status = -1;

  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid > 0 && status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (stop_fd >= 0) close(stop_fd);
    if (life_fd >= 0) close(life_fd);
  }

  // The child's wait status, or -1 while it still runs after timeout_ms.
  int wait_exit(int timeout_ms) {
    if (status != -1) return status;
    pollfd pfd{life_fd, POLLIN, 0};
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      char byte;
      int64_t left = deadline - now_ms();
      if (left < 0) left = 0;
      int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready > 0 && read(life_fd, &byte, 1) == 0) break;
      if (ready == 0) return -1;
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    status = st;
    return status;
  }

  void stop() {
    if (stop_fd >= 0) close(stop_fd);
    stop_fd = -1;
  }
};

// Starts body in a child process set up like the capture side of a client task; the child
// exits with body's result.
void start_child(Child &child, const TempDir &dir, const std::string &variant,
                 const std::function<int(int stop_read)> &body) {
  int stop_pipe[2];
  int life_pipe[2];
  ASSERT_EQ(pipe(stop_pipe), 0);
  ASSERT_EQ(pipe(life_pipe), 0);
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(stop_pipe[1]);
    close(life_pipe[0]);
    if (chdir(dir.path.c_str()) != 0) _exit(120);
    // Before the first libasound call of this process: the configuration is read once.
    setenv("ALSA_CONFIG_PATH", simarray_alsa_config(variant).c_str(), 1);
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(121);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The service only reports SIGPIPE; here it is simply ignored.
    signal(SIGPIPE, SIG_IGN);
    exit(body(stop_pipe[0]));
  }
  close(stop_pipe[0]);
  close(life_pipe[1]);
  child.pid = pid;
  child.stop_fd = stop_pipe[1];
  child.life_fd = life_pipe[0];
}

struct StreamArgs {
  int fd;
  const char *file_name;
};

void *stream_thread(void *arg) {
  auto *args = static_cast<StreamArgs *>(arg);
  int32_t result = alsa_mic_data_services(args->fd, args->file_name);
  printf("stream returned %d\n", result);
  exit(3);
}

int parked_ack[2] = {-1, -1};

void park_thread(int) {
  char byte = 1;
  ssize_t ignored = write(parked_ack[1], &byte, 1);
  (void)ignored;
  for (;;) pause();
}

// The capture thread of a client task: the connection made non-blocking, the stream on a
// thread of its own, and the process ending normally when the test says so. Before the exit
// the stream's thread is parked in a signal handler: an exit that flushes the copy file while
// the thread still writes to it could leave a torn tail, which is not what these tests look at.
void start_stream(Child &child, const TempDir &dir, const std::string &variant, int fd,
                  const char *file_name) {
  start_child(child, dir, variant, [fd, file_name](int stop_read) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    static StreamArgs args;
    args = {fd, file_name};
    if (pipe(parked_ack) != 0) return 123;
    struct sigaction park{};
    park.sa_handler = park_thread;
    sigaction(SIGUSR1, &park, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, stream_thread, &args) != 0) return 122;
    char byte;
    while (read(stop_read, &byte, 1) < 0 && errno == EINTR) {
    }
    pthread_kill(thread, SIGUSR1);
    while (read(parked_ack[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
  });
}

// Two ends of a connection that keeps write boundaries, so each write of the stream arrives as
// one message of its own size.
struct MessagePair {
  int mine = -1;
  int theirs = -1;
  MessagePair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) == 0) {
      mine = fds[0];
      theirs = fds[1];
    }
  }
  ~MessagePair() {
    if (mine >= 0) close(mine);
    if (theirs >= 0) close(theirs);
  }
  // After the fork: the child holds its end now, and end of file must mean the child is gone.
  void release_theirs() {
    close(theirs);
    theirs = -1;
  }
};

// A stream in a child onto the child's end of pair; the test keeps pair.mine.
void stream_onto_pair(Child &child, const TempDir &dir, MessagePair &pair, const std::string &variant,
                      const char *file_name) {
  ASSERT_GE(pair.mine, 0);
  start_stream(child, dir, variant, pair.theirs, file_name);
  pair.release_theirs();
}

// Up to count messages, each as received, waiting at most timeout_ms in all.
std::vector<std::string> receive_messages(int fd, size_t count, int timeout_ms) {
  std::vector<std::string> messages;
  std::vector<char> block(1 << 20);
  int64_t deadline = now_ms() + timeout_ms;
  while (messages.size() < count) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, block.data(), block.size(), 0);
    if (n <= 0) break;
    messages.emplace_back(block.data(), static_cast<size_t>(n));
  }
  return messages;
}

// Everything that arrives within ms milliseconds (less when the peer closes).
// ---- the stream's content ----

struct PeriodCase {
  const char *variant;
  size_t period_frames;
};
void PrintTo(const PeriodCase &c, std::ostream *os) { *os << c.variant; }

class LiveStreamPeriods : public testing::TestWithParam<PeriodCase> {};

TEST_P(LiveStreamPeriods, SendsWholeGaplessPeriodsOfTheArrayAndCopiesThem) {
  const PeriodCase &pc = GetParam();
  TempDir dir;
  MessagePair pair;
  Child child;
  stream_onto_pair(child, dir, pair, pc.variant, "./test.pcm");

  std::vector<std::string> messages = receive_messages(pair.mine, 60, 20000);
  ASSERT_EQ(messages.size(), 60u) << read_file(dir.file("stderr.txt"));
  std::string stream;
  for (const std::string &m : messages) {
    ASSERT_EQ(m.size(), pc.period_frames * FRAME_BYTES);
    stream += m;
  }
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(decode_frames(stream, numbers));
  EXPECT_TRUE(contiguous_from(numbers, 0));

  // Keep reading until the child has gone (end of file): a full socket would drop periods that
  // the copy still gets.
  child.stop();
  for (const std::string &m : receive_messages(pair.mine, SIZE_MAX, 10000)) stream += m;
  ASSERT_EQ(child.wait_exit(10000), 0);

  // The copy holds every period, also those that a full socket dropped from the stream on a
  // busy machine. The stream may have stopped between the send and the copy of a period.
  std::string copy = read_file(dir.file("test.pcm"));
  size_t period_bytes = pc.period_frames * FRAME_BYTES;
  std::vector<uint32_t> copied;
  ASSERT_TRUE(decode_frames(copy, copied));
  EXPECT_TRUE(contiguous_from(copied, 0));
  ASSERT_TRUE(decode_frames(stream, numbers));
  size_t gaps = 0;
  EXPECT_TRUE(gaps_are_whole_periods(numbers, static_cast<uint32_t>(pc.period_frames), &gaps));
  EXPECT_LE(numbers.back() + 1, copied.size() + pc.period_frames);
  EXPECT_GE(copy.size(), 59 * period_bytes);  // the 60th may be between send and copy

  EXPECT_EQ(read_file(dir.file("stdout.txt")), "cccccccccccc\r\n");
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LiveStreamPeriods,
    testing::Values(PeriodCase{"normal", 64},
                    // The device grants 100 frames for the request of 64.
                    PeriodCase{"period100", 100},
                    // 16 channels on the device, 12 through the plug layer's conversion.
                    PeriodCase{"hw16", 64}),
    [](const testing::TestParamInfo<PeriodCase> &info) { return std::string(info.param.variant); });

struct CopyCase {
  const char *label;
  const char *file_name;
  bool copy_expected;
};
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.label; }

class LiveStreamCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(LiveStreamCopy, CopyGoesToTestPcmOnlyWhenAName) {
  const CopyCase &cc = GetParam();
  TempDir dir;
  MessagePair pair;
  Child child;
  stream_onto_pair(child, dir, pair, "normal", cc.file_name);

  ASSERT_EQ(receive_messages(pair.mine, 10, 20000).size(), 10u);
  child.stop();
  ASSERT_EQ(child.wait_exit(10000), 0);

  EXPECT_EQ(exists(dir.file("test.pcm")), cc.copy_expected);
  if (cc.copy_expected) {
    std::vector<uint32_t> numbers;
    std::string copy = read_file(dir.file("test.pcm"));
    EXPECT_GE(copy.size(), 9 * 64 * FRAME_BYTES);  // the 10th may be between send and copy
    ASSERT_TRUE(decode_frames(copy, numbers));
    EXPECT_TRUE(contiguous_from(numbers, 0));
  }
  if (cc.file_name != nullptr && std::strcmp(cc.file_name, "./test.pcm") != 0) {
    EXPECT_FALSE(exists(dir.file(cc.file_name)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, LiveStreamCopy,
    testing::Values(CopyCase{"Null", nullptr, false}, CopyCase{"TestPcm", "./test.pcm", true},
                    CopyCase{"OtherName", "elsewhere.pcm", true}),
    [](const testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.label); });

// ---- set-up failures ----

class LiveStreamNegativeDescriptor : public testing::TestWithParam<int> {};

TEST_P(LiveStreamNegativeDescriptor, PrintsTheInputErrorAndReturnsMinusOne) {
  const int fd = GetParam();
  TempDir dir;
  Child child;
  start_child(child, dir, "normal", [fd](int) {
    return alsa_mic_data_services(fd, "./test.pcm") == -1 ? 0 : 1;
  });
  int status = child.wait_exit(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir.file("stdout.txt")),
            "[APP_TASK_ALSA------SERVICES]input socket fd is error error num : " +
                std::to_string(fd) + "\r\n");
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
  EXPECT_FALSE(exists(dir.file("test.pcm")));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, LiveStreamNegativeDescriptor, testing::Values(-1, -7));

TEST(LiveStream, ReadErrorIsReportedAndTheReadTriedAgain) {
  TempDir dir;
  MessagePair pair;
  Child child;
  stream_onto_pair(child, dir, pair, "read_error", nullptr);

  std::vector<std::string> messages = receive_messages(pair.mine, 80, 20000);
  ASSERT_EQ(messages.size(), 80u) << read_file(dir.file("stderr.txt"));
  std::string stream;
  for (const std::string &m : messages) stream += m;
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(decode_frames(stream, numbers));
  // The failed read took nothing from the device: the retry delivers the same period.
  EXPECT_TRUE(contiguous_from(numbers, 0));
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "error from read: Input/output error\n");
}

// The stream's write to a client that has gone raises SIGPIPE; in a client task the handler's
// line goes to the service's log intake like every other line of the task, never straight to
// the task's standard output (which a log nobody reads would hold).
TEST(LiveStream, AGoneClientsSigpipeIsSaidThroughTheServicesIntake) {
  TempDir dir;
  Child child;
  start_child(child, dir, "normal", [](int) {
    // This process stands for the service: it reads the intake; the task is its child.
    if (service_log_open_intake() != 0) return 10;
    int connection[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, connection) != 0) return 11;
    fflush(nullptr);
    const pid_t task = fork();
    if (task < 0) return 12;
    if (task == 0) {
      close(connection[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = open("task_stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      close(out);
      process_is_client_task = 1;
      service_log_enter_client_task();
      if (install_signal_handlers() != 0) _exit(13);
      alsa_mic_data_services(connection[1], nullptr);
      _exit(14);
    }
    close(connection[1]);
    // Audio comes, then the client goes.
    pollfd audio{connection[0], POLLIN, 0};
    char some[256];
    if (poll(&audio, 1, 20000) != 1 || read(connection[0], some, sizeof some) <= 0) return 15;
    close(connection[0]);
    const int64_t deadline = now_ms() + 20000;
    while (read_file("stdout.txt").find("Catch a SIGPIPE signal\n") == std::string::npos) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) break;
      pollfd intake{service_log_intake_fd(), POLLIN, 0};
      poll(&intake, 1, static_cast<int>(left));
      service_log_read_intake();
    }
    kill(task, SIGKILL);
    waitpid(task, nullptr, 0);
    return 0;
  });
  const int status = child.wait_exit(60000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string said = read_file(dir.file("stdout.txt"));
  EXPECT_EQ(said.substr(0, 14), "cccccccccccc\r\n");
  EXPECT_NE(said.find("Catch a SIGPIPE signal\n"), std::string::npos) << said.substr(0, 200);
  const std::string direct = read_file(dir.file("task_stdout.txt"));
  EXPECT_TRUE(direct.empty()) << direct.size() << " bytes written by the task itself: " << direct.substr(0, 60);
}

TEST(LiveStream, WithoutDeviceEmptiesTheCopyAndEndsWithStatusOne) {
  TempDir dir;
  {
    std::ofstream old(dir.file("test.pcm"));
    old << "left over from an earlier stream";
  }
  MessagePair pair;
  Child child;
  stream_onto_pair(child, dir, pair, "nodevice", "./test.pcm");

  int status = child.wait_exit(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir.file("stdout.txt")), "cccccccccccc\r\n");
  EXPECT_EQ(read_file(dir.file("stderr.txt")),
            "unable to open pcm device: No such file or directory\n");
  ASSERT_TRUE(exists(dir.file("test.pcm")));
  EXPECT_EQ(read_file(dir.file("test.pcm")), "");
  EXPECT_TRUE(receive_messages(pair.mine, 1, 1000).empty());
}

struct RefusalCase {
  const char *variant;
  const char *refusal;
  const char *installed;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.variant; }

class LiveStreamRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(LiveStreamRefusal, ReportsTheRefusedRequestAndEndsWithStatusOne) {
  const RefusalCase &rc = GetParam();
  TempDir dir;
  MessagePair pair;
  Child child;
  stream_onto_pair(child, dir, pair, rc.variant, "./test.pcm");

  int status = child.wait_exit(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = read_file(dir.file("stderr.txt"));
  EXPECT_EQ(err, std::string(rc.refusal) + rc.installed) << err;
  EXPECT_TRUE(receive_messages(pair.mine, 1, 1000).empty());
  EXPECT_EQ(read_file(dir.file("test.pcm")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LiveStreamRefusal,
    testing::Values(
        RefusalCase{"noplug16", "unable to set channel count: Invalid argument\n",
                    "installed configuration is 16 channels of S16_LE with RW_INTERLEAVED "
                    "access, not 12 channels of S16_LE with RW_INTERLEAVED access\n"},
        RefusalCase{"noplugs32", "unable to set sample format: Invalid argument\n",
                    "installed configuration is 12 channels of S32_LE with RW_INTERLEAVED "
                    "access, not 12 channels of S16_LE with RW_INTERLEAVED access\n"}),
    [](const testing::TestParamInfo<RefusalCase> &info) {
      return std::string(info.param.variant);
    });

// ---- read faults ----

struct FaultCase {
  const char *variant;
  const char *errors;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.variant; }

class LiveStreamFault : public testing::TestWithParam<FaultCase> {};

// Both variants deliver frames 0 to 3199 and then overrun, one of them 10 frames into the next
// period; streaming resumes after the lost frames with whole periods.
TEST_P(LiveStreamFault, ReportsTheFaultDropsPartialPeriodsAndGoesOn) {
  const FaultCase &fc = GetParam();
  TempDir dir;
  MessagePair pair;
  Child child;
  stream_onto_pair(child, dir, pair, fc.variant, nullptr);

  std::vector<std::string> messages = receive_messages(pair.mine, 100, 20000);
  ASSERT_EQ(messages.size(), 100u) << read_file(dir.file("stderr.txt"));
  std::string stream;
  for (const std::string &m : messages) {
    ASSERT_EQ(m.size(), 64 * FRAME_BYTES);
    stream += m;
  }
  std::vector<uint32_t> numbers;
  ASSERT_TRUE(decode_frames(stream, numbers));
  std::vector<uint32_t> before(numbers.begin(), numbers.begin() + 3200);
  EXPECT_TRUE(contiguous_from(before, 0));
  // The period holding the short read's frames is never sent.
  EXPECT_GE(numbers[3200], 3264u);
  size_t gaps = 0;
  EXPECT_TRUE(gaps_are_whole_periods(numbers, 64, &gaps));
  EXPECT_EQ(gaps, 1u);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), fc.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LiveStreamFault,
    testing::Values(FaultCase{"overrun", "overrun occured\n"},
                    FaultCase{"short_read", "short read, read 10 frames\noverrun occured\n"}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.variant); });

// ---- a slow client ----

// The two ends of a connection whose sending end has a small buffer, so a client that stops
// reading soon refuses the stream's writes.
struct SmallLink {
  int client = -1;
  int server = -1;
  SmallLink(const SmallLink &) = delete;
  SmallLink &operator=(const SmallLink &) = delete;
  ~SmallLink() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  void release_server() {
    close(server);
    server = -1;
  }

  // Loopback TCP as the service has it; a 4 KiB send buffer.
  explicit SmallLink(bool tcp) {
    int small = 4096;
    if (!tcp) {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
      client = fds[0];
      server = fds[1];
      // The smallest buffer there is: the kernel queues at most about 4.4 KiB of a write to an
      // empty connection, so a 6144-byte period is cut every time, 4480 bytes into it (not on
      // a frame boundary). This is the case that shows whether cut periods keep the frames whole.
      small = 1;
      setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      return;
    }
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    client = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
        connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
      server = accept(listener, nullptr, nullptr);
    close(listener);
  }
};

struct PauseCase {
  const char *label;
  bool tcp;
  const char *variant;
  uint32_t period_frames;
};
void PrintTo(const PauseCase &c, std::ostream *os) { *os << c.label; }

class LiveStreamSlowClient : public testing::TestWithParam<PauseCase> {};

// The client reads for 0.3 s, stops for a second, then reads on: what it gets is whole frames
// of the array in order, missing whole periods at worst, while the copy file has every period
// and the capture never overran.
TEST_P(LiveStreamSlowClient, GetsWholeAlignedFramesOnlyAndCaptureKeepsUp) {
  const PauseCase &pc = GetParam();
  TempDir dir;
  SmallLink link(pc.tcp);
  ASSERT_GE(link.server, 0) << std::strerror(errno);
  Child child;
  start_stream(child, dir, pc.variant, link.server, "./test.pcm");
  link.release_server();

  std::string stream = receive_for(link.client, 300);
  sleep(1);
  stream += receive_for(link.client, 700);
  child.stop();
  ASSERT_EQ(child.wait_exit(10000), 0);
  // What a last partial write left in flight; the rest of that period never follows.
  stream += receive_for(link.client, 1000);

  std::vector<uint32_t> numbers;
  ASSERT_TRUE(decode_frames(stream, numbers));
  ASSERT_GT(numbers.size(), 0u);
  EXPECT_EQ(numbers.front(), 0u);
  size_t gaps = 0;
  EXPECT_TRUE(gaps_are_whole_periods(numbers, pc.period_frames, &gaps));
  EXPECT_GE(gaps, 1u) << "the pause should have cost whole periods";

  std::vector<uint32_t> copied;
  std::string copy = read_file(dir.file("test.pcm"));
  ASSERT_TRUE(decode_frames(copy, copied));
  EXPECT_TRUE(contiguous_from(copied, 0));
  // Every period that was sent is in the copy, but for the one the stop found between its send
  // and its copy.
  EXPECT_GE(copied.size() + pc.period_frames, numbers.back() + 1);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Links, LiveStreamSlowClient,
    testing::Values(PauseCase{"LoopbackTcp", true, "normal", 64},
                    PauseCase{"CutPeriods", false, "period256", 256}),
    [](const testing::TestParamInfo<PauseCase> &info) { return std::string(info.param.label); });

// ---- the simulated array itself, as the recorder will open it ----

// Closes a capture handle when the child's body returns, so the leak checker sees no handle.
struct PcmCloser {
  snd_pcm_t *pcm = nullptr;
  ~PcmCloser() {
    if (pcm != nullptr) snd_pcm_close(pcm);
  }
};

struct ArrayCase {
  const char *variant;
  const char *device;
  unsigned channels;
  bool channels_accepted;
  bool period_equals_buffer;
};
void PrintTo(const ArrayCase &c, std::ostream *os) { *os << c.variant; }

class SimulatedArray : public testing::TestWithParam<ArrayCase> {};

// Negotiation by time, as the triggered recorder does it, then a few periods read.
TEST_P(SimulatedArray, NegotiatesByTimeAndDeliversTheFormula) {
  const ArrayCase &ac = GetParam();
  TempDir dir;
  Child child;
  start_child(child, dir, ac.variant, [&ac](int) {
    PcmCloser closer;
    int err = snd_pcm_open(&closer.pcm, ac.device, SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
      printf("open %s\n", snd_strerror(err));
      return 1;
    }
    snd_pcm_t *pcm = closer.pcm;
    snd_pcm_hw_params_t *params;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_hw_params_any(pcm, params);
    snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE);
    int channels_rc = snd_pcm_hw_params_set_channels(pcm, params, ac.channels);
    unsigned rate = 16000;
    snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr);
    unsigned buffer_time = 0;
    snd_pcm_hw_params_get_buffer_time_max(params, &buffer_time, nullptr);
    if (buffer_time > 500000) buffer_time = 500000;
    unsigned period_time = buffer_time / 4;
    snd_pcm_hw_params_set_buffer_time_near(pcm, params, &buffer_time, nullptr);
    snd_pcm_hw_params_set_period_time_near(pcm, params, &period_time, nullptr);
    if ((err = snd_pcm_hw_params(pcm, params)) < 0) {
      printf("install %s\n", snd_strerror(err));
      return 1;
    }
    snd_pcm_uframes_t period = 0, buffer = 0;
    unsigned channels = 0;
    snd_pcm_hw_params_get_period_size(params, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(params, &buffer);
    snd_pcm_hw_params_get_channels(params, &channels);
    printf("channels_rc %d channels %u rate %u period %lu buffer %lu\n", channels_rc, channels,
           rate, period, buffer);
    std::vector<uint16_t> frames(period * channels);
    snd_pcm_sframes_t got = 0;
    for (unsigned p = 0; p < 2; ++p) {
      got = snd_pcm_readi(pcm, frames.data(), period);
      if (got != static_cast<snd_pcm_sframes_t>(period)) {
        printf("read %ld\n", got);
        return 1;
      }
      for (unsigned f = 0; f < period; ++f)
        for (unsigned c = 0; c < channels; ++c)
          if (frames[f * channels + c] != simarray_sample_word(p * period + f, c)) {
            printf("sample %u/%u wrong\n", f, c);
            return 1;
          }
    }
    printf("content ok\n");
    return 0;
  });
  int status = child.wait_exit(20000);
  std::string out = read_file(dir.file("stdout.txt"));
  ASSERT_TRUE(WIFEXITED(status)) << out;
  ASSERT_EQ(WEXITSTATUS(status), 0) << out << read_file(dir.file("stderr.txt"));

  int channels_rc = 1;
  unsigned channels = 0, rate = 0;
  unsigned long period = 0, buffer = 0;
  ASSERT_EQ(sscanf(out.c_str(), "channels_rc %d channels %u rate %u period %lu buffer %lu",
                   &channels_rc, &channels, &rate, &period, &buffer),
            5)
      << out;
  EXPECT_EQ(channels_rc == 0, ac.channels_accepted) << channels_rc;
  EXPECT_EQ(channels, ac.channels_accepted ? ac.channels : 16u);
  EXPECT_EQ(rate, 16000u);
  if (ac.period_equals_buffer) {
    EXPECT_EQ(period, buffer);
  } else {
    EXPECT_EQ(buffer, 8000u);  // the 500 ms the recorder asks for
    EXPECT_EQ(period, 2000u);
  }
  EXPECT_NE(out.find("content ok"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, SimulatedArray,
    testing::Values(ArrayCase{"normal", "hw:2,0", 16, true, false},
                    ArrayCase{"normal", "hw:2,0", 12, true, false},
                    ArrayCase{"hw16", "hw:2,0", 12, false, false},
                    ArrayCase{"period_eq_buffer", "hw:2,0", 16, true, true}),
    [](const testing::TestParamInfo<ArrayCase> &info) {
      return std::string(info.param.variant) + "_" + std::to_string(info.param.channels) + "ch";
    });

TEST(SimulatedArray, BlockingReadsArePacedByTheDevice) {
  TempDir dir;
  Child child;
  start_child(child, dir, "normal", [](int) {
    PcmCloser closer;
    if (snd_pcm_open(&closer.pcm, "plughw:2,0", SND_PCM_STREAM_CAPTURE, 0) < 0) return 1;
    snd_pcm_t *pcm = closer.pcm;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 12, 16000,
                           0, 100000) < 0)
      return 2;
    std::vector<int16_t> frames(1600 * 12);
    int64_t start = now_ms();
    // 8000 frames are half a second of audio; the device cannot hand them over sooner.
    for (int i = 0; i < 5; ++i)
      if (snd_pcm_readi(pcm, frames.data(), 1600) != 1600) return 3;
    printf("elapsed %ld\n", static_cast<long>(now_ms() - start));
    return 0;
  });
  ASSERT_EQ(child.wait_exit(20000), 0) << read_file(dir.file("stderr.txt"));
  long elapsed = -1;
  ASSERT_EQ(sscanf(read_file(dir.file("stdout.txt")).c_str(), "elapsed %ld", &elapsed), 1);
  EXPECT_GE(elapsed, 490);
}

// ---- the sample formula, worked out by hand ----

// The plugin and these tests share simarray_sample.h, so a fault in the formula would pass
// unnoticed everywhere else: these words are computed by hand from the README's formula
// (c << 12) | ((n >> (12 * (c mod 3))) & 0xFFF).
TEST(SimulatedArrayFormula, WordsWorkedOutByHand) {
  EXPECT_EQ(simarray_sample_word(0, 0), 0x0000);
  EXPECT_EQ(simarray_sample_word(1, 15), 0xF001);
  EXPECT_EQ(simarray_sample_word(1999, 0), 0x07CF);
  EXPECT_EQ(simarray_sample_word(1999, 13), 0xD000);
  EXPECT_EQ(simarray_sample_word(0x123456789, 0), 0x0789);
  EXPECT_EQ(simarray_sample_word(0x123456789, 1), 0x1456);
  EXPECT_EQ(simarray_sample_word(0x123456789, 2), 0x2123);
  EXPECT_EQ(simarray_sample_word(0x123456789, 5), 0x5123);
  EXPECT_EQ(simarray_sample_word(0x123456789, 15), 0xF789);
  EXPECT_EQ(simarray_sample(1, 15), -4095);
  EXPECT_EQ(simarray_frame_number(0x0789, 0x1456, 0x2123), 0x23456789u);
}

// ---- triggered recorder ----

constexpr uint64_t REC_PERIOD = 2000;  // frames: a quarter of the 500 ms buffer at 16000 Hz
const std::string REC_READY = "已初始化录音参数\n";
const std::string REC_START = "\n正在录音........\n";
const std::string REC_STOP = "停止录音........\n";
const std::string REC_WRITE_ERROR = "[APP_TASK_SOCKET------SERVICES]write fw frame data error\r\n";

std::string chunk_line(uint64_t frames, unsigned channels, unsigned sample_bytes) {
  return "chunk size : " + std::to_string(frames * channels) + " bit size " +
         std::to_string(sample_bytes) + " frame size : " + std::to_string(sample_bytes * channels) +
         "\r\n";
}

// The two lines of each of `periods` full periods written to a good descriptor.
std::string period_lines(int periods, unsigned channels = 16, unsigned sample_bytes = 2) {
  std::string lines;
  for (int i = 0; i < periods; ++i)
    lines += chunk_line(REC_PERIOD, channels, sample_bytes) +
             "[APP_TASK_SOCKET------SERVICES]write fw frame data success send data len : " +
             std::to_string(REC_PERIOD * channels * sample_bytes) + "\r\n";
  return lines;
}

std::string recorded(uint64_t periods, unsigned channels = 16,
                     snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE) {
  return mic_test::simarray_bytes(0, periods * REC_PERIOD, channels, format);
}

// Timer descriptors open in this process: the simulated array holds one while it is open.
int open_timerfds() {
  std::vector<std::string> targets = mic_test::descriptor_targets(getpid());
  return static_cast<int>(std::count(targets.begin(), targets.end(), "anon_inode:[timerfd]"));
}

// Facts a recorder child notes for the test, one "name value" line each in facts.txt.
void note(const char *name, long value) {
  FILE *facts = fopen("facts.txt", "a");
  if (facts == nullptr) return;
  fprintf(facts, "%s %ld\n", name, value);
  fclose(facts);
}

long fact(const TempDir &dir, const std::string &name) {
  std::istringstream facts(read_file(dir.file("facts.txt")));
  std::string key;
  long value;
  while (facts >> key >> value)
    if (key == name) return value;
  ADD_FAILURE() << "no fact " << name;
  return LONG_MIN;
}

// Notes the recorder's state once a recording call has returned.
void note_after_recording(int32_t result) {
  note("result", result);
  note("init_success", init_success.load());
  note("timerfds", open_timerfds());
  note("buffer_held", record.buffer != nullptr);
}

// Runs body in a child on the array variant, with "fd.out" in dir opened as the descriptor the
// recorder writes to; the child's wait status.
int run_recorder(const TempDir &dir, const std::string &variant,
                 const std::function<int(int fd)> &body) {
  Child child;
  start_child(child, dir, variant, [&body](int) {
    int fd = open("fd.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return body(fd);
  });
  return child.wait_exit(30000);
}

// One recording with record_finish as given; the state afterwards in the facts.
int record_once(const TempDir &dir, const std::string &variant, int32_t finish, int fd_override = 0) {
  return run_recorder(dir, variant, [finish, fd_override](int fd) {
    record_finish.store(finish);
    note_after_recording(get_the_record_sound(fd_override < 0 ? fd_override : fd, nullptr));
    return 0;
  });
}

void expect_clean_stop(const TempDir &dir) {
  EXPECT_EQ(fact(dir, "result"), 0);
  EXPECT_EQ(fact(dir, "init_success"), 1);
  EXPECT_EQ(fact(dir, "timerfds"), 0) << "the device is still open";
  EXPECT_EQ(fact(dir, "buffer_held"), 0);
}

TEST(Recorder, StopAlreadyAskedForTakesExactlyOnePeriod) {
  TempDir dir;
  ASSERT_EQ(record_once(dir, "normal", 1), 0) << read_file(dir.file("stderr.txt"));
  EXPECT_EQ(read_file(dir.file("stdout.txt")), REC_READY + REC_START + period_lines(1) + REC_STOP);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
  std::string base = read_file(dir.file("base.pcm"));
  EXPECT_TRUE(mic_test::same_bytes(base, recorded(1)));
  EXPECT_TRUE(mic_test::same_bytes(read_file(dir.file("fd.out")), base));
  expect_clean_stop(dir);
  // A few samples by hand: frame 1 channel 15 is 0xF001, frame 1999 channel 0 is 0x07CF and
  // channel 13 is 0xD000, frame 1234 channel 3 is 0x34D2.
  ASSERT_EQ(base.size(), 64000u);
  EXPECT_EQ(base.substr(32 + 30, 2), std::string("\x01\xF0"));
  EXPECT_EQ(base.substr(1999 * 32, 2), std::string("\xCF\x07"));
  EXPECT_EQ(base.substr(1999 * 32 + 26, 2), std::string("\x00\xD0", 2));
  EXPECT_EQ(base.substr(1234 * 32 + 6, 2), std::string("\xD2\x34"));
}

struct FormatCase {
  const char *label;
  int32_t code;
  snd_pcm_format_t format;
  unsigned sample_bytes;
  const char *frame1_channel15;  // by hand from the word 0xF001
};
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.label; }

class RecorderFormat : public testing::TestWithParam<FormatCase> {};

// On an array that offers every format and a buffer of up to two seconds, the period is a
// quarter of the 500 ms buffer.
TEST_P(RecorderFormat, RecordsTheRequestedFormatInPeriodsOfAQuarterBuffer) {
  const FormatCase &fc = GetParam();
  TempDir dir;
  int status = run_recorder(dir, "formats", [&fc](int fd) {
    param.format = fc.code;
    record_finish.store(1);
    note_after_recording(get_the_record_sound(fd, nullptr));
    note("format", record.format);
    note("chunk_size", static_cast<long>(record.chunk_size));
    return 0;
  });
  ASSERT_EQ(status, 0) << read_file(dir.file("stderr.txt"));
  EXPECT_EQ(read_file(dir.file("stdout.txt")),
            REC_READY + REC_START + period_lines(1, 16, fc.sample_bytes) + REC_STOP);
  EXPECT_EQ(fact(dir, "format"), fc.format);
  EXPECT_EQ(fact(dir, "chunk_size"), 2000);  // 125 ms
  std::string base = read_file(dir.file("base.pcm"));
  EXPECT_TRUE(mic_test::same_bytes(base, recorded(1, 16, fc.format)));
  ASSERT_GE(base.size(), 32u);
  EXPECT_EQ(base.substr(16 * fc.sample_bytes + 15 * fc.sample_bytes, fc.sample_bytes),
            fc.frame1_channel15);
  expect_clean_stop(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RecorderFormat,
    testing::Values(FormatCase{"S8", 0, SND_PCM_FORMAT_S8, 1, "\xF0"},
                    FormatCase{"U8", 1, SND_PCM_FORMAT_U8, 1, "\x70"},
                    FormatCase{"S16_LE", 2, SND_PCM_FORMAT_S16_LE, 2, "\x01\xF0"},
                    FormatCase{"S16_BE", 3, SND_PCM_FORMAT_S16_BE, 2, "\xF0\x01"},
                    FormatCase{"Code7", 7, SND_PCM_FORMAT_S16_LE, 2, "\x01\xF0"},
                    FormatCase{"CodeMinus1", -1, SND_PCM_FORMAT_S16_LE, 2, "\x01\xF0"}),
    [](const testing::TestParamInfo<FormatCase> &info) { return std::string(info.param.label); });

struct SetupFailureCase {
  const char *variant;
  const char *message;
  const char *file_before;  // null: no "./base.pcm" before the recording
};
void PrintTo(const SetupFailureCase &c, std::ostream *os) { *os << c.variant; }

class RecorderSetupFailure : public testing::TestWithParam<SetupFailureCase> {};

TEST_P(RecorderSetupFailure, ReportsTheStepClosesTheDeviceAndStops) {
  const SetupFailureCase &sc = GetParam();
  TempDir dir;
  if (sc.file_before != nullptr) std::ofstream(dir.file("base.pcm")) << sc.file_before;
  ASSERT_EQ(record_once(dir, sc.variant, 0), 0) << read_file(dir.file("stderr.txt"));
  EXPECT_EQ(read_file(dir.file("stdout.txt")), sc.message + REC_START + REC_STOP);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
  ASSERT_TRUE(exists(dir.file("base.pcm")));
  EXPECT_EQ(read_file(dir.file("base.pcm")), sc.file_before != nullptr ? sc.file_before : "");
  EXPECT_EQ(read_file(dir.file("fd.out")), "");
  expect_clean_stop(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RecorderSetupFailure,
    testing::Values(
        SetupFailureCase{"ch12", "channel设置失败 : [Invalid argument]\n", nullptr},
        SetupFailureCase{"ch12", "channel设置失败 : [Invalid argument]\n", "earlier recording"},
        SetupFailureCase{"noplugs32", "设置pcm数据格式失败 : [Invalid argument]\n", nullptr},
        SetupFailureCase{"period_eq_buffer",
                         "Can't use period equal to buffer size (8000 == 8000).\n",
                         "earlier recording"}),
    [](const testing::TestParamInfo<SetupFailureCase> &info) {
      return std::string(info.param.variant) + (info.param.file_before ? "_FileThere" : "_NoFile");
    });

TEST(Recorder, DeviceThatCannotBeOpenedEndsTheProcessWithOne) {
  TempDir dir;
  int status = record_once(dir, "nodevice", 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "Error snd_pcm_open [ hw:2,0]\n");
  EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
  ASSERT_TRUE(exists(dir.file("base.pcm")));  // opened before the device
  EXPECT_EQ(read_file(dir.file("base.pcm")), "");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("base.pcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the room's audio is the service's alone";
}

// A directory, a symbolic link (to a file elsewhere, which keeps its bytes) or a FIFO (which is
// not waited on) at the recording's path: the recorder ends with 1 after its line.
TEST(Recorder, RecordingFileThatCannotBeOpenedEndsTheProcessWithOne) {
  for (const char *what : {"a directory", "a link", "a FIFO"}) {
    SCOPED_TRACE(what);
    TempDir dir;
    TempDir outside;
    const std::string path = dir.file("base.pcm");
    if (std::string(what) == "a directory") {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    if (std::string(what) == "a FIFO") {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (std::string(what) == "a link") {
      std::ofstream(outside.file("database")) << "records";
      ASSERT_EQ(symlink(outside.file("database").c_str(), path.c_str()), 0);
    }
    int status = record_once(dir, "normal", 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(dir.file("stdout.txt")), "无法创建音频文件\n");
    EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
    if (std::string(what) == "a link") {
      EXPECT_EQ(read_file(outside.file("database")), "records");
    }
  }
}

class RecorderReadFault : public testing::TestWithParam<FaultCase> {};

// Each variant delivers two full periods, then fails the third read its own way; the case's
// text is the recorder's report on standard output.
TEST_P(RecorderReadFault, EndsTheRecordingAfterTheFullPeriods) {
  const FaultCase &rc = GetParam();
  TempDir dir;
  ASSERT_EQ(record_once(dir, rc.variant, 0), 0) << read_file(dir.file("stderr.txt"));
  EXPECT_EQ(read_file(dir.file("stdout.txt")),
            REC_READY + REC_START + period_lines(2) + rc.errors + REC_STOP);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
  std::string base = read_file(dir.file("base.pcm"));
  EXPECT_TRUE(mic_test::same_bytes(base, recorded(2)));
  EXPECT_TRUE(mic_test::same_bytes(read_file(dir.file("fd.out")), base));
  expect_clean_stop(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, RecorderReadFault,
    testing::Values(FaultCase{"rec_overrun", "snd_pcm_readi return EPIPE.\n"},
                    // No line feed: the stop line follows directly.
                    FaultCase{"rec_short_read", "写入数据失败"},
                    FaultCase{"rec_eagain", "snd_pcm_readi return EAGAIN.\n"},
                    FaultCase{"rec_suspended", "snd_pcm_readi return ESTRPIPE.\n"},
                    FaultCase{"rec_read_error", "snd_pcm_readi return fail.\n"}),
    [](const testing::TestParamInfo<FaultCase> &info) {
      return std::string(info.param.variant);
    });

TEST(Recorder, NegativeDescriptorFailsEveryWriteButEveryPeriodReachesTheFile) {
  TempDir dir;
  ASSERT_EQ(record_once(dir, "rec_overrun", 0, -1), 0) << read_file(dir.file("stderr.txt"));
  const std::string lines = chunk_line(REC_PERIOD, 16, 2) + REC_WRITE_ERROR;
  EXPECT_EQ(read_file(dir.file("stdout.txt")),
            "[APP_TASK_SOCKET----SERVICES]socket fd error error num : -1\r\n" + REC_READY +
                REC_START + lines + lines + "snd_pcm_readi return EPIPE.\n" + REC_STOP);
  EXPECT_TRUE(mic_test::same_bytes(read_file(dir.file("base.pcm")), recorded(2)));
  EXPECT_EQ(read_file(dir.file("fd.out")), "");
  expect_clean_stop(dir);
}

// Three recordings in one process: 16 channels, 12 channels, then a refused 5. Run under
// AddressSanitizer, a buffer released twice or a device closed twice fails the child.
TEST(Recorder, RecordingsAppendInOrderAndAFailedSetUpReleasesNothing) {
  TempDir dir;
  std::ofstream(dir.file("base.pcm")) << "earlier\n";
  int status = run_recorder(dir, "normal", [](int fd) {
    record_finish.store(1);
    for (int32_t channels : {16, 12, 5}) {
      param.channel = channels;
      int64_t start = now_ms();
      int32_t result = get_the_record_sound(fd, nullptr);
      std::string name = std::to_string(channels);
      note(("elapsed_" + name).c_str(), static_cast<long>(now_ms() - start));
      note(("timerfds_" + name).c_str(), open_timerfds());
      note(("result_" + name).c_str(), result);
    }
    note_after_recording(0);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << read_file(dir.file("stderr.txt"));
  ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(dir.file("stderr.txt"));
  EXPECT_EQ(read_file(dir.file("stdout.txt")),
            REC_READY + REC_START + period_lines(1) + REC_STOP + REC_READY + REC_START +
                period_lines(1, 12) + REC_STOP + "channel设置失败 : [Invalid argument]\n" +
                REC_START + REC_STOP);
  EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
  EXPECT_TRUE(mic_test::same_bytes(read_file(dir.file("base.pcm")),
                                   "earlier\n" + recorded(1) + recorded(1, 12)));
  for (const char *name : {"16", "12", "5"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fact(dir, std::string("result_") + name), 0);
    EXPECT_EQ(fact(dir, std::string("timerfds_") + name), 0);
    // Every set-up sleeps its second before the open.
    EXPECT_GE(fact(dir, std::string("elapsed_") + name), 1000);
  }
  expect_clean_stop(dir);
}

TEST(Recorder, NullHandleIsRefusedAtOnceAndSilently) {
  mic_test::CapturedStdout captured;
  int64_t start = now_ms();
  EXPECT_EQ(Record_Params_Init(nullptr, &param), -1);
  EXPECT_LT(now_ms() - start, 500) << "slept before refusing";
  EXPECT_EQ(captured.text(), "");
}

}  // namespace
