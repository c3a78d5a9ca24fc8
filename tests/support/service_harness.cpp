#include "service_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace mic_test {

std::string no_private_network_reason;

const std::string LISTENER_READY_LINE = "cccccccccc\r\n";

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int ms_until(Clock::time_point deadline) {
  // The cast drops fractions, so 0.9 ms left already counts as 0, which the loops here take as the
  // deadline having passed. The result must not be negative, because poll would then wait without
  // limit.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/mic_dev_test.XXXXXX";
  const char *made = mkdtemp(pattern);
  // When no directory could be made, path stays empty, and the destructor then removes nothing.
  path = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

bool Capture::pump(int timeout_ms) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A timeout also returns true: false is kept for a pipe that has ended or failed, so callers
  // have to watch their own deadline.
  if (poll(&p, 1, timeout_ms) <= 0) return true;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return true;
    close(fd);
    // Marks the pipe as finished: later pumps return false at once, and ~Service does not close
    // the descriptor a second time.
    fd = -1;
    return false;
  }
  text.append(chunk, static_cast<size_t>(n));
  return true;
}

namespace {

// The stdio stream that writes to a standard descriptor: flushed before it is redirected.
FILE *stream_of(int target) { return target == STDERR_FILENO ? stderr : stdout; }

}  // namespace

CapturedOutput::CapturedOutput(int target) : target_fd(target) {
  fflush(stream_of(target));
  char pattern[] = "/tmp/mic_dev_output.XXXXXX";
  file_fd = mkstemp(pattern);
  if (file_fd < 0) return;
  unlink(pattern);
  saved_fd = dup(target);
  dup2(file_fd, target);
}

CapturedOutput::~CapturedOutput() {
  fflush(stream_of(target_fd));
  if (saved_fd >= 0) {
    dup2(saved_fd, target_fd);
    close(saved_fd);
  }
  if (file_fd >= 0) close(file_fd);
}

std::string CapturedOutput::text() {
  fflush(stream_of(target_fd));
  std::string data;
  char chunk[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(file_fd, chunk, sizeof chunk, at);
    if (n <= 0) return data;
    data.append(chunk, static_cast<size_t>(n));
    at += n;
  }
}

std::vector<std::string> children_of(pid_t parent) {
  std::vector<std::string> children;
  DIR *proc = opendir("/proc");
  // An entry rather than an empty list, so a test that expects no children fails instead of
  // passing unnoticed.
  if (proc == nullptr) return {"/proc unreadable"};
  while (dirent *entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // Plain read(): a process that has gone since its entry was listed fails the read with
    // ESRCH, which a std::ifstream turns into an exception.
    int fd = open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    std::string stat(text, static_cast<size_t>(n));
    // The command name in parentheses may hold spaces; state and parent follow the last ')'.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    // For "12 (a b) S 7 ..." this leaves " S 7 ...", from which state reads 'S' and ppid reads 7.
    std::istringstream rest(stat.substr(name_end + 1));
    char state = '?';
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::string(entry->d_name) + " (" + state + ")");
  }
  closedir(proc);
  return children;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sanitizer_lines(const std::string &text) {
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Every line of a sanitizer's runtime begins with "==PID==".
    size_t digits = line.size() > 2 && line.compare(0, 2, "==") == 0 ? line.find_first_not_of("0123456789", 2) : 0;
    // In "==42==ERROR" the first non-digit after the opening "==" is at 4, where the second "=="
    // stands. A line of "=====" gives 2, meaning no digits, and is not taken for a runtime line.
    bool runtime_line = digits > 2 && digits != std::string::npos && line.compare(digits, 2, "==") == 0;
    if (runtime_line || line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
      found += line + "\n";
  }
  return found;
}

int count_of(const std::string &text, const std::string &needle) {
  if (needle.empty()) return 0;
  int count = 0;
  // Continues behind the whole match, so "aaaa" holds "aa" twice, not three times.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

Service::Service(const ServiceOptions &options) {
  if (options.work_dir.empty()) {
    own_dir = new TempDir();
    dir = own_dir->path;
  } else {
    dir = options.work_dir;
  }
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
  // Room for a few seconds of a storm's log while the test is busy elsewhere (the service drops
  // lines its log does not take; the default pipe holds 64 KiB). Best effort: the system's
  // pipe-max-size may refuse it.
  for (int fd : {out_pipe[1], err_pipe[1]}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  // Built before the fork: the child of a test with threads must not allocate.
  std::vector<char *> argv{nullptr};
  for (const std::string &arg : options.args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t test_pid = getpid();
  pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // A test process that dies without its destructor (a ctest time-out) takes the service with
    // it, instead of leaving it running, or spinning, for good.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != test_pid) _exit(125);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const std::string &entry : options.env) putenv(const_cast<char *>(entry.c_str()));
    // Leaks are checked in the service itself when it exits (SIGINT); its client tasks end
    // with _exit, so LeakSanitizer never runs in a child that knows the service's threads only
    // by inheritance.
    const char *binary = options.binary.empty() ? MIC_SERVICE_BINARY : options.binary.c_str();
    if (options.shell_prelude.empty()) {
      argv[0] = const_cast<char *>(binary);
      execv(binary, argv.data());
    } else {
      execl("/bin/sh", "sh", "-c", options.shell_prelude.c_str(), "sh", binary, static_cast<char *>(nullptr));
    }
    _exit(127);
  }
  setpgid(pid, pid);
  close(out_pipe[1]);
  close(err_pipe[1]);
  stdout_capture.fd = out_pipe[0];
  stderr_capture.fd = err_pipe[0];
}

Service::~Service() {
  if (pid > 0) {
    // The negative id addresses the whole group, so client tasks die too, even when wait_exit has
    // already reaped the service itself.
    kill(-pid, SIGKILL);
    if (!reaped) waitpid(pid, nullptr, 0);
  }
  // A sanitized service reports on its standard error, which no test would read otherwise.
  std::string reports = sanitizer_lines(err());
  if (!reports.empty()) ADD_FAILURE() << "sanitizer report from the service:\n" << reports << "\nwhole standard error:\n" << err();
  if (stdout_capture.fd >= 0) close(stdout_capture.fd);
  if (stderr_capture.fd >= 0) close(stderr_capture.fd);
  // Comes last, when the service no longer runs in the directory. With a work_dir from the caller
  // the pointer is null and that directory stays.
  delete own_dir;
}

bool Service::wait_in(Capture &capture, const std::string &needle, int timeout_ms, int times) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Counts over all text since the start, so a needle that came before this call counts as well;
  // to wait for a second occurrence, pass times = 2.
  while (count_of(capture.text, needle) < times) {
    if (ms_until(deadline) == 0 || !capture.pump(ms_until(deadline)))
      return count_of(capture.text, needle) >= times;
  }
  return true;
}

bool Service::wait_out(const std::string &needle, int timeout_ms, int times) {
  return wait_in(stdout_capture, needle, timeout_ms, times);
}

bool Service::wait_err(const std::string &needle, int timeout_ms, int times) {
  return wait_in(stderr_capture, needle, timeout_ms, times);
}

// The line before it (the listener's registration) ends with a line feed.
bool Service::wait_ready(int timeout_ms) { return wait_out("\n" + LISTENER_READY_LINE, timeout_ms); }

const std::string &Capture::drain() {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // pump reads at most 4096 bytes, hence the loop until nothing waits or the pipe ends. The
    // returned reference is to the live text, which later reads extend.
    if (fd < 0 || poll(&p, 1, 0) <= 0 || !pump(0)) return text;
  }
}

const std::string &Service::out() { return stdout_capture.drain(); }

const std::string &Service::err() { return stderr_capture.drain(); }

int Service::wait_exit(int timeout_ms) {
  if (reaped) return status;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The output pipes may stay open in client tasks, so the service's end is found by waitpid;
  // pumping the pipes meanwhile keeps a chatty service from blocking on a full pipe.
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      // Collects what the service wrote just before it ended. Draining stops when nothing is
      // waiting, so a client task that holds the pipe open cannot block it.
      out();
      err();
      return status;
    }
    if (ms_until(deadline) == 0) return -1;
    pollfd p[2] = {{stdout_capture.fd, POLLIN, 0}, {stderr_capture.fd, POLLIN, 0}};
    // Capped at 20 ms because the service's end need not show on the pipes, and waitpid has to be
    // asked again. poll ignores a stream whose fd is already -1.
    if (poll(p, 2, std::min(ms_until(deadline), 20)) > 0) {
      // Any event counts, a hang-up included: pump then meets end of file and closes the
      // descriptor, which would otherwise make each poll return at once.
      if (p[0].revents) stdout_capture.pump(0);
      if (p[1].revents) stderr_capture.pump(0);
    }
  }
}

void Service::signal(int signo) const {
  // A reaped pid may already belong to another process, so it is not signalled.
  if (pid > 0 && !reaped) kill(pid, signo);
}

std::vector<std::string> client_task_pids(const std::string &out) {
  std::vector<std::string> pids;
  // The closing "\r\n" is part of the match, so a number that has only partly arrived is not taken
  // for a pid.
  std::regex child("child cur pid : ([0-9]+)\r\n");
  for (std::sregex_iterator it(out.begin(), out.end(), child), end; it != end; ++it) pids.push_back((*it)[1]);
  return pids;
}

std::string exit_line(const std::string &pid, int code) {
  return "[MID_SOCKET_TASK]" + pid + " pid task exit exit code : " + std::to_string(code) + "\r\n";
}

std::vector<std::string> descriptor_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return targets;
  while (dirent *entry = readdir(d)) {
    char target[256];
    ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length comes from n. "." and ".." are not links; they
    // fail and drop out here.
    if (n > 0) targets.emplace_back(target, static_cast<size_t>(n));
  }
  closedir(d);
  return targets;
}

int descriptor_count(pid_t pid) {
  DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return -1;
  int count = 0;
  while (dirent *entry = readdir(fds))
    if (entry->d_name[0] != '.') ++count;
  closedir(fds);
  return count;
}

int connect_loopback(uint16_t port, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // Each attempt gets a new socket, as one whose connect failed cannot portably be used again.
    // Even with timeout_ms 0 one attempt is made.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (ms_until(deadline) == 0) return -1;
    usleep(20 * 1000);
  }
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int connect_loopback_once(uint16_t port, const std::function<void(int fd)> &set_up) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (set_up) set_up(fd);
  sockaddr_in addr = loopback_address(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int listen_loopback(uint16_t port, int backlog, int socket_flags) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback_address(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The fields after the name, which may itself hold spaces and parentheses.
  size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool reap_if_ended(pid_t pid, int &exit_status) {
  int status;
  if (waitpid(pid, &status, WNOHANG) != pid) return false;
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::string read_until_closed(int fd, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string data;
  char chunk[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // End of file, an error and the timeout all return what has arrived so far; fd stays open and
    // remains the caller's.
    if (poll(&p, 1, ms_until(deadline)) <= 0) return data;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace mic_test
