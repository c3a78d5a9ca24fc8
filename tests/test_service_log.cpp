// The connection manager's log lines: never waiting for a full log, kept and written when it
// takes them, and the lines it had no room for counted.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
