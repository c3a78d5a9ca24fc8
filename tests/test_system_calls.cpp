// Every system call the service makes while it streams to two clients and takes their command
// frames, seen by strace, is one that the unit's system call filter allows: in the system
// services' set and none of the privileged ones. A call outside it would kill the service under
// systemd, far from any test.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_frames.h"
#include "pro_cmd_manage.h"
#include "service_harness.h"
#include "stream_check.h"

namespace {

constexpr size_t PERIOD_BYTES = 64 * 24;
const std::string LISTENING = "cccccccccc\r\n";

std::string command_output(const std::string &command) {
  std::string text;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  pclose(pipe);
  return text;
}

// systemd's named sets, "@name" to their entries (calls and other "@sets"), as this machine's
// systemd-analyze lists them.
std::map<std::string, std::vector<std::string>> syscall_sets() {
  std::map<std::string, std::vector<std::string>> sets;
  std::istringstream lines(command_output("systemd-analyze syscall-filter 2>/dev/null"));
  std::string current;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("@")) {
      current = line.substr(0, line.find_first_of(" \t"));
      sets[current];
    } else if (!current.empty() && line.starts_with("    ") && line.find('#') == std::string::npos) {
      std::string entry = line.substr(line.find_first_not_of(' '));
      if (!entry.empty()) sets[current].push_back(entry);
    }
  }
  return sets;
}

// Every call in set, its nested sets expanded.
std::set<std::string> calls_of(const std::map<std::string, std::vector<std::string>> &sets, const std::string &set) {
  std::set<std::string> calls;
  auto found = sets.find(set);
  if (found == sets.end()) return calls;
  for (const std::string &entry : found->second) {
    if (entry.starts_with("@")) {
      std::set<std::string> nested = calls_of(sets, entry);
      calls.insert(nested.begin(), nested.end());
    } else {
      calls.insert(entry);
    }
  }
  return calls;
}

std::string frame(CMD_MSG_CONTENT_T cmd, uint8_t sub, const std::string &data) { return mic_test::command_frame(cmd, sub, data); }

}  // namespace

TEST(SystemCalls, EveryCallOfAStreamingServiceIsInTheUnitsFilter) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  if (system("command -v strace >/dev/null && command -v systemd-analyze >/dev/null") != 0)
    GTEST_SKIP() << "strace or systemd-analyze (packages strace, systemd) is not installed";
  const auto sets = syscall_sets();
  const std::set<std::string> allowed = calls_of(sets, "@system-service");
  const std::set<std::string> privileged = calls_of(sets, "@privileged");
  ASSERT_GT(allowed.size(), 100u) << "systemd-analyze listed no @system-service";
  ASSERT_GT(privileged.size(), 10u);

  mic_test::ServiceOptions options = mic_test::on_simulated_array();
  // Every thread and every client task; the log of calls lands in the working directory.
  options.shell_prelude = "exec strace -f -qq -o syscalls.txt \"$1\"";
  // LeakSanitizer cannot work under ptrace; the other checks of a sanitized build stay on.
  const char *asan = getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  mic_test::Service service(options);
  ASSERT_TRUE(service.wait_out(LISTENING, 30000)) << service.out() << service.err();
  int first = mic_test::connect_loopback(30000);
  ASSERT_GE(first, 0);
  ASSERT_EQ(mic_test::receive_bytes(first, 4 * PERIOD_BYTES, 30000).size(), 4 * PERIOD_BYTES) << service.err();
  int second = mic_test::connect_loopback(30000);
  ASSERT_GE(second, 0);
  ASSERT_EQ(mic_test::receive_bytes(second, 4 * PERIOD_BYTES, 30000).size(), 4 * PERIOD_BYTES) << service.err();
  const std::string frames = frame(CMD_CONFIG_MSG, AI_MODEL_FACE, "\x01") + frame(CMD_REQUEST_MSG, REQUEST_SUB_VERSION, "") +
                             frame(CMD_PARAM_MSG, PARAM_SUB_DOWNLOAD_PATH, "/data/dl") + "junk";
  ASSERT_EQ(send(first, frames.data(), frames.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frames.size()));
  ASSERT_TRUE(service.wait_out("[PRO_MSG_MANAGE]cur receive version request\r\n", 30000)) << service.out();
  mic_test::receive_bytes(second, 8 * PERIOD_BYTES, 30000);
  close(first);
  ASSERT_TRUE(service.wait_out(" pid task exit exit code : 1\r\n", 30000)) << service.out();
  // The service itself, not strace, ends on SIGINT; strace then ends with its status.
  std::smatch father;
  const std::string out = service.out();
  ASSERT_TRUE(std::regex_search(out, father, std::regex("father cur pid : ([0-9]+)\r\n")));
  kill(std::stoi(father[1]), SIGINT);
  int status = service.wait_exit(30000);
  close(second);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << service.err();

  std::set<std::string> used;
  std::istringstream trace(mic_test::read_file(service.file("syscalls.txt")));
  const std::regex call(R"(^[0-9]+ +([a-z0-9_]+)\()");
  for (std::string line; std::getline(trace, line);) {
    std::smatch match;
    if (std::regex_search(line, match, call)) used.insert(match[1]);
  }
  ASSERT_GT(used.size(), 20u) << "strace saw hardly any call";
  // The trace covers what it is meant to: accepting, forking client tasks, sending the stream.
  for (auto either : {std::pair{"accept", "accept4"}, std::pair{"clone", "clone3"}, std::pair{"sendto", "sendmsg"}})
    EXPECT_TRUE(used.count(either.first) || used.count(either.second)) << "no " << either.first << " in the trace";
  for (const std::string &name : used) {
    EXPECT_TRUE(allowed.count(name)) << name << " is not in @system-service";
    EXPECT_FALSE(privileged.count(name)) << name << " is in @privileged";
  }
}

namespace {

// Takes what waits on each of fds, for ms.
void drain_for(const std::vector<int> &fds, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : fds)
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    usleep(2000);
  }
}

double now_epoch_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

// Ten streaming clients, nothing coming or going: the loop waits in one epoll set that it does
// not touch (no epoll_ctl, no poll), the copy's writer writes per 256 KiB and never spins before
// it sleeps (sched_yield is the spin of an atomic's wait). Counts of calls, not their speed.
TEST(SystemCalls, InSteadyStateTheLoopOnlyWaitsAndTheCopyIsWrittenPerQuarterMebibyte) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  if (system("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace (package strace) is not installed";
  mic_test::ServiceOptions options = mic_test::on_simulated_array();
  options.shell_prelude = "exec strace -f -qq -ttt -o syscalls.txt \"$1\"";
  const char *asan = getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  mic_test::Service service(options);
  ASSERT_TRUE(service.wait_out(LISTENING, 30000)) << service.out() << service.err();
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(mic_test::connect_loopback(30000));
    ASSERT_GE(clients.back(), 0);
  }
  for (int fd : clients) ASSERT_EQ(mic_test::receive_bytes(fd, PERIOD_BYTES, 30000).size(), PERIOD_BYTES) << service.err();
  drain_for(clients, 1000);
  const double from = now_epoch_seconds();
  drain_for(clients, 3000);
  const double to = now_epoch_seconds();
  drain_for(clients, 300);
  // The service itself, not strace, ends on SIGINT.
  std::smatch father;
  const std::string out = service.out();
  ASSERT_TRUE(std::regex_search(out, father, std::regex("father cur pid : ([0-9]+)\r\n")));
  kill(std::stoi(father[1]), SIGINT);
  service.wait_exit(30000);
  for (int fd : clients) close(fd);

  std::istringstream trace(mic_test::read_file(service.file("syscalls.txt")));
  const std::regex call(R"(^[0-9]+ +([0-9]+\.[0-9]+) +([a-z0-9_]+)\((.*))");
  // The copy's writes are the only large ones (the log writes lines of at most PIPE_BUF).
  const std::regex write_size(R"(^write\([0-9]+, .*, ([0-9]+)(\)| <unfinished))");
  std::map<std::string, int> in_window;
  int copy_writes = 0;
  for (std::string line; std::getline(trace, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, call)) continue;
    const std::string name = match[2], rest = name + "(" + std::string(match[3]);
    const double at = std::stod(match[1]);
    if (at < from || at > to) continue;
    ++in_window[name];
    std::smatch size;
    if (name == "write" && std::regex_search(rest, size, write_size) && std::stoul(size[1]) > 8192) ++copy_writes;
  }
  const double periods = (to - from) * STREAM_RATE / STREAM_PERIOD_FRAMES;
  EXPECT_GT(in_window["sendto"] + in_window["sendmsg"], 0) << "the window saw no stream";
  EXPECT_EQ(in_window["epoll_ctl"], 0) << "the watched set changed in steady state";
  EXPECT_EQ(in_window["poll"] + in_window["ppoll"], 0);
  EXPECT_EQ(in_window["sched_yield"], 0) << "a spin before a sleep";
  // Once a period at most (the device's one wake), with a margin for a wake that finds nothing.
  EXPECT_LE(in_window["epoll_wait"], periods * 1.25 + 5);
  // The window holds about 1.1 MiB of the stream: four or five writes of 256 KiB.
  const double quarters = (to - from) * STREAM_BYTES_PER_SECOND / (256 * 1024);
  EXPECT_LE(copy_writes, quarters + 2) << "the copy is written in pieces smaller than 256 KiB";
  EXPECT_GE(copy_writes, 1);
  std::printf("window %.2f s: %d epoll_wait, %d sendto, %d writes of the copy\n", to - from, in_window["epoll_wait"],
              in_window["sendto"], copy_writes);
}
