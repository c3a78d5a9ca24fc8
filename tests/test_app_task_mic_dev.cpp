// Start-up utilities of the application module: time-stamped names, join and the watchdog.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_task_mic_dev.h"
#include "com_test.h"
#include "record.h"

namespace {

using Clock = std::chrono::steady_clock;

void set_flag(std::atomic<int32_t> &flag, int32_t value) {
  flag.store(value);
  flag.notify_all();
}

// Waits, with a generous deadline, until pred holds; returns whether it did.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds deadline) {
  auto end = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.pcm")))
      << second;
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

TEST(Watchdog, StopsARecordingTenSecondsAfterSeeingItWithAWakeUp) {
  set_flag(init_success, 1);
  set_flag(if_awake, 1);
  record_finish.store(0);
  start_watchdog();

  // Idle recorder: a pending wake-up stays pending.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(if_awake.load(), 1);
  EXPECT_EQ(record_finish.load(), 0);

  auto recording_since = Clock::now();
  set_flag(init_success, 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  set_flag(if_awake, 1);  // a wake-up raised again meanwhile does not extend the wait
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(if_awake.load(), 1) << "stopped before ten seconds had passed";
  EXPECT_EQ(record_finish.load(), 0);

  ASSERT_TRUE(eventually([] { return if_awake.load() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(record_finish.load(), 1);
  EXPECT_GE(Clock::now() - recording_since, std::chrono::seconds(10));
  EXPECT_LT(Clock::now() - recording_since, std::chrono::seconds(30));
}

TEST(Watchdog, WaitsForARecordingThatStartsAfterTheWakeUp) {
  set_flag(init_success, 1);
  set_flag(if_awake, 0);
  record_finish.store(0);
  start_watchdog();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  set_flag(init_success, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto wake_up_at = Clock::now();
  set_flag(if_awake, 1);
  ASSERT_TRUE(eventually([] { return if_awake.load() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(record_finish.load(), 1);
  EXPECT_GE(Clock::now() - wake_up_at, std::chrono::seconds(10));
}
