// Start-up utilities of the application module: time-stamped names, join and the watchdog.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_task_mic_dev.h"
#include "com_test.h"
#include "exit_signal.h"
#include "process_exit.h"
#include "record.h"
#include "service_harness.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;

void set_flag(std::atomic<int32_t> &flag, int32_t value) {
  flag.store(value);
  flag.notify_all();
}

using mic_test::eventually;

// text has the pattern's length and characters, each '#' standing for one digit.
bool matches_digits_pattern(const std::string &text, const std::string &pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  return true;
}

using mic_test::in_child;

using mic_test::read_file;

void *print_for_ever(void *args) {
  (void)args;
  for (;;) puts("busy printing a long line of the running log to standard output");
}

void start_watchdog() {
  pthread_t watchdog;
  ASSERT_EQ(pthread_create(&watchdog, nullptr, time_count, nullptr), 0);
  pthread_detach(watchdog);
}

}  // namespace

TEST(TimeName, FormatsLocalDateAndTime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    time_t when;
    const char *name;
  };
  for (Case c : {Case{1714550950, "2024-05-01 08:09:10.pcm"}, Case{0, "1970-01-01 00:00:00.pcm"},
                 Case{253402300799, "9999-12-31 23:59:59.pcm"}}) {
    const char *name = time_name_at(c.when);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(name, temp) << "the last block is kept in temp";
    free(const_cast<char *>(name));
  }
  setenv("TZ", "CET-1", 1);
  tzset();
  const char *name = time_name_at(1714550950);
  EXPECT_STREQ(name, "2024-05-01 09:09:10.pcm") << "local time, not UTC";
  free(const_cast<char *>(name));
}

TEST(TimeName, EachCallReturnsAFreshBlockOfTheCurrentTime) {
  const char *first = time_name();
  const char *second = time_name();
  EXPECT_NE(first, second);
  EXPECT_EQ(second, temp);
  EXPECT_TRUE(matches_digits_pattern(second, "####-##-## ##:##:##.pcm")) << second;
  free(const_cast<char *>(first));
  free(const_cast<char *>(second));
}

TEST(Join, ConcatenatesIntoANewBlock) {
  struct Case {
    std::string b, s2;
  };
  for (const Case &c : {Case{"", "tail"}, Case{"head", ""}, Case{"./dir/", "file.pcm"},
                        Case{std::string(700, 'b'), std::string(300, 's')}}) {
    char *joined = join(c.b.c_str(), c.s2.c_str());
    EXPECT_EQ(std::string(joined), c.b + c.s2);
    EXPECT_NE(joined, c.b.c_str());
    free(joined);
  }
}

TEST(Watchdog, StopSetsRecordFinishBeforeClearingTheWakeUp) {
  set_flag(if_awake, 1);
  record_finish.store(0);
  stop_pending_recording();
  EXPECT_EQ(record_finish.load(), 1);
  EXPECT_EQ(if_awake.load(), 0);
}

// The watchdog's wait, held by the test: what it was asked for, how many waits began, and the
// release that ends the one under way.
struct HeldWait {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  int released = 0;
  time_t asked = 0;
};
HeldWait held_wait;

void held_sleep(time_t seconds) {
  std::unique_lock<std::mutex> guard(held_wait.lock);
  held_wait.asked = seconds;
  const int mine = ++held_wait.started;
  held_wait.changed.notify_all();
  held_wait.changed.wait(guard, [mine] { return held_wait.released >= mine; });
}

bool wait_started(int count) {
  std::unique_lock<std::mutex> guard(held_wait.lock);
  return held_wait.changed.wait_for(guard, std::chrono::seconds(30), [count] { return held_wait.started >= count; });
}

void release_wait() {
  std::lock_guard<std::mutex> guard(held_wait.lock);
  ++held_wait.released;
  held_wait.changed.notify_all();
}

int waits_started() {
  std::lock_guard<std::mutex> guard(held_wait.lock);
  return held_wait.started;
}

// The watchdog waits ten seconds from the moment it sees a recording running with a wake-up
// pending, and stops the recording as soon as the wait is over; a wake-up raised meanwhile does
// not start another wait.
TEST(Watchdog, StopsARecordingTenSecondsAfterSeeingItWithAWakeUp) {
  watchdog_sleep = held_sleep;
  set_flag(init_success, 1);
  set_flag(if_awake, 1);
  record_finish.store(0);
  start_watchdog();

  // Idle recorder: a pending wake-up stays pending, and no wait begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waits_started(), 0);
  EXPECT_EQ(if_awake.load(), 1);

  set_flag(init_success, 0);
  ASSERT_TRUE(wait_started(1));
  EXPECT_EQ(held_wait.asked, 10);
  set_flag(if_awake, 1);  // raised again during the wait
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(if_awake.load(), 1) << "stopped before the wait was over";
  EXPECT_EQ(record_finish.load(), 0);

  release_wait();
  ASSERT_TRUE(eventually([] { return if_awake.load() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(record_finish.load(), 1);
  EXPECT_EQ(waits_started(), 1) << "the wake-up raised during the wait began another one";
}

TEST(Watchdog, WaitsForARecordingThatStartsAfterTheWakeUp) {
  watchdog_sleep = held_sleep;
  set_flag(init_success, 1);
  set_flag(if_awake, 0);
  record_finish.store(0);
  start_watchdog();
  set_flag(init_success, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waits_started(), 0) << "a recording without a wake-up is not timed";
  set_flag(if_awake, 1);
  ASSERT_TRUE(wait_started(1));
  EXPECT_EQ(held_wait.asked, 10);
  EXPECT_EQ(record_finish.load(), 0);
  release_wait();
  ASSERT_TRUE(eventually([] { return if_awake.load() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(record_finish.load(), 1);
}

TEST(ExitSignal, EndsTheProcessWithZeroEvenWhileAnotherThreadPrints) {
  mic_test::TempDir dir;
  int status = in_child(dir.file("out"), [] {
    install_signal_handlers();
    pthread_t printer;
    pthread_create(&printer, nullptr, print_for_ever, nullptr);
    usleep(50 * 1000);
    kill(getpid(), SIGINT);
    idle_for_ever();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(dir.file("out")).find("\nCatch a exit signal\n"), std::string::npos);
}

// Forks as the listener forks a client task: SIGINT held back across the fork, and the child's
// own waiter started first thing in the child, once its standard output goes to child_log.
pid_t fork_with_own_exit_signal(const std::string &child_log) {
  sigset_t before;
  exit_signal_hold_for_fork(&before);
  pid_t child = fork();
  if (child == 0) {
    int fd = open(child_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    if (!exit_signal_start_in_child(&before)) _exit(95);
    return 0;
  }
  exit_signal_release_after_fork(&before);
  return child;
}

TEST(ExitSignal, ForkedChildHasItsOwnWaiterAndLeavesTheParentRunning) {
  mic_test::TempDir dir;
  std::string child_log = dir.file("child");
  int status = in_child(dir.file("parent"), [&] {
    install_signal_handlers();
    int ready[2];
    if (pipe(ready) != 0) _exit(90);
    pid_t child = fork_with_own_exit_signal(child_log);
    if (child == 0) {
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) _exit(91);
      for (;;) pause();  // only the waiter thread made at fork can end this process
    }
    char byte;
    if (read(ready[0], &byte, 1) != 1) _exit(92);
    kill(child, SIGINT);
    int child_status = -1;
    waitpid(child, &child_status, 0);
    // The parent saw no SIGINT: its waiter must still be blocked, so it is still here.
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) _exit(93);
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7) << "93: the child did not end with status 0";
  EXPECT_EQ(read_file(child_log), "Catch a exit signal\n");
  EXPECT_EQ(read_file(dir.file("parent")), "");
}

// An atfork child handler runs in the child before fork returns, while the child still shares
// the parent's SIGINT pipe: a SIGINT raised there hits the fork window every time.
void raise_exit_signal_in_child() { raise(SIGINT); }

TEST(ExitSignal, SigintInTheForkWindowEndsTheChildAndNeverTheParent) {
  mic_test::TempDir dir;
  std::string child_log = dir.file("child");
  int status = in_child(dir.file("parent"), [&] {
    pthread_atfork(nullptr, nullptr, raise_exit_signal_in_child);
    if (install_signal_handlers() != 0) _exit(90);
    pid_t child = fork_with_own_exit_signal(child_log);
    if (child == 0) {
      alarm(20);  // should the test fail, no orphan is left
      for (;;) pause();  // only the SIGINT raised in the fork window can end this process
    }
    int child_status = -1;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) _exit(93);
    // Had the child's SIGINT gone to the shared pipe, this process's waiter would have ended it.
    usleep(200 * 1000);
    _exit(7);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7) << "0: the parent was ended; 93: the child did not end with 0";
  EXPECT_EQ(read_file(dir.file("parent")), "");
  EXPECT_EQ(read_file(child_log), "Catch a exit signal\n");
}

// A SIGINT that arrives while another thread is already ending the process: that end wins, and
// the waiter neither prints nor exits a second time.
TEST(ExitSignal, ASigintDuringAnotherThreadsExitLeavesThatExitAlone) {
  mic_test::TempDir dir;
  int status = in_child(dir.file("out"), [] {
    if (install_signal_handlers() != 0) _exit(90);
    atexit([] {
      raise(SIGINT);
      usleep(300 * 1000);  // time for the waiter to act, if it would
    });
    exit_process(1);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir.file("out")), "");
}

TEST(ExitSignal, WithoutRoomForItsPipeTheHandlersReportAndRefuse) {
  mic_test::TempDir dir;
  std::string err = dir.file("err");
  int status = in_child(dir.file("out"), [&] {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    // No descriptor left for a pipe.
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    setrlimit(RLIMIT_NOFILE, &limit);
    _exit(install_signal_handlers() == -1 ? 0 : 80);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(err), "exit signal pipe: Too many open files\n");
}
