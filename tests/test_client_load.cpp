// The service under load on the simulated array: connection churn, many clients streaming at
// once, a client that stops reading, and SIGINT while every slot streams. Every client reads
// in one poll loop over all sockets, so none falls behind because another is being read.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "service_on_array.h"
#include "stream_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using mic_test::children_of;
using mic_test::count_of;
using mic_test::Service;
using mic_test::ServiceOptions;

const std::string REAPED_WITH_ONE = " pid task exit exit code : 1\r\n";

using mic_test::children_of;
using mic_test::ms_until;
using mic_test::PERIOD_BYTES;

// The log around the first occurrence of needle, for a failure message.
std::string lines_around(const std::string &text, const std::string &needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t from = at > 400 ? at - 400 : 0;
  return text.substr(from, 800);
}

// The descriptor count of pid once it has come to `expected`, or the last count after 5 s. The
// listener closes an ended child's pidfd just after it logs the reaping, and /proc offers
// nothing to wait on, so this looks again every 10 ms for a moment.
int open_descriptors_settled(pid_t pid, int expected) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int count = mic_test::descriptor_count(pid);
  while (count != expected && ms_until(deadline) > 0) {
    usleep(10 * 1000);
    count = mic_test::descriptor_count(pid);
  }
  return count;
}

// A blocking connect to the listener. The receive buffer is fixed before the handshake (the
// window scale is chosen then): large for readers that must never fall behind on a loaded
// machine, small for one that is meant to overflow. max_segment > 0 announces that segment size,
// as a client behind an Ethernet link would; the service's side then sizes its send buffer by
// it instead of by loopback's 64 KiB segments, which would hold seconds of the stream.
int connect_client(int receive_buffer = 4 << 20, int max_segment = 0) {
  return mic_test::connect_loopback_once(LISTENER_PORT, [&](int fd) {
    if (max_segment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &max_segment, sizeof max_segment);
    // FORCE goes beyond rmem_max where this test may (root in its namespace); else the capped one.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  });
}

// Closes with a reset instead of an orderly end.
void reset_connection(int fd) {
  linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close(fd);
}

// The first period of a fresh client: whole frames of the array's formula, one whole period of
// the shared capture (the first client of a fresh open gets frame 0, a later one the period after
// it asked).
testing::AssertionResult is_first_period(const std::string &bytes) {
  if (bytes.size() < PERIOD_BYTES)
    return testing::AssertionFailure() << "only " << bytes.size() << " bytes of the first period";
  return mic_test::gapless_from_a_period(bytes.substr(0, PERIOD_BYTES));
}

// One loopback client and what it received.
struct Receiver {
  int fd = -1;
  bool reading = true;  // false: the socket is left unread
  bool ended = false;   // the service closed or reset the connection
  std::string bytes;    // received and not yet checked
  uint32_t next_frame = 0;
  uint64_t checked_frames = 0;

  // Checks the whole frames received since the last check: the array's formula, each frame the
  // successor of the one before, starting where the last check stopped (at first on a period
  // boundary).
  // Keeps only a cut frame at the end, so a 30-second stream never piles up in memory.
  testing::AssertionResult check_contiguous() {
    size_t whole = bytes.size() - bytes.size() % STREAM_FRAME_BYTES;
    std::vector<uint32_t> numbers;
    testing::AssertionResult decoded = mic_test::decode_frames(bytes.substr(0, whole), numbers);
    if (!decoded) return decoded << " (after " << checked_frames << " good frames)";
    if (checked_frames == 0 && !numbers.empty()) {
      if (numbers[0] % STREAM_PERIOD_FRAMES != 0)
        return testing::AssertionFailure() << "the stream starts at frame " << numbers[0] << ", inside a period";
      next_frame = numbers[0];
    }
    testing::AssertionResult in_order = mic_test::contiguous_from(numbers, next_frame);
    if (!in_order) return in_order << " (after " << checked_frames << " good frames)";
    next_frame += static_cast<uint32_t>(numbers.size());
    checked_frames += numbers.size();
    bytes.erase(0, whole);
    return testing::AssertionSuccess();
  }
};

// Clients that are read together; their connections close with the object.
struct Receivers {
  std::vector<Receiver> all;
  // Its log is read on every pass too: a full pipe would stop every process that prints.
  Service &service;
  Receivers(Service &service, size_t count) : all(count), service(service) {}
  ~Receivers() {
    for (Receiver &r : all)
      if (r.fd >= 0) close(r.fd);
  }
  Receiver &operator[](size_t i) { return all[i]; }

  // Reads every open, reading client in one poll loop for up to ms. `step` runs after every
  // wake-up (at least every 20 ms) and ends the loop early by returning true.
  void drain_for(int ms, const std::function<bool()> &step = nullptr) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::vector<pollfd> polled;
    std::vector<Receiver *> owner;
    std::vector<char> block(1 << 16);
    while (ms_until(deadline) > 0) {
      polled.clear();
      owner.clear();
      for (Receiver &r : all) {
        if (r.fd < 0 || r.ended || !r.reading) continue;
        polled.push_back({r.fd, POLLIN, 0});
        owner.push_back(&r);
      }
      int ready = poll(polled.data(), polled.size(), std::min(ms_until(deadline), 20));
      for (size_t i = 0; ready > 0 && i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        ssize_t n = recv(polled[i].fd, block.data(), block.size(), MSG_DONTWAIT);
        if (n > 0)
          owner[i]->bytes.append(block.data(), static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
          owner[i]->ended = true;
      }
      service.out();
      service.err();
      if (step && step()) return;
    }
  }

  // Connects the first `count` clients.
  testing::AssertionResult connect_first(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      all[i].fd = connect_client();
      if (all[i].fd < 0) return testing::AssertionFailure() << "client " << i << " could not connect";
    }
    return testing::AssertionSuccess();
  }

  bool all_have(size_t bytes) const {
    return std::all_of(all.begin(), all.end(), [&](const Receiver &r) { return r.bytes.size() >= bytes; });
  }
};

// A service on the simulated array whose listener is up; the array says on standard error when
// it is opened and closed.
const std::string OPENED = "simarray: opened\n";
const std::string CLOSED = "simarray: closed\n";

// These cases count every connection's lines in the log (a few hundred bytes each, hundreds of
// connections a second): the service's log budget is lifted for them, so that none is left out.
// The budget itself is the attack tests' subject.
struct LoadTest : mic_test::ServiceOnArray {
  void SetUp() override {
    ServiceOnArray::SetUp();
    if (IsSkipped()) return;
    ServiceOptions options;
    options.binary = MIC_TEST_SERVICE_BINARY;
    options.env.push_back("MIC_TEST_LOG_BUDGET_BYTES=1000000000");
    ASSERT_TRUE(start("counted", options));
  }
};


}  // namespace

TEST_F(LoadTest, ChurnLeavesNoChildNoTakenSlotAndNoDescriptorBehind) {
  const int descriptors_at_start = mic_test::descriptor_count(service->pid);
  ASSERT_GT(descriptors_at_start, 0);

  constexpr int CYCLES = 300;
  int failed_first_periods = 0;
  for (int cycle = 0; cycle < CYCLES; ++cycle) {
    // The log grows by a few hundred bytes a cycle; a full pipe would block every printer.
    service->out();
    service->err();
    int fd = connect_client();
    ASSERT_GE(fd, 0) << "cycle " << cycle;
    switch (cycle % 3) {
      case 0:  // a reset after the first period
      case 2: {  // an orderly leave after the first period
        std::string first = mic_test::receive_bytes(fd, PERIOD_BYTES, 20000);
        testing::AssertionResult whole = is_first_period(first);
        if (!whole) {
          ++failed_first_periods;
          std::string out = service->out();
          ADD_FAILURE() << "cycle " << cycle << ": " << whole.message() << "\nchildren "
                        << testing::PrintToString(children_of(service->pid)) << "\nend of the log:\n"
                        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0) << "\nerrors:\n"
                        << service->err().substr(0, 3000);
        }
        if (cycle % 3 == 0)
          reset_connection(fd);
        else
          close(fd);
        break;
      }
      default:  // gone before the first period is due
        close(fd);
    }
    if (failed_first_periods > 3) FAIL() << "giving up after " << failed_first_periods << " broken streams";
  }

  // Every client task ends with 1 and is reaped, whatever way its client left.
  ASSERT_TRUE(service->wait_out(REAPED_WITH_ONE, 60000, CYCLES))
      << count_of(service->out(), REAPED_WITH_ONE) << " reaped; children: " << testing::PrintToString(children_of(service->pid));
  std::string out = service->out();
  EXPECT_EQ(count_of(out, "child cur pid : "), CYCLES);
  EXPECT_EQ(count_of(out, REAPED_WITH_ONE), CYCLES);
  EXPECT_EQ(count_of(out, "pid task exit by signal"), 0) << lines_around(out, "pid task exit by signal");
  EXPECT_EQ(count_of(out, "bind error"), 0);
  EXPECT_EQ(count_of(out, "create services error"), 0);
  EXPECT_EQ(children_of(service->pid), std::vector<std::string>{});
  EXPECT_EQ(open_descriptors_settled(service->pid, descriptors_at_start), descriptors_at_start);

  // Every slot is free again: ten clients at once take the ports 11000 to 11009.
  const size_t before_ten = out.size();
  {
    Receivers ten(*service, CLIENT_TASK_SLOTS);
    ASSERT_TRUE(ten.connect_first(CLIENT_TASK_SLOTS));
    ten.drain_for(30000, [&] { return ten.all_have(PERIOD_BYTES); });
    for (int slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
      SCOPED_TRACE("client " + std::to_string(slot));
      EXPECT_TRUE(is_first_period(ten[slot].bytes));
    }
    std::string tail = service->out().substr(before_ten);
    for (int slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
      std::string port = std::to_string(SERVICES_PORT_BASE + slot);
      EXPECT_EQ(count_of(tail, "[MID_SOCKET_TASK]----------cur task port : " + port + "---------\r\n"), 1) << port;
      EXPECT_EQ(count_of(tail, "[CLIENT_SOCKET_TASK]cur client create services port : " + port + "\r\n"), 1) << port;
    }
  }
  ASSERT_TRUE(service->wait_out(REAPED_WITH_ONE, 30000, CYCLES + CLIENT_TASK_SLOTS));
  EXPECT_EQ(children_of(service->pid), std::vector<std::string>{});
  EXPECT_EQ(open_descriptors_settled(service->pid, descriptors_at_start), descriptors_at_start);
}

// 300 visits of a tenth client beside nine streaming ones, all on one open of the device.
TEST_F(LoadTest, NineClientsLoseNothingWhileATenthComesAndGoes) {
  constexpr size_t STEADY = 9;
  constexpr size_t CHURNER = 9;
  constexpr int VISITS = 300;
  Receivers clients(*service, STEADY + 1);
  ASSERT_TRUE(clients.connect_first(STEADY));

  int visits = 0;
  int broken_visits = 0;
  auto last_check = Clock::now();
  bool steady_broken = false;
  clients.drain_for(240000, [&] {
    Receiver &tenth = clients[CHURNER];
    if (tenth.fd < 0) {
      tenth = Receiver{};
      tenth.fd = connect_client();
      if (tenth.fd < 0) ++broken_visits;
    } else if (tenth.ended) {
      ++broken_visits;
      close(tenth.fd);
      tenth.fd = -1;
    } else if (tenth.bytes.size() >= PERIOD_BYTES) {
      if (!is_first_period(tenth.bytes)) ++broken_visits;
      // Every other visit leaves with a reset.
      if (visits % 2 == 0)
        reset_connection(tenth.fd);
      else
        close(tenth.fd);
      tenth.fd = -1;
      ++visits;
    }
    // Checked as it goes, once a second, so nine 30-second streams are not held whole.
    if (Clock::now() - last_check > std::chrono::seconds(1)) {
      last_check = Clock::now();
      for (size_t i = 0; i < STEADY; ++i) {
        testing::AssertionResult ok = clients[i].check_contiguous();
        if (!ok) {
          ADD_FAILURE() << "client " << i << ": " << ok.message();
          steady_broken = true;
        }
      }
    }
    return steady_broken || broken_visits > 3 || visits >= VISITS;
  });
  if (clients[CHURNER].fd >= 0) {
    close(clients[CHURNER].fd);
    clients[CHURNER].fd = -1;
  }
  EXPECT_EQ(broken_visits, 0);
  EXPECT_EQ(visits, VISITS);
  ASSERT_FALSE(steady_broken);

  // Still streaming at the end: one more period each, following on without a gap.
  clients.drain_for(20000, [&] {
    for (size_t i = 0; i < STEADY; ++i)
      if (clients[i].bytes.size() < PERIOD_BYTES) return false;
    return true;
  });
  for (size_t i = 0; i < STEADY; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_FALSE(clients[i].ended);
    EXPECT_GE(clients[i].bytes.size(), PERIOD_BYTES);
    EXPECT_TRUE(clients[i].check_contiguous());
    EXPECT_GT(clients[i].checked_frames, 0u);
  }
  // Each visit took the tenth slot and was reaped; a visit cut short by the end of the loop
  // may have been accepted as well.
  const std::string tenth_slot = "[MID_SOCKET_TASK]----------cur task port : 11009---------\r\n";
  EXPECT_TRUE(service->wait_out(tenth_slot, 10000, visits));
  EXPECT_TRUE(service->wait_out(REAPED_WITH_ONE, 20000, visits));
  std::string out = service->out();
  EXPECT_LE(count_of(out, tenth_slot), visits + 1);
  EXPECT_EQ(count_of(out, "pid task exit by signal"), 0) << lines_around(out, "pid task exit by signal");
  std::printf("tenth client visits: %d; frames per steady client: %llu\n", visits,
              static_cast<unsigned long long>(clients[0].checked_frames));
  // The listener count never fell to 0: one open for everything. Once all have gone the device
  // closes, and every slot is free again.
  EXPECT_EQ(count_of(service->err(), OPENED), 1) << service->err();
  for (size_t i = 0; i < STEADY; ++i) {
    close(clients[i].fd);
    clients[i].fd = -1;
  }
  EXPECT_TRUE(service->wait_err(CLOSED, 20000)) << service->err();
  EXPECT_TRUE(service->wait_out(REAPED_WITH_ONE, 20000, visits + static_cast<int>(STEADY)));
  EXPECT_EQ(children_of(service->pid), std::vector<std::string>{});
  Receivers ten(*service, CLIENT_TASK_SLOTS);
  ASSERT_TRUE(ten.connect_first(CLIENT_TASK_SLOTS));
  ten.drain_for(30000, [&] { return ten.all_have(PERIOD_BYTES); });
  for (int slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) EXPECT_TRUE(is_first_period(ten[slot].bytes)) << "client " << slot;
  EXPECT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11009\r\n", 10000));
  EXPECT_EQ(count_of(service->err(), OPENED), 2);
}

// The hub writes every connection itself: a client task that is stopped, or killed, costs no
// client anything (not even its own, while it is only stopped), and a killed one's slot is
// taken by the next client.
TEST_F(LoadTest, AStoppedOrKilledClientTaskDelaysNoOne) {
  Receivers clients(*service, CLIENT_TASK_SLOTS + 1);
  ASSERT_TRUE(clients.connect_first(CLIENT_TASK_SLOTS));
  ASSERT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11009\r\n"));
  clients.drain_for(20000, [&] { return clients.all_have(PERIOD_BYTES) || !clients.all[CLIENT_TASK_SLOTS - 1].bytes.empty(); });
  auto check_all = [&](size_t skip) {
    for (size_t i = 0; i < CLIENT_TASK_SLOTS; ++i) {
      if (i == skip) continue;
      testing::AssertionResult ok = clients[i].check_contiguous();
      if (!ok) ADD_FAILURE() << "client " << i << ": " << ok.message();
    }
  };
  // Slot i's client task is the i-th one the listener recorded (the children's own lines may
  // come in any order).
  std::vector<pid_t> tasks;
  std::regex child("\\[MID_SOCKET_TASK\\]----------cur task pid : ([0-9]+)----------\r\n");
  std::string out = service->out();
  for (std::sregex_iterator it(out.begin(), out.end(), child), end; it != end; ++it) tasks.push_back(std::stoi((*it)[1]));
  ASSERT_EQ(tasks.size(), static_cast<size_t>(CLIENT_TASK_SLOTS));

  kill(tasks[3], SIGSTOP);
  clients.drain_for(5000);
  kill(tasks[3], SIGCONT);
  clients.drain_for(1000);
  check_all(CLIENT_TASK_SLOTS);

  kill(tasks[5], SIGKILL);
  clients.drain_for(3000, [&] { return clients[5].ended; });
  EXPECT_TRUE(clients[5].ended) << "the killed task's client sees its connection close";
  EXPECT_TRUE(clients[5].check_contiguous());
  clients[CLIENT_TASK_SLOTS].fd = connect_client();
  ASSERT_GE(clients[CLIENT_TASK_SLOTS].fd, 0);
  ASSERT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11005\r\n", 10000, 2))
      << "the slot is reused";
  clients.drain_for(20000, [&] { return clients[CLIENT_TASK_SLOTS].bytes.size() >= PERIOD_BYTES; });
  clients.drain_for(1000);
  check_all(5);
  EXPECT_TRUE(clients[CLIENT_TASK_SLOTS].check_contiguous());
  EXPECT_GT(clients[CLIENT_TASK_SLOTS].checked_frames, 0u);
  EXPECT_EQ(count_of(service->err(), OPENED), 1);
}

// A whole number from the environment, or fallback when it is unset or not a positive number.
int env_count(const char *name, int fallback) {
  const char *text = getenv(name);
  if (text == nullptr) return fallback;
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  return end != text && *end == '\0' && value > 0 && value <= 1000000000 ? static_cast<int>(value) : fallback;
}

// Connections reset at once or soon after the accept (within 20 ms: the task's start, its first
// periods, its streaming), nine at a time (every slot the streaming client leaves), beside one
// client that streams throughout: whatever moment of the client task's start the reset meets,
// every task ends with 1, the streaming client loses nothing, the device stays open the whole
// time, and nothing is reported by the sanitizers of a sanitized build.
// The storm ends after MIC_STORM_CONNECTIONS connections or MIC_STORM_SECONDS seconds, whichever
// comes first (a sanitized fork is slow, and how many fit in the time depends on the machine:
// the count reached is printed, not asserted); bench/reset_storm.sh runs the long storm.
TEST_F(LoadTest, AStormOfResetConnectionsLeavesNoReportAndNoTaskBehind) {
  const int CONNECTIONS = env_count("MIC_STORM_CONNECTIONS", 20000);
  const auto STORM_TIME = std::chrono::seconds(env_count("MIC_STORM_SECONDS", 120));
  constexpr size_t AT_ONCE = CLIENT_TASK_SLOTS - 1;
  Receivers steady(*service, 1);
  ASSERT_TRUE(steady.connect_first(1));
  steady.drain_for(20000, [&] { return steady.all_have(PERIOD_BYTES); });
  ASSERT_TRUE(steady.all_have(PERIOD_BYTES));
  struct Pending {
    int fd;
    Clock::time_point reset_at;
  };
  std::vector<Pending> open;
  uint32_t random = 12345;
  auto next_delay = [&] {
    random = random * 1103515245u + 12345u;
    return std::chrono::milliseconds((random >> 16) % 21);
  };
  int made = 0;
  bool steady_broken = false;
  auto last_check = Clock::now();
  const auto storm_end = Clock::now() + STORM_TIME;
  auto connecting = [&] { return made < CONNECTIONS && Clock::now() < storm_end; };
  while ((connecting() || !open.empty()) && !steady_broken) {
    while (connecting() && open.size() < AT_ONCE) {
      int fd = connect_client(1 << 16);
      ASSERT_GE(fd, 0) << "connection " << made;
      open.push_back({fd, Clock::now() + next_delay()});
      ++made;
    }
    auto now = Clock::now();
    for (size_t i = 0; i < open.size();) {
      if (open[i].reset_at <= now) {
        reset_connection(open[i].fd);
        open[i] = open.back();
        open.pop_back();
      } else {
        ++i;
      }
    }
    service->out();
    service->err();
    // Reads the streaming client until the next reset is due.
    auto next_reset = now + std::chrono::milliseconds(2);
    for (const Pending &p : open) next_reset = std::min(next_reset, p.reset_at);
    steady.drain_for(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_reset - Clock::now()).count()));
    if (now - last_check > std::chrono::seconds(1)) {
      last_check = now;
      testing::AssertionResult ok = steady[0].check_contiguous();
      if (!ok) {
        ADD_FAILURE() << "the streaming client: " << ok.message();
        steady_broken = true;
      }
    }
  }
  printf("reset storm: %d connections in %.1f s\n", made,
         std::chrono::duration<double>(Clock::now() - (storm_end - STORM_TIME)).count());
  ASSERT_GT(made, AT_ONCE) << "the storm made hardly any connection";
  ASSERT_TRUE(service->wait_out(REAPED_WITH_ONE, 120000, made))
      << count_of(service->out(), REAPED_WITH_ONE) << " reaped; "
      << lines_around(service->out(), "log lines dropped") << lines_around(service->out(), "left out");
  EXPECT_EQ(count_of(service->out(), "pid task exit by signal"), 0);
  steady.drain_for(500);
  EXPECT_TRUE(steady[0].check_contiguous());
  EXPECT_FALSE(steady[0].ended);
  EXPECT_EQ(count_of(service->err(), OPENED), 1) << "the streaming client kept the device open";
  EXPECT_EQ(mic_test::sanitizer_lines(service->err()), "");
}

// The slow client's 4 s fit in no socket buffer: a connection written with a blocking write by
// mistake would stall the capture (an overrun) and every other client with it.
TEST_F(LoadTest, AClientThatStopsReadingLosesWholePeriodsAndTheOthersNothing) {
  constexpr size_t STEADY = 9;
  constexpr size_t SLOW = 9;
  Receivers clients(*service, STEADY + 1);
  ASSERT_TRUE(clients.connect_first(STEADY));
  // A small receive buffer, so that what it leaves unread overflows what the connection holds.
  clients[SLOW].fd = connect_client(16384, 1460);
  ASSERT_GE(clients[SLOW].fd, 0);

  auto check_steady = [&] {
    bool ok = true;
    for (size_t i = 0; i < STEADY; ++i) {
      testing::AssertionResult contiguous = clients[i].check_contiguous();
      if (!contiguous) {
        ADD_FAILURE() << "client " << i << ": " << contiguous.message();
        ok = false;
      }
    }
    return ok;
  };
  auto last_check = Clock::now();
  auto check_steady_each_second = [&] {
    if (Clock::now() - last_check < std::chrono::seconds(1)) return false;
    last_check = Clock::now();
    return !check_steady();
  };

  clients.drain_for(20000, [&] { return clients.all_have(PERIOD_BYTES); });
  ASSERT_TRUE(clients.all_have(PERIOD_BYTES));
  clients.drain_for(1000, check_steady_each_second);

  // Unread for 4 s: long enough to overflow what the connection holds, short of the half of
  // 10 s not taken after which the service ends a client.
  clients[SLOW].reading = false;
  clients.drain_for(4000, check_steady_each_second);
  clients[SLOW].reading = true;

  // Read on until the slow client has had two seconds of the live stream after its last gap.
  std::vector<uint32_t> slow_numbers;
  size_t gaps = 0;
  uint32_t live_frames = 0;
  auto live_again = [&] {
    if (check_steady_each_second()) return true;
    if (!mic_test::decode_frames(clients[SLOW].bytes.substr(0, clients[SLOW].bytes.size() / STREAM_FRAME_BYTES * STREAM_FRAME_BYTES),
                                 slow_numbers) ||
        !mic_test::gaps_are_whole_periods(slow_numbers, STREAM_PERIOD_FRAMES, &gaps) || gaps == 0)
      return false;
    // Frames since the last gap.
    size_t last_gap = slow_numbers.size() - 1;
    while (last_gap > 0 && slow_numbers[last_gap] == slow_numbers[last_gap - 1] + 1) --last_gap;
    live_frames = static_cast<uint32_t>(slow_numbers.size() - last_gap);
    return live_frames >= 2 * STREAM_RATE;
  };
  auto last_look = Clock::now();
  clients.drain_for(30000, [&] {
    if (Clock::now() - last_look < std::chrono::milliseconds(500)) return false;
    last_look = Clock::now();
    return live_again();
  });

  EXPECT_TRUE(check_steady());
  for (size_t i = 0; i < STEADY; ++i) {
    EXPECT_FALSE(clients[i].ended) << "client " << i;
    EXPECT_GT(clients[i].checked_frames, 0u) << "client " << i;
  }
  EXPECT_FALSE(clients[SLOW].ended) << "a reader that pauses keeps its slot";
  EXPECT_EQ(count_of(service->out(), "client took less than half"), 0);
  const std::string &slow = clients[SLOW].bytes;
  ASSERT_TRUE(mic_test::decode_frames(slow.substr(0, slow.size() / STREAM_FRAME_BYTES * STREAM_FRAME_BYTES), slow_numbers));
  ASSERT_FALSE(slow_numbers.empty());
  EXPECT_EQ(slow_numbers.front() % STREAM_PERIOD_FRAMES, 0u);
  EXPECT_TRUE(mic_test::gaps_are_whole_periods(slow_numbers, STREAM_PERIOD_FRAMES, &gaps));
  EXPECT_GE(gaps, 1u) << "4 s unread lost nothing: the test's buffer sizes no longer overflow";
  EXPECT_GE(live_frames, 2 * STREAM_RATE) << "the live stream did not come back after the gap";
  EXPECT_EQ(count_of(service->err(), "overrun occured"), 0) << service->err();
  // The copy has every period from the open on, up to about where the steady clients are.
  std::string copy = mic_test::read_file(service->file("test.pcm"));
  std::vector<uint32_t> copied;
  ASSERT_TRUE(mic_test::decode_frames(copy.substr(0, copy.size() / STREAM_FRAME_BYTES * STREAM_FRAME_BYTES), copied));
  EXPECT_TRUE(mic_test::contiguous_from(copied, 0));
  EXPECT_GE(copied.size() + STREAM_RATE, clients[0].next_frame);
  std::printf("slow client: %zu gaps, %zu frames received, %u live frames after the last gap\n", gaps,
              slow_numbers.size(), live_frames);
}

TEST_F(LoadTest, SigintWhileTenClientsStreamEndsTheServiceWithZero) {
  Receivers clients(*service, CLIENT_TASK_SLOTS);
  ASSERT_TRUE(clients.connect_first(CLIENT_TASK_SLOTS));
  clients.drain_for(30000, [&] { return clients.all_have(PERIOD_BYTES); });
  for (int i = 0; i < CLIENT_TASK_SLOTS; ++i) ASSERT_TRUE(is_first_period(clients[i].bytes)) << "client " << i;
  ASSERT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11009\r\n"));

  service->signal(SIGINT);
  int status = service->wait_exit(60000);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << service->out();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(count_of(service->out(), "Catch a exit signal\n"), 1) << service->out();
}

// ---- nothing the loop does waits ----

// Ten clients read together for ms on service, checked as they go: each stream whole frames in
// order from a period boundary, none ended.
void expect_ten_gapless(Service &service, int ms) {
  Receivers clients(service, CLIENT_TASK_SLOTS);
  ASSERT_TRUE(clients.connect_first(CLIENT_TASK_SLOTS));
  bool broken = false;
  auto last_check = Clock::now();
  auto check = [&] {
    for (int i = 0; i < CLIENT_TASK_SLOTS; ++i) {
      testing::AssertionResult ok = clients[i].check_contiguous();
      if (!ok) {
        ADD_FAILURE() << "client " << i << ": " << ok.message();
        broken = true;
      }
    }
  };
  clients.drain_for(30000, [&] { return clients.all_have(PERIOD_BYTES); });
  ASSERT_TRUE(clients.all_have(PERIOD_BYTES));
  clients.drain_for(ms, [&] {
    if (Clock::now() - last_check > std::chrono::seconds(1)) {
      last_check = Clock::now();
      check();
    }
    return broken;
  });
  check();
  for (int i = 0; i < CLIENT_TASK_SLOTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_FALSE(clients[i].ended);
    // A second of the stream at the least in each (a loaded machine reads late, never short).
    EXPECT_GT(clients[i].checked_frames, STREAM_RATE);
  }
}

class LoopUnderLoad : public mic_test::ServiceOnArray {};

// A device that moves its position in 16-frame steps while poll wakes once a period: the reads
// that return part of a period are kept and completed, so nothing is lost.
TEST_F(LoopUnderLoad, TenClientsOnADeviceThatMovesInSixteenFrameStepsLoseNothing) {
  ASSERT_TRUE(start("steps16"));
  expect_ten_gapless(*service, 5000);
  EXPECT_EQ(count_of(service->err(), "short read"), 0) << service->err();
}

// Every write of the copy takes 1.5 s: the copy loses whole periods, the ten streams nothing,
// and SIGINT still ends the service at once (within a second; four are allowed here).
TEST_F(LoopUnderLoad, ASlowCopyCostsTheStreamsNothingAndSigintStillEndsTheService) {
  ServiceOptions options;
  options.binary = MIC_TEST_SERVICE_BINARY;
  options.env.push_back("MIC_TEST_COPY_WRITE_DELAY_MS=1500");
  ASSERT_TRUE(start("normal", options));
  expect_ten_gapless(*service, 6000);
  EXPECT_TRUE(service->wait_err("test.pcm: the disk does not keep up; the copy loses whole periods\n")) << service->err();
  service->signal(SIGINT);
  int status = service->wait_exit(4000);
  ASSERT_NE(status, -1) << "SIGINT did not end the service";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard error a pipe that is full and never read: the loop's own lines (a failed read of the
// device here) wait for room, and the ten streams go on.
TEST_F(LoopUnderLoad, AFullStandardErrorStopsNoStream) {
  ServiceOptions options = mic_test::on_simulated_array("read_error");
  options.shell_prelude =
      "exec python3 -c '\n"
      "import fcntl, os, sys\n"
      "r, w = os.pipe()\n"
      "flags = fcntl.fcntl(w, fcntl.F_GETFL)\n"
      "fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)\n"
      "try:\n"
      "    while True: os.write(w, b\"x\" * 4096)\n"
      "except BlockingIOError:\n"
      "    pass\n"
      "fcntl.fcntl(w, fcntl.F_SETFL, flags)\n"
      "os.dup2(w, 2)\n"
      "os.set_inheritable(r, True)\n"
      "os.execv(sys.argv[1], sys.argv[1:])\n"
      "' \"$1\"";
  Service service(options);
  ASSERT_TRUE(service.wait_ready());
  expect_ten_gapless(service, 3000);
}

// Nine clients stream while 2,000 connections are made and reset, six at a time: every fork
// meets the loop mid-stream, and no client loses a period or a byte. The storm ends after
// MIC_STORM_CONNECTIONS connections (2,000) or MIC_STORM_SECONDS seconds (120), whichever comes
// first; the count reached is printed.
TEST_F(LoadTest, NineStreamsLoseNothingThroughAStormOfResetConnections) {
  const int CONNECTIONS = env_count("MIC_STORM_CONNECTIONS", 2000);
  const auto STORM_TIME = std::chrono::seconds(env_count("MIC_STORM_SECONDS", 120));
  constexpr size_t AT_ONCE = 6;
  constexpr size_t STEADY = 9;
  Receivers steady(*service, STEADY);
  ASSERT_TRUE(steady.connect_first(STEADY));
  steady.drain_for(30000, [&] { return steady.all_have(PERIOD_BYTES); });
  ASSERT_TRUE(steady.all_have(PERIOD_BYTES));
  // Six connects under way at a time, each reset the moment it is established: with nine slots
  // streaming, they take the tenth in turn.
  std::vector<pollfd> connecting_fds;
  int started = 0;
  int made = 0;
  bool broken = false;
  auto last_check = Clock::now();
  const auto storm_start = Clock::now();
  auto connecting = [&] { return started < CONNECTIONS && Clock::now() < storm_start + STORM_TIME; };
  sockaddr_in listener{};
  listener.sin_family = AF_INET;
  listener.sin_port = htons(LISTENER_PORT);
  listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while ((connecting() || !connecting_fds.empty()) && !broken) {
    while (connecting() && connecting_fds.size() < AT_ONCE) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      int rc = connect(fd, reinterpret_cast<sockaddr *>(&listener), sizeof listener);
      ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
      connecting_fds.push_back({fd, POLLOUT, 0});
      ++started;
    }
    poll(connecting_fds.data(), connecting_fds.size(), 2);
    for (size_t i = 0; i < connecting_fds.size();) {
      if (connecting_fds[i].revents == 0) {
        ++i;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(connecting_fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ASSERT_EQ(err, 0) << "connection " << started << ": " << strerror(err);
      reset_connection(connecting_fds[i].fd);
      ++made;
      connecting_fds[i] = connecting_fds.back();
      connecting_fds.pop_back();
    }
    steady.drain_for(2);
    if (Clock::now() - last_check > std::chrono::seconds(1)) {
      last_check = Clock::now();
      for (size_t i = 0; i < STEADY; ++i) {
        testing::AssertionResult ok = steady[i].check_contiguous();
        if (!ok) {
          ADD_FAILURE() << "client " << i << ": " << ok.message();
          broken = true;
        }
      }
    }
  }
  printf("storm beside nine streams: %d connections in %.1f s\n", made,
         std::chrono::duration<double>(Clock::now() - storm_start).count());
  ASSERT_FALSE(broken);
  ASSERT_GT(made, static_cast<int>(AT_ONCE)) << "the storm made hardly any connection";
  // A connection that the backlog had no room for is reset before it is ever accepted; every
  // one that was accepted got a task, which ends with 1 and is reaped.
  const std::string forked = "[MID_SOCKET_TASK]----------cur task pid : ";
  int tasks = 0;
  int reaped = 0;
  // The log's budget may leave lines out in a busy second (a count line says so), the fork's or
  // the reaping's among them: then the service's children tell whether every task was reaped
  // (only the nine streaming clients' tasks remain).
  const std::string left_out = " log lines left out";
  auto settle_deadline = Clock::now() + std::chrono::seconds(120);
  size_t children = 0;
  do {
    steady.drain_for(100);
    tasks = count_of(service->out(), forked) - static_cast<int>(STEADY);
    reaped = count_of(service->out(), REAPED_WITH_ONE);
    children = children_of(service->pid).size();
  } while ((service->out().find(left_out) == std::string::npos ? reaped < tasks : children > STEADY) &&
           Clock::now() < settle_deadline);
  printf("storm beside nine streams: %d client tasks forked, %d reaped (as the log says), %d seconds with lines left out\n",
         tasks, reaped, count_of(service->out(), left_out));
  EXPECT_EQ(children, STEADY) << testing::PrintToString(children_of(service->pid));
  if (service->out().find(left_out) == std::string::npos) {
    EXPECT_EQ(reaped, tasks);
  }
  EXPECT_GT(tasks, 0);
  steady.drain_for(1000);
  for (size_t i = 0; i < STEADY; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_FALSE(steady[i].ended);
    EXPECT_TRUE(steady[i].check_contiguous());
  }
  EXPECT_EQ(count_of(service->out(), "pid task exit by signal"), 0);
  EXPECT_EQ(count_of(service->err(), OPENED), 1);
  EXPECT_EQ(mic_test::sanitizer_lines(service->err()), "");
}

// Ten peers that never read (small receive buffers, nothing read) hold every slot only until
// each has taken no byte for 10 s: the service ends them, each with its line and exit code 1,
// and a client that waited in the backlog streams.
TEST_F(LoadTest, TenClientsThatNeverReadAreEndedAndAWaitingOneStreams) {
  std::vector<int> silent;
  for (int slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    // As a peer behind an Ethernet link: the service's side then holds little in flight.
    int fd = connect_client(4096, 1460);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    ASSERT_TRUE(service->wait_out("services port : " + std::to_string(11000 + slot) + "\r\n", 20000)) << service->out();
  }
  const auto waited_from = Clock::now();
  Receivers waiting(*service, 1);
  waiting[0].fd = connect_client();
  ASSERT_GE(waiting[0].fd, 0);
  waiting.drain_for(120000, [&] { return waiting.all_have(PERIOD_BYTES); });
  const double waited = std::chrono::duration<double>(Clock::now() - waited_from).count();
  EXPECT_TRUE(is_first_period(waiting[0].bytes)) << "after " << waited << " s\n" << service->out().substr(0, 4000);
  std::cout << "the waiting client's first period came after " << waited << " s\n";

  const std::string out = service->out();
  std::vector<std::string> pids = mic_test::client_task_pids(out);
  int ended = 0;
  for (size_t slot = 0; slot < CLIENT_TASK_SLOTS && slot < pids.size(); ++slot) {
    if (count_of(out, "[CLIENT_TASK_" + pids[slot] + "]client took less than half of the stream for 10 s, closing\n") == 0) continue;
    ++ended;
    EXPECT_TRUE(service->wait_out(mic_test::exit_line(pids[slot], 1), 20000)) << "client task " << pids[slot];
  }
  EXPECT_GE(ended, 1) << lines_around(out, "[CLIENT_TASK_");
  for (int fd : silent) close(fd);
}
