// The connection manager's log lines: never waiting for a full log, kept and written when it
// takes them, and the lines it had no room for counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "monotonic_time.h"
#include "service_harness.h"
#include "service_log.h"

namespace {

// Standard error replaced by a pipe for as long as the object lives.
struct StderrPipe {
  int saved = -1;
  int read_end = -1;
  StderrPipe() {
    int fds[2];
    if (pipe(fds) != 0) return;
    read_end = fds[0];
    fcntl(read_end, F_SETFL, O_NONBLOCK);
    saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
  }
  ~StderrPipe() {
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(read_end);
  }
  std::string drain() {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    return got;
  }
  // Fills the pipe until it takes no more.
  void fill() {
    int flags = fcntl(STDERR_FILENO, F_GETFL);
    fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    std::string block(4096, 'x');
    while (write(STDERR_FILENO, block.data(), block.size()) > 0) {
    }
    fcntl(STDERR_FILENO, F_SETFL, flags);
  }
};

using mic_test::count_of;
using mic_test::TempDir;

TEST(ServiceLog, ALineGoesOutAtOnceWhenTheLogTakesIt) {
  StderrPipe log;
  service_say(STDERR_FILENO, "overrun occured %d\n", 1);
  EXPECT_EQ(log.drain(), "overrun occured 1\n");
  pollfd fds[2];
  EXPECT_EQ(service_log_poll_fds(fds), 0) << "nothing waits";
}

// A full log never holds the caller: what fits waits in the buffer and goes out whole, in order,
// once the log takes it again; the rest is counted in one line that comes first after them.
TEST(ServiceLog, AFullLogKeepsWhatFitsAndCountsTheRest) {
  StderrPipe log;
  log.fill();
  constexpr int LINES = 2000;  // about 96 KiB: more than the buffer holds
  for (int i = 0; i < LINES; ++i) service_say(STDERR_FILENO, "line %04d of the loop's log, nothing more\n", i);
  pollfd fds[2];
  ASSERT_EQ(service_log_poll_fds(fds), 1);
  EXPECT_EQ(fds[0].fd, STDERR_FILENO);
  EXPECT_EQ(fds[0].events, POLLOUT);

  log.drain();  // the reader comes back
  std::string got;
  for (int round = 0; round < 100 && service_log_poll_fds(fds) > 0; ++round) {
    service_log_flush();
    got += log.drain();
  }
  service_say(STDERR_FILENO, "after\n");
  got += log.drain();
  int kept = count_of(got, " of the loop's log, nothing more\n");
  EXPECT_GT(kept, 100);
  EXPECT_LT(kept, LINES);
  EXPECT_EQ(got.substr(0, 42), "line 0000 of the loop's log, nothing more\n");
  const std::string dropped = std::to_string(LINES - kept) + " log lines dropped: the log did not take them\n";
  EXPECT_NE(got.find(dropped + "after\n"), std::string::npos) << got.substr(got.size() > 300 ? got.size() - 300 : 0);
}

// Lines of a client task to an intake nobody reads: the task is never held; what the intake had
// no room for is counted and the count comes with the task's next line that gets through, so
// that every line is either in the log or in one of its counts.
TEST(ServiceLogIntake, AFullIntakeNeverHoldsAClientTaskAndItsDroppedLinesAreCounted) {
  TempDir dir;
  constexpr int LINES = 3000;  // about 3 MB: more than the intake holds
  static int64_t now;
  const int status = mic_test::in_child(dir.file("log"), [] {
    // This process stands for the service, on a clock of its own; its child for a client task.
    now = 1000;
    monotonic_clock_source.store(+[] { return now; });
    if (service_log_open_intake() != 0) return 10;
    int done[2], go[2];
    if (pipe(done) != 0 || pipe(go) != 0) return 11;
    fflush(nullptr);
    const pid_t task = fork();
    if (task == 0) {
      service_log_enter_client_task();
      const std::string tail(980, 'x');
      for (int i = 0; i < LINES; ++i) service_say(STDOUT_FILENO, "line %04d %s\n", i, tail.c_str());
      char byte = 1;
      if (write(done[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(20);
      service_say_text(STDOUT_FILENO, "after\n");
      _exit(0);
    }
    pollfd said_all{done[0], POLLIN, 0};
    if (poll(&said_all, 1, 30000) != 1) {
      kill(task, SIGKILL);
      waitpid(task, nullptr, 0);
      return 12;  // held by the intake
    }
    pollfd intake{service_log_intake_fd(), POLLIN, 0};
    while (poll(&intake, 1, 0) == 1) service_log_read_intake();
    now = 3000;  // the budget's second is over
    char byte = 1;
    if (write(go[1], &byte, 1) != 1) return 13;
    int task_status = -1;
    waitpid(task, &task_status, 0);
    while (poll(&intake, 1, 0) == 1) service_log_read_intake();
    return task_status == 0 ? 0 : 14;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << "12: the task was held by the intake";
  const std::string log = mic_test::read_file(dir.file("log"));
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(log, counts,
                                std::regex("\n([0-9]+) log lines dropped: the log did not take them\n"
                                           "\\[MID_TASK_SOCKET\\]([0-9]+) log lines left out: the log takes at most "
                                           "65536 bytes a second\nafter\n$")))
      << log.substr(log.size() > 300 ? log.size() - 300 : 0);
  const int kept = count_of(log, std::string(980, 'x') + "\n");
  const int dropped = std::stoi(counts[1]);
  EXPECT_GT(dropped, 0);
  EXPECT_GT(kept, 0);
  EXPECT_EQ(kept + std::stoi(counts[2]) + dropped, LINES) << kept << " kept";
}

// The tasks' end of the intake gets more room than a socket has by default: short lines (of
// about 45 bytes) would otherwise fill it with under 300 of them, a fraction of a second's budget.
TEST(ServiceLogIntake, TheTasksEndHasMoreRoomThanTheDefault) {
  TempDir dir;
  const int status = mic_test::in_child(dir.file("log"), [] {
    int plain[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, plain) != 0 || service_log_open_intake() != 0) return 10;
    int room = 0, default_room = 0;
    socklen_t size = sizeof room;
    getsockopt(service_log_task_end_fd(), SOL_SOCKET, SO_SNDBUF, &room, &size);
    getsockopt(plain[1], SOL_SOCKET, SO_SNDBUF, &default_room, &size);
    printf("%d %d\n", room, default_room);
    return room > default_room ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "room and default: " << mic_test::read_file(dir.file("log"));
}

// The budget counts the lines on standard output once the intake is open, never before, and
// never the service's own lines on standard error: a storm of client lines does not hide them.
TEST(ServiceLogBudget, CountsStandardOutputOnceTheIntakeIsOpenAndNeverStandardError) {
  TempDir dir;
  constexpr int LINES = 2000;  // about 90 KiB: more than a second's budget
  static int64_t now;
  const int status = mic_test::in_child(dir.file("out"), [&dir] {
    const int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0) return 10;
    now = 1000;
    monotonic_clock_source.store(+[] { return now; });
    for (int i = 0; i < LINES; ++i) service_say(STDOUT_FILENO, "before the intake, line %04d of the log\n", i);
    if (service_log_open_intake() != 0) return 11;
    for (int i = 0; i < LINES; ++i) service_say(STDOUT_FILENO, "after the intake, line %04d of the log\n", i);
    service_say_text(STDERR_FILENO, "overrun occured\n");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string out = mic_test::read_file(dir.file("out"));
  EXPECT_EQ(count_of(out, "before the intake, line "), LINES);
  const int after = count_of(out, "after the intake, line ");
  EXPECT_GT(after, 1000);
  EXPECT_LT(after, LINES);
  EXPECT_EQ(mic_test::read_file(dir.file("err")), "overrun occured\n");
}

// A line waiting in the intake is logged whatever errno a call before the read left behind
// (an EINTR from the loop's interrupted wait, for one).
TEST(ServiceLogIntake, ALineIsTakenWhateverErrnoWasBefore) {
  TempDir dir;
  const int status = mic_test::in_child(dir.file("log"), [] {
    if (service_log_open_intake() != 0) return 10;
    fflush(nullptr);
    const pid_t task = fork();
    if (task == 0) {
      service_log_enter_client_task();
      service_say_text(STDOUT_FILENO, "a line of a client task\n");
      _exit(0);
    }
    if (waitpid(task, nullptr, 0) != task) return 11;
    errno = EINTR;
    service_log_read_intake();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mic_test::read_file(dir.file("log")), "a line of a client task\n");
}

}  // namespace
