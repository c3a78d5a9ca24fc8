// Test fixtures shared by the test programs: temporary directories, the real service binary
// started in one of them, and loopback clients.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace mic_test {

// Empty when this test process runs in a network namespace of its own (see netns_main.cpp);
// otherwise why it does not, and tests that bind the service's fixed ports skip.
extern std::string no_private_network_reason;

#define MIC_REQUIRE_PRIVATE_NETWORK()                                   \
  do {                                                                  \
    if (!mic_test::no_private_network_reason.empty())                   \
      GTEST_SKIP() << mic_test::no_private_network_reason;              \
  } while (0)

// The line the listener prints once it takes connections. The client tasks' marker line
// "cccccccccccc\r\n" ends with the same text, so wait_ready looks for it as a line of its own.
extern const std::string LISTENER_READY_LINE;

// Milliseconds left until deadline, 0 once it has passed.
int ms_until(std::chrono::steady_clock::time_point deadline);

// A fresh directory under /tmp, removed with everything in it when the object goes.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// Output of a child process on one pipe, collected as it arrives.
struct Capture {
  int fd = -1;
  std::string text;
  // Reads whatever is there within timeout_ms (0: only what is waiting). False at end of file.
  bool pump(int timeout_ms);
  // Reads all that is waiting now and returns the text so far.
  const std::string &drain();
};

struct ServiceOptions {
  // Extra NAME=VALUE entries for the service's environment (libasound settings, for example).
  std::vector<std::string> env;
  // When set, the binary is started as `sh -c PRELUDE` with the binary path as $1, so the
  // prelude can prepare things (another namespace, say) and end with: exec "$1".
  std::string shell_prelude;
  // Working directory to use instead of a fresh one (to start twice in the same place).
  std::string work_dir;
  // The binary to start instead of this build's own (a packaged copy, say).
  std::string binary;
  // Its arguments (only without a shell prelude).
  std::vector<std::string> args;
};

// The service binary, started in its own working directory and process group, with its
// standard output and standard error captured separately. The destructor kills the whole
// group (the service and every client task) and reaps the service.
struct Service {
  explicit Service(const ServiceOptions &options = {});
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  // Waits until standard output (or error) holds needle at least `times` times.
  bool wait_out(const std::string &needle, int timeout_ms = 10000, int times = 1);
  bool wait_err(const std::string &needle, int timeout_ms = 10000, int times = 1);
  // Waits for the listener's line (LISTENER_READY_LINE): the service takes connections.
  bool wait_ready(int timeout_ms = 10000);
  const std::string &out();
  const std::string &err();
  // Waits for the service to end and returns its wait status, or -1 after timeout_ms.
  int wait_exit(int timeout_ms = 10000);
  void signal(int signo) const;
  std::string file(const std::string &name) const { return dir + "/" + name; }

  pid_t pid = -1;
  std::string dir;

 private:
  bool wait_in(Capture &capture, const std::string &needle, int timeout_ms, int times);
  TempDir *own_dir = nullptr;
  Capture stdout_capture;
  Capture stderr_capture;
  int status = -1;
  bool reaped = false;
};

// Sends one of this process's standard descriptors (STDOUT_FILENO or STDERR_FILENO) into a file
// for as long as the object lives; text() returns what has been written to it since it was made.
struct CapturedOutput {
  explicit CapturedOutput(int target);
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput &) = delete;
  CapturedOutput &operator=(const CapturedOutput &) = delete;
  std::string text();

 private:
  int target_fd = -1;
  int saved_fd = -1;
  int file_fd = -1;
};

// This process's standard output, or standard error (perror and the log's own lines), captured.
struct CapturedStdout : CapturedOutput {
  CapturedStdout() : CapturedOutput(STDOUT_FILENO) {}
};
struct CapturedStderr : CapturedOutput {
  CapturedStderr() : CapturedOutput(STDERR_FILENO) {}
};

// Runs body in a forked child whose standard output goes to the file `log` (line-buffered);
// returns the child's wait status. The child ends with body's result, or with 99 when body
// returns nothing.
template <typename Body>
int in_child(const std::string &log, Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = 99;
    if constexpr (std::is_void_v<decltype(body())>)
      body();
    else
      status = body();
    fflush(stdout);
    _exit(status);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// The whole content of a file, as bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

// Processes whose parent is `parent`, zombies included, as "PID (STATE)" texts. Every process
// of the machine is looked at; one that ends while it is read is left out.
std::vector<std::string> children_of(pid_t parent);

// The lines of text that come from a sanitizer: any that begins "==PID==" as every line of a
// sanitizer's runtime does, any that names one (AddressSanitizer,
// LeakSanitizer, ThreadSanitizer, UndefinedBehaviorSanitizer, ... "CHECK failed" lines among
// them) or reports a runtime error; empty when there is none.
std::string sanitizer_lines(const std::string &text);

// Number of non-overlapping occurrences of needle in text.
int count_of(const std::string &text, const std::string &needle);

// Process ids of the client tasks in the service's log, in the order they were forked.
std::vector<std::string> client_task_pids(const std::string &out);
// The listener's line for the reaped client task pid that ended with code.
std::string exit_line(const std::string &pid, int code);

// /proc/PID/fd link targets of a process ("socket:[123]", "pipe:[45]", "anon_inode:[timerfd]",
// paths), and how many descriptors it holds (-1 when /proc cannot tell).
std::vector<std::string> descriptor_targets(pid_t pid);
int descriptor_count(pid_t pid);

// Connects to 127.0.0.1:port, retrying while the port refuses, up to timeout_ms; -1 on failure.
int connect_loopback(uint16_t port, int timeout_ms = 10000);
// 127.0.0.1:port.
sockaddr_in loopback_address(uint16_t port);
// One attempt to connect to 127.0.0.1:port, `set_up` run on the socket first (buffer sizes,
// segment size); -1, nothing left open, on failure.
int connect_loopback_once(uint16_t port, const std::function<void(int fd)> &set_up);
// A TCP listener on 127.0.0.1:port with SO_REUSEADDR, `socket_flags` added to its type
// (SOCK_NONBLOCK); -1, nothing left open, when the port cannot be had.
int listen_loopback(uint16_t port, int backlog, int socket_flags = 0);

// CPU seconds (user and system, all threads) that process pid has used, from /proc; -1 when
// /proc cannot tell.
double process_cpu_seconds(pid_t pid);

// When process pid (a child) has ended: reaps it, puts its exit status in exit_status (128 +
// the signal when one killed it) and says true; false while it runs. Does not wait.
bool reap_if_ended(pid_t pid, int &exit_status);

// Reads from fd until it reaches end of file or timeout_ms passes; returns what arrived.
std::string read_until_closed(int fd, int timeout_ms);

}  // namespace mic_test
