// The client task: its steps on their own (intake, readiness check, companion relay), and the
// service end to end on the simulated array, where every client receives the array's audio and
// can send command frames.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_task_mic_dev.h"
#include "command_frames.h"
#include "mid_task_socket.h"
#include "monotonic_time.h"
#include "pro_cmd_manage.h"
#include "service_log.h"
#include "service_harness.h"
#include "service_on_array.h"
#include "stream_check.h"

namespace {

using mic_test::children_of;
using mic_test::count_of;
using mic_test::Service;
using mic_test::ServiceOptions;
using mic_test::TempDir;
using Clock = std::chrono::steady_clock;

using mic_test::PERIOD_BYTES;
const std::string HEAD_TAIL_ERROR = "[PRO_MSG_MANAGE]cur input msg head tail error\r\n";
const std::string CONFIG_LINE = "[PRO_MSG_MANAGE]cur receive config cmd from pc\r\n";
const std::string FACE_LINE = "[PRO_MSG_MANAGE]cur ai model is face\r\n";
const std::string VERSION_LINE = "[PRO_MSG_MANAGE]cur receive data request from pc\r\n"
                                 "[PRO_MSG_MANAGE]cur receive version request\r\n";

using mic_test::read_file;

std::string hex_items(const std::string &bytes) {
  std::string out;
  char item[4];
  for (unsigned char b : bytes) {
    snprintf(item, sizeof item, "%02x ", b);
    out += item;
  }
  return out;
}

using mic_test::command_frame;
const std::string FACE_FRAME = command_frame(CMD_CONFIG_MSG, AI_MODEL_FACE, "\x01");
const std::string VERSION_FRAME = command_frame(CMD_REQUEST_MSG, REQUEST_SUB_VERSION, "");

// What the parser prints for one block handed to it on its own.
std::string parser_lines(const std::string &block) {
  mic_test::CapturedStdout captured;
  unpack_cmd_msg(reinterpret_cast<const uint8_t *>(block.data()), static_cast<uint32_t>(block.size()));
  return captured.text();
}

bool send_all(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Runs body in a forked child whose standard output goes to a file; the child's wait status,
// with what it printed in *out.
int in_child(const std::function<int()> &body, std::string *out) {
  TempDir dir;
  int status = mic_test::in_child(dir.file("out"), body);
  *out = read_file(dir.file("out"));
  return status;
}

// ---- the steps on their own ----

// 1500 bytes of which none starts a frame: the parser's error line after each read's dump.
TEST(IntakeStep, EachReadOfJunkGivesItsDumpAndOneErrorLineAndTheStepEndsWhenTheClientGoes) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string waiting(1500, '\0');
  for (size_t i = 0; i < waiting.size(); ++i) waiting[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(send_all(pair[0], waiting));
  close(pair[0]);  // the client has gone, its 1500 bytes still wait
  std::string out;
  int status = in_child(
      [&] {
        for (;;) excute_socket_task_pro_data(11000, -1, -1, pair[1]);
        return 50;
      },
      &out);
  close(pair[1]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(out, pid, std::regex("\\[CLIENT_TASK_([0-9]+)\\]")));
  std::string tag = "[CLIENT_TASK_" + pid[1].str() + "]";
  std::string blocks = tag + "recv data: " + hex_items(waiting.substr(0, 1024)) + "\r\n" + HEAD_TAIL_ERROR + tag +
                       "recv data: " + hex_items(waiting.substr(1024)) + "\r\n" + HEAD_TAIL_ERROR;
  EXPECT_EQ(out.substr(0, blocks.size()), blocks);
  EXPECT_TRUE(std::regex_match(out.substr(std::min(blocks.size(), out.size())),
                               std::regex("\\[CLIENT_TASK_[0-9]+\\]read size = 0, error [0-9]+ \n")))
      << out;
}

TEST(IntakeStep, AResetConnectionGivesTheFailedReadLineAndExitOne) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int listener = open_tcp_listener(12000, "test", 1);
  ASSERT_GE(listener, 0);
  int client = mic_test::connect_loopback(12000);
  ASSERT_GE(client, 0);
  int served = -1;
  for (int i = 0; i < 200 && served < 0; ++i, usleep(5000)) served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  close(listener);
  linger hard{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(client);
  std::string out;
  int status = in_child(
      [&] {
        pollfd p{served, POLLIN, 0};
        poll(&p, 1, 5000);
        excute_socket_task_pro_data(11000, -1, -1, served);
        return 52;
      },
      &out);
  close(served);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[CLIENT_TASK_[0-9]+\\]read size = -1, error 104 \n"))) << out;
}

TEST(IntakeStep, ALoneHeadByteIsDumpedAndWaitsForTheRestOfItsFrame) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string out;
  int status = in_child(
      [&] {
        if (!send_all(pair[0], VERSION_FRAME.substr(0, 1))) return 49;
        if (excute_socket_task_pro_data(11000, -1, -1, pair[1]) != 1) return 50;
        // Nothing waits now: the step returns at once and prints nothing.
        if (excute_socket_task_pro_data(11000, -1, -1, pair[1]) != 1) return 51;
        if (!send_all(pair[0], VERSION_FRAME.substr(1))) return 52;
        return excute_socket_task_pro_data(11000, -1, -1, pair[1]) == 1 ? 0 : 53;
      },
      &out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(out, pid, std::regex("\\[CLIENT_TASK_([0-9]+)\\]"))) << out;
  std::string dump = "[CLIENT_TASK_" + pid[1].str() + "]recv data: ";
  EXPECT_EQ(out, dump + "7e \r\n" + dump + hex_items(VERSION_FRAME.substr(1)) + "\r\n" + VERSION_LINE);
  close(pair[0]);
  close(pair[1]);
}

// The cap on a fake clock: 50 dump and 50 error lines in a second, the rest counted and told
// once the second is over.
TEST(IntakeLogCap, FiftyLinesOfEachKindASecondAndTheCountOfTheRestAfterIt) {
  INTAKE_LOG_CAP_T cap{};
  auto allowed = [&](int64_t now, INTAKE_LOG_LINE_T line, int times) {
    int yes = 0;
    for (int i = 0; i < times; ++i) yes += intake_log_cap_allow(&cap, now, line) ? 1 : 0;
    return yes;
  };
  EXPECT_EQ(intake_log_cap_roll(&cap, 1000), 0u) << "no second running";
  EXPECT_EQ(intake_log_cap_timeout_ms(&cap, 1000), -1);
  EXPECT_EQ(allowed(1000, INTAKE_DUMP_LINE, 40), 40);
  EXPECT_EQ(allowed(1400, INTAKE_DUMP_LINE, 15), 10);
  EXPECT_EQ(allowed(1500, INTAKE_PARSER_LINE, 53), 50) << "a budget of its own";
  EXPECT_EQ(intake_log_cap_timeout_ms(&cap, 1500), 500) << "the count line is due at the second's end";
  EXPECT_EQ(intake_log_cap_roll(&cap, 1999), 0u);
  EXPECT_EQ(allowed(1999, INTAKE_DUMP_LINE, 1), 0);
  EXPECT_EQ(intake_log_cap_timeout_ms(&cap, 2100), 0) << "overdue";
  EXPECT_EQ(intake_log_cap_roll(&cap, 2100), 5u + 3u + 1u);
  EXPECT_EQ(intake_log_cap_timeout_ms(&cap, 2100), -1);
  EXPECT_EQ(intake_log_cap_roll(&cap, 2100), 0u) << "told once";

  // The next second opens with the next line; one that leaves nothing out needs no count line.
  EXPECT_EQ(allowed(2500, INTAKE_DUMP_LINE, 50), 50);
  EXPECT_EQ(intake_log_cap_timeout_ms(&cap, 2500), -1);
  EXPECT_EQ(allowed(3499, INTAKE_DUMP_LINE, 1), 0);
  EXPECT_EQ(intake_log_cap_roll(&cap, 3500), 1u);
  EXPECT_EQ(allowed(3500, INTAKE_DUMP_LINE, 50), 50);
  EXPECT_EQ(intake_log_cap_roll(&cap, 4500), 0u);
  EXPECT_EQ(allowed(4500, INTAKE_DUMP_LINE, 1), 1);
}

// The step on a clock of its own: 50 blocks of junk and a lone head byte in one second leave one
// dump out (the head byte gives no parser line), and the count line tells that one once the
// second is over, before the next block's dump.
TEST(IntakeLogCap, ASingleBlockLeftOutIsCountedToo) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);  // a read takes one block
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(send_all(pair[0], "junk"));
  ASSERT_TRUE(send_all(pair[0], VERSION_FRAME.substr(0, 1)));
  ASSERT_TRUE(send_all(pair[0], "late"));
  close(pair[0]);
  static int64_t now;
  std::string out;
  int status = in_child(
      [&] {
        now = 1000;
        monotonic_clock_source.store(+[] { return now; });
        for (int i = 0; i < 51; ++i) excute_socket_task_pro_data(11000, -1, -1, pair[1]);
        now = 2100;
        for (;;) excute_socket_task_pro_data(11000, -1, -1, pair[1]);
        return 50;
      },
      &out);
  close(pair[1]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(out, pid, std::regex("\\[CLIENT_TASK_([0-9]+)\\]")));
  const std::string tag = "[CLIENT_TASK_" + pid[1].str() + "]";
  EXPECT_EQ(count_of(out, tag + "recv data: 6a 75 6e 6b \r\n"), 50);
  EXPECT_NE(out.find(tag + "1 blocks not logged\n" + tag + "recv data: " + hex_items("late") + "\r\n"), std::string::npos)
      << out.substr(out.size() > 400 ? out.size() - 400 : 0);
}

TEST(SocketReceive, TellsReadableQuietAndFailedAlsoAboveTheSelectLimit) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // A descriptor numbered above 1024, which select's descriptor set cannot hold.
  int high = fcntl(pair[1], F_DUPFD, 1500);
  ASSERT_GE(high, 1500) << std::strerror(errno);
  EXPECT_EQ(socketreceive(pair[1]), 0);
  EXPECT_EQ(socketreceive(high), 0);
  ASSERT_TRUE(send_all(pair[0], "x"));
  EXPECT_EQ(socketreceive(pair[1]), 1);
  EXPECT_EQ(socketreceive(high), 1);
  char byte;
  ASSERT_EQ(read(high, &byte, 1), 1);
  EXPECT_EQ(socketreceive(high), 0);
  close(pair[0]);  // the end of the stream is readable too
  EXPECT_EQ(socketreceive(high), 1);
  close(high);
  EXPECT_EQ(socketreceive(high), -1) << "a descriptor that is not open";
  EXPECT_EQ(socketreceive(-1), -1);
  close(pair[1]);
}

// The relay on loopback: a services socket, two companions, a socket pair as the destination.
TEST(CompanionRelay, AcceptsOneCompanionAndForwardsEachBlockLessItsFirstByte) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int services = create_services_task(11004);
  ASSERT_GE(services, 0);
  int dest[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, dest), 0);
  auto destination_gets = [&] {
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(dest[1], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    return got;
  };
  auto step = [&] { return excute_rkmedia_task_pro_data(11004, dest[0], services); };

  mic_test::CapturedStdout captured;
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(captured.text(), "") << "no companion waiting";

  int first = mic_test::connect_loopback(11004);
  int second = mic_test::connect_loopback(11004);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  sockaddr_in first_addr{}, second_addr{};
  socklen_t len = sizeof first_addr;
  getsockname(first, reinterpret_cast<sockaddr *>(&first_addr), &len);
  len = sizeof second_addr;
  getsockname(second, reinterpret_cast<sockaddr *>(&second_addr), &len);
  ASSERT_TRUE(send_all(first, "\x01\x7e\x7e\x05"));
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(captured.text(), "cur connect client IP : 127.0.0.1\r\ncur connect client PORT : " +
                                 std::to_string(ntohs(first_addr.sin_port)) + "\r\n");
  EXPECT_EQ(destination_gets(), "") << "the accepting call relays nothing";

  EXPECT_EQ(step(), 1);
  EXPECT_EQ(destination_gets(), "\x7e\x7e\x05");

  ASSERT_TRUE(send_all(first, "z"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(destination_gets(), "") << "a one-byte block forwards nothing";

  std::string long_block(1500, '\0');
  for (size_t i = 0; i < long_block.size(); ++i) long_block[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(send_all(first, long_block));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(destination_gets(), long_block.substr(1, 1023) + long_block.substr(1025));

  size_t before_close = captured.text().size();
  size_t descriptors_before = mic_test::descriptor_targets(getpid()).size();
  close(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(step(), 1);
  EXPECT_TRUE(std::regex_match(captured.text().substr(before_close),
                               std::regex("\\[CLIENT_TASK_[0-9]+\\]read size = 0, error [0-9]+ \n")))
      << captured.text().substr(before_close);
  EXPECT_EQ(mic_test::descriptor_targets(getpid()).size(), descriptors_before - 2)
      << "the relay closes the companion that left, as this side closed its end";
  EXPECT_EQ(step(), 1);
  EXPECT_TRUE(captured.text().ends_with("cur connect client PORT : " + std::to_string(ntohs(second_addr.sin_port)) + "\r\n"))
      << "the companion waiting in the backlog comes next";
  EXPECT_EQ(step(), 1);
  close(second);
  close(services);
  close(dest[0]);
  close(dest[1]);
}

// ---- the service end to end ----


using mic_test::client_task_pids;
using mic_test::exit_line;

// Frames of `bytes` follow the formula without a gap from frame 0, and are whole periods.
testing::AssertionResult whole_stream_from_start(const std::string &bytes) {
  if (bytes.size() % PERIOD_BYTES != 0)
    return testing::AssertionFailure() << bytes.size() << " bytes is not a whole number of periods";
  std::vector<uint32_t> numbers;
  testing::AssertionResult decoded = mic_test::decode_frames(bytes, numbers);
  if (!decoded) return decoded;
  return mic_test::contiguous_from(numbers, 0);
}

// Frames of `bytes` follow the formula without a gap from a period boundary, in whole periods:
// the stream of a client that joined a capture already running (nothing at all passes too).
testing::AssertionResult whole_stream_from_a_period(const std::string &bytes) {
  if (bytes.size() % PERIOD_BYTES != 0)
    return testing::AssertionFailure() << bytes.size() << " bytes is not a whole number of periods";
  if (bytes.empty()) return testing::AssertionSuccess();
  return mic_test::gapless_from_a_period(bytes);
}

// Reads whole periods only: what a client has received so far, cut at its last whole period.
std::string whole_periods(const std::string &bytes) { return bytes.substr(0, bytes.size() - bytes.size() % PERIOD_BYTES); }

// Each case starts the service on the simulated array itself (start), on the variant it needs.
class ClientTaskService : public mic_test::ServiceOnArray {};

TEST_F(ClientTaskService, SilentClientReceivesTheArrayInWholePeriodsAndTheCopyMatches) {
  ASSERT_TRUE(start());
  int client = mic_test::connect_loopback(LISTENER_PORT);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11000\r\n"));

  std::string first = mic_test::receive_bytes(client, PERIOD_BYTES, 10000);
  auto started = Clock::now();
  std::string rest = mic_test::receive_for(client, 3000);
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string received = first + rest;
  ASSERT_EQ(first.size(), PERIOD_BYTES) << service->out() << service->err();
  EXPECT_TRUE(whole_stream_from_start(whole_periods(received)));
  // Paced by the device: neither a burst nor a trickle (bounds wide enough for a loaded machine).
  EXPECT_GT(rest.size(), 0.5 * STREAM_BYTES_PER_SECOND * seconds);
  EXPECT_LT(rest.size(), 1.5 * STREAM_BYTES_PER_SECOND * seconds + 64 * 1024);

  // Nobody serves the services port, yet the system completes a connection to it.
  int companion = mic_test::connect_loopback(11000, 2000);
  EXPECT_GE(companion, 0);
  if (companion >= 0) close(companion);

  std::string pid = client_task_pids(service->out()).at(0);
  // Closing with unread audio would reset the connection; an orderly leave ends the writing side.
  shutdown(client, SHUT_WR);
  ASSERT_TRUE(service->wait_out(exit_line(pid, 1))) << service->out();
  close(client);
  EXPECT_EQ(count_of(service->out(), "[CLIENT_TASK_" + pid + "]read size = 0, error "), 1) << service->out();
  EXPECT_EQ(count_of(service->out(), "[CLIENT_SOCKET_TASK]cur client create services port : 11000\r\n"), 1);
  EXPECT_EQ(count_of(service->out(), "cccccccccccc\r\n"), 2) << "the capture thread's line and the stream's";
  // The copy is written behind a queue: it may still be catching up.
  std::string copy = read_file(service->file("test.pcm"));
  for (auto deadline = Clock::now() + std::chrono::seconds(10);
       copy.size() < whole_periods(received).size() && Clock::now() < deadline; usleep(20 * 1000))
    copy = read_file(service->file("test.pcm"));
  EXPECT_TRUE(whole_stream_from_start(copy));
  EXPECT_GE(copy.size(), whole_periods(received).size());
  EXPECT_EQ(copy.substr(0, whole_periods(received).size()), whole_periods(received));
  EXPECT_EQ(service->err(), "");
}

TEST_F(ClientTaskService, CommandFramesAreDumpedAndParsedWhileTheStreamGoesOn) {
  ASSERT_TRUE(start());
  int client = mic_test::connect_loopback(LISTENER_PORT);
  ASSERT_GE(client, 0);
  std::string received = mic_test::receive_bytes(client, PERIOD_BYTES, 10000);
  // The task's lines come through the service's intake and may follow its first audio: both of
  // its "cccccccccccc" lines (its capture thread's, the stream's start) are in before the frames.
  ASSERT_TRUE(service->wait_out("cccccccccccc\r\n", 10000, 2)) << service->out();
  std::string pid = client_task_pids(service->out()).at(0);
  const std::string dump = "[CLIENT_TASK_" + pid + "]recv data: ";

  // Each send is one read of the client task: its dump line, then the lines that the parser
  // gives for each frame (or rejected run of bytes) that the send completes, as for that block
  // sent on its own.
  struct Case {
    const char *what;
    std::vector<std::string> sends;
    std::vector<std::vector<std::string>> completed;  // the blocks each send completes
  };
  const std::string junk = "hello, service";
  const std::string bad = FACE_FRAME.substr(0, FACE_FRAME.size() - 1) + '\0';
  ASSERT_EQ(parser_lines(FACE_FRAME), CONFIG_LINE + FACE_LINE);
  ASSERT_EQ(parser_lines(VERSION_FRAME), VERSION_LINE);
  ASSERT_EQ(parser_lines(junk), HEAD_TAIL_ERROR);
  ASSERT_EQ(parser_lines(bad), HEAD_TAIL_ERROR);
  const Case cases[] = {
      {"one frame", {FACE_FRAME}, {{FACE_FRAME}}},
      {"two frames in one send", {FACE_FRAME + VERSION_FRAME}, {{FACE_FRAME, VERSION_FRAME}}},
      {"one frame in three sends",
       {VERSION_FRAME.substr(0, 2), VERSION_FRAME.substr(2, 5), VERSION_FRAME.substr(7)},
       {{}, {}, {VERSION_FRAME}}},
      {"junk then a frame", {junk + FACE_FRAME}, {{junk, FACE_FRAME}}},
      {"a bad tail, then a frame", {bad, VERSION_FRAME}, {{}, {bad, VERSION_FRAME}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t i = 0; i < c.sends.size(); ++i) {
      std::string expected = dump + hex_items(c.sends[i]) + "\r\n";
      for (const std::string &block : c.completed[i]) expected += parser_lines(block);
      size_t before = service->out().size();
      int seen = count_of(service->out(), expected);
      ASSERT_TRUE(send_all(client, c.sends[i]));
      ASSERT_TRUE(service->wait_out(expected, 10000, seen + 1)) << service->out();
      // Lines of a read come out together; give a wrong extra line the time to show.
      received += mic_test::receive_for(client, 100);
      EXPECT_EQ(service->out().substr(before), expected);
    }
  }
  received += mic_test::receive_for(client, 500);
  EXPECT_TRUE(whole_stream_from_start(whole_periods(received)));
  EXPECT_GT(received.size(), 20 * PERIOD_BYTES);
  close(client);
}

// Clients that read every stream continuously, in one poll loop.
using mic_test::Clients;

// Connections that complete the handshake within ms, of `tries` non-blocking attempts.
int completed_handshakes(int tries, int ms, std::vector<int> &fds, Clients &streaming) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(LISTENER_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<pollfd> polled;
  for (int i = 0; i < tries; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    fds.push_back(fd);
    polled.push_back({fd, POLLOUT, 0});
  }
  streaming.pump(ms);
  poll(polled.data(), polled.size(), 0);
  int done = 0;
  for (const pollfd &p : polled) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if ((p.revents & POLLOUT) && err == 0) ++done;
  }
  return done;
}

TEST_F(ClientTaskService, TenClientsStreamAtOnceAndFreedSlotsAreReusedLowestFirst) {
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 10)) << service->out();
  clients.pump(2000);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_GT(clients.received[i].size(), 10 * PERIOD_BYTES);
    EXPECT_TRUE(whole_stream_from_a_period(whole_periods(clients.received[i])));
  }

  // The table is full: the waiting connections stay in the backlog and nothing is forked.
  std::vector<int> waiting;
  int completed = completed_handshakes(5, 500, waiting, clients);
  EXPECT_EQ(completed, 5) << "all queued in the backlog of 16";
  for (int fd : waiting) clients.adopt(fd);
  clients.pump(500);
  EXPECT_EQ(client_task_pids(service->out()).size(), 10u);

  // Two leave; the two first waiting connections take their slots, lowest first.
  std::vector<std::string> pids = client_task_pids(service->out());
  clients.leave(3);
  clients.leave(0);
  for (int slot : {0, 3}) {
    ASSERT_TRUE(clients.pump_until(*service, exit_line(pids[slot], 1))) << service->out();
    EXPECT_EQ(count_of(service->out(), "[CLIENT_TASK_" + pids[slot] + "]read size = 0, error "), 1);
  }
  auto services_port_line = [](int port) {
    return "[CLIENT_SOCKET_TASK]cur client create services port : " + std::to_string(port) + "\r\n";
  };
  ASSERT_TRUE(clients.pump_until(*service, services_port_line(11000), 2)) << service->out();
  ASSERT_TRUE(clients.pump_until(*service, services_port_line(11003), 2)) << service->out();
  clients.pump(2000);
  EXPECT_EQ(client_task_pids(service->out()).size(), 12u);
  size_t streaming = 0;
  for (size_t i = 10; i < clients.fds.size(); ++i) {
    if (clients.received[i].empty()) continue;  // still waiting in the backlog
    SCOPED_TRACE("waiting client " + std::to_string(i));
    ++streaming;
    EXPECT_GT(clients.received[i].size(), 10 * PERIOD_BYTES);
    EXPECT_TRUE(whole_stream_from_a_period(whole_periods(clients.received[i])));
  }
  EXPECT_EQ(streaming, 2u);
  // One capture for all of them, and its copy from the open on.
  std::string copy = read_file(service->file("test.pcm"));
  std::vector<uint32_t> numbers;
  EXPECT_TRUE(mic_test::decode_frames(copy.substr(0, copy.size() - copy.size() % STREAM_FRAME_BYTES), numbers));
  EXPECT_TRUE(mic_test::contiguous_from(numbers, 0));
  EXPECT_GT(numbers.size(), 16000u);
  EXPECT_EQ(service->err(), "");
}

// A client that sends junk, or good frames, as fast as it can: its dump lines and the parser's
// lines stay within 50 blocks each in every second, a count line tells what was left out, and
// neither it nor another client loses any audio. Frames whose lines are left out still count.
// The flooder's task logs at most fifty blocks a second, the whole log at most its budget of
// bytes a second; the task reads a block a period once its lines are spent, so what the flood
// left in the connection's buffers is read at that pace before the next frame.
struct FloodCase {
  const char *what;
  std::string unit;                       // repeated to fill each send
  std::vector<std::string> parser_lines;  // what the parser prints for one block of it
};
void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.what; }

class ClientTaskFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(ClientTaskFlood, AFloodIsLoggedAtFiftyBlocksASecondAndNoStreamLosesAPeriod) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  const FloodCase &c = GetParam();
  Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_ready());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(service, 2)) << service.out();
  const std::string flooder_tag = "[CLIENT_TASK_" + client_task_pids(service.out()).at(0) + "]";
  const int flooder = clients.fds[0];
  // The flood as fast as the task takes it, with little of it queued on this side: what waits
  // here when the flood stops is read at a block a period before the frame comes through.
  const int queued = 65536;
  ASSERT_EQ(setsockopt(flooder, SOL_SOCKET, SO_SNDBUF, &queued, sizeof queued), 0);
  std::string flood;
  while (flood.size() < 65536) flood += c.unit;
  // Reads both streams and the service's log (a client task blocks once its log pipe is full)
  // while it floods, or only reads.
  auto flood_for = [&](int ms, bool flooding) {
    size_t sent = 0;
    for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
      ssize_t n = flooding ? send(flooder, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
      if (n > 0) sent += static_cast<size_t>(n);
      clients.pump(1);
      service.out();
    }
    return sent;
  };
  auto started = Clock::now();
  size_t sent = flood_for(5000, true);
  double flood_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The last second's count line goes out when that second is over, with no read to wait for.
  flood_for(2500, false);
  // Only the flood's log is counted: a second with 50 blocks or fewer has no count line after
  // it, so the next frame's dump would be added to that second's lines.
  const std::string flood_log = service.out();
  // A block of 1024 bytes a period (4 ms) drains the rest (four times slower at most); the
  // frame is sent once the flooder's task has been quiet for 2 s, in a second of its own.
  const auto drained_by = Clock::now() + std::chrono::milliseconds(10000 + 4 * sent / 256);
  size_t seen = service.out().size();
  for (auto quiet_since = Clock::now(); Clock::now() - quiet_since < std::chrono::seconds(2);) {
    ASSERT_LT(Clock::now(), drained_by) << "the flood's rest is still being read";
    clients.pump(20);
    if (service.out().find(flooder_tag, seen) != std::string::npos) quiet_since = Clock::now();
    seen = service.out().size();
  }
  ASSERT_TRUE(send_all(flooder, FACE_FRAME));
  ASSERT_TRUE(clients.pump_until(service, FACE_LINE)) << "the flood left the intake able to parse";

  int count_lines = 0;
  // Junk's dump lines pass the whole log's budget: the service leaves lines out, the flooder's
  // count line at times among them, and says so in a count line of its own, which ends a second
  // as well. Short lines (the version requests) stay within the budget.
  int budget_lines = 0;
  uint64_t not_logged = 0;
  int dumps = 0, parsed = 0, most_dumps = 0, most_parsed = 0, logged = 0;
  std::istringstream log(flood_log);
  for (std::string line; std::getline(log, line);) {
    const std::string count_end = " blocks not logged";
    std::string with_end = line + "\n";
    if (line.starts_with(flooder_tag) && line.ends_with(count_end)) {
      ++count_lines;
      not_logged += std::stoull(line.substr(flooder_tag.size(), line.size() - flooder_tag.size() - count_end.size()));
      dumps = parsed = 0;
    } else if (line.starts_with("[MID_TASK_SOCKET]") && line.find(" log lines left out: ") != std::string::npos) {
      ++budget_lines;
      dumps = parsed = 0;
    } else if (line.starts_with(flooder_tag + "recv data: ")) {
      most_dumps = std::max(most_dumps, ++dumps);
      ++logged;
    } else if (std::find(c.parser_lines.begin(), c.parser_lines.end(), with_end) != c.parser_lines.end()) {
      most_parsed = std::max(most_parsed, ++parsed);
      ++logged;
    }
  }
  EXPECT_LE(most_dumps, 50) << "dump lines between two count lines";
  EXPECT_LE(most_parsed, 50) << "parser lines between two count lines";
  EXPECT_GE(most_dumps, 10);
  EXPECT_GE(most_parsed, 10);
  const double log_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_LE(flood_log.size(), (log_seconds + 2) * LOG_BUDGET_BYTES_PER_SECOND) << "the log's budget";
  // One count line for each second of the flood that left blocks out (the flooder's, or the
  // service's where its budget took that one), and each second lasts one.
  EXPECT_GE(count_lines + budget_lines, 3);
  EXPECT_LE(count_lines, static_cast<int>(flood_seconds) + 2);
  EXPECT_GT(not_logged, static_cast<uint64_t>(logged)) << "most of the " << sent << " bytes sent go unlogged";

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_GT(clients.received[i].size(), 0.5 * STREAM_BYTES_PER_SECOND * flood_seconds);
    EXPECT_TRUE(whole_stream_from_a_period(whole_periods(clients.received[i])));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ClientTaskFlood,
    testing::Values(FloodCase{"junk", "x", {HEAD_TAIL_ERROR, "[PRO_MSG_MANAGE]cur input cmd msg too short\r\n"}},
                    FloodCase{"version_requests", VERSION_FRAME, {"[PRO_MSG_MANAGE]cur receive version request\r\n"}}),
    [](const testing::TestParamInfo<FloodCase> &info) { return std::string(info.param.what); });

TEST_F(ClientTaskService, AResetClientEndsItsTaskWithOneAndFreesTheSlot) {
  ASSERT_TRUE(start());
  int client = mic_test::connect_loopback(LISTENER_PORT);
  ASSERT_GE(client, 0);
  ASSERT_EQ(mic_test::receive_bytes(client, PERIOD_BYTES, 10000).size(), PERIOD_BYTES);
  linger hard{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(client);
  std::string pid = client_task_pids(service->out()).at(0);
  ASSERT_TRUE(service->wait_out(exit_line(pid, 1))) << service->out();
  int next = mic_test::connect_loopback(LISTENER_PORT);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(service->wait_out("[CLIENT_SOCKET_TASK]cur client create services port : 11000\r\n", 10000, 2));
  close(next);
}

TEST_F(ClientTaskService, AMissingDeviceEndsTheTaskBeforeAnyAudio) {
  ASSERT_TRUE(start("nodevice"));
  int client = mic_test::connect_loopback(LISTENER_PORT);
  ASSERT_GE(client, 0);
  EXPECT_EQ(mic_test::read_until_closed(client, 10000), "") << "no audio";
  close(client);
  std::string pid = client_task_pids(service->out()).at(0);
  ASSERT_TRUE(service->wait_out(exit_line(pid, 1))) << service->out();
  EXPECT_EQ(count_of(service->out(), "cccccccccccc\r\n"), 2);
  EXPECT_EQ(count_of(service->err(), "unable to open pcm device: No such file or directory\n"), 1) << service->err();
}

// Another program listening on the services port of slot 0, as any local user can: the client
// in that slot streams all the same, without a companion, and says so once.
TEST_F(ClientTaskService, ATakenServicesPortCostsTheClientNoAudio) {
  int holder = create_services_task(11000);
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 2)) << service->out();
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((clients.received[0].size() < 20 * PERIOD_BYTES || clients.received[1].size() < 20 * PERIOD_BYTES) &&
         Clock::now() < deadline)
    clients.pump(20);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_GE(clients.received[i].size(), 20 * PERIOD_BYTES) << service->out();
    EXPECT_TRUE(whole_stream_from_a_period(whole_periods(clients.received[i])));
  }
  const std::string out = service->out();
  EXPECT_EQ(count_of(out, "bind error\n"), 1);
  EXPECT_EQ(count_of(out, "[CLIENT_SOCKET_TASK]client task create services error\r\n"), 1);
  EXPECT_EQ(count_of(out, "[CLIENT_SOCKET_TASK]services port 11000 unavailable, streaming without a companion\r\n"), 1);
  EXPECT_EQ(count_of(out, "services port 11001 unavailable"), 0);
  EXPECT_EQ(count_of(out, "pid task exit"), 0) << "both client tasks stream on";
  close(holder);
}

TEST_F(ClientTaskService, SigintToOneClientTaskEndsOnlyThatTaskWithZero) {
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 3)) << service->out();
  clients.pump(500);
  std::vector<std::string> pids = client_task_pids(service->out());
  ASSERT_EQ(pids.size(), 3u);
  kill(std::stoi(pids[1]), SIGINT);
  ASSERT_TRUE(clients.pump_until(*service, exit_line(pids[1], 0))) << service->out();
  EXPECT_EQ(count_of(service->out(), "Catch a exit signal\n"), 1);
  // Its client sees the connection close (the pump closes a connection at its end of file).
  auto closed_by = Clock::now() + std::chrono::seconds(10);
  while (clients.fds[1] >= 0 && Clock::now() < closed_by) clients.pump(20);
  EXPECT_EQ(clients.fds[1], -1) << "the connection of the ended task is still open";
  size_t before[3] = {clients.received[0].size(), clients.received[1].size(), clients.received[2].size()};
  clients.pump(1500);
  for (int i : {0, 2}) {
    SCOPED_TRACE("client " + std::to_string(i));
    EXPECT_GT(clients.received[i].size(), before[i] + 10 * PERIOD_BYTES) << "the others stream on";
    EXPECT_TRUE(whole_stream_from_a_period(whole_periods(clients.received[i])));
  }
  EXPECT_EQ(service->wait_exit(0), -1) << "the service runs on";
  EXPECT_EQ(count_of(service->out(), "pid task exit exit code"), 1);
}

using mic_test::children_of;

// A log that nobody reads any more (the service's standard output a pipe into a program that has
// ended): each line is a failed write and a SIGPIPE. The service still serves, client tasks still
// end when their clients leave, and SIGINT still ends it with 0.
TEST_F(ClientTaskService, ALogWithoutAReaderStopsNothing) {
  ServiceOptions options = mic_test::on_simulated_array();
  options.shell_prelude =
      "exec python3 -c 'import os, sys; r, w = os.pipe(); os.close(r); os.dup2(w, 1); "
      "os.execv(sys.argv[1], sys.argv[1:])' \"$1\"";
  Service service(options);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("client " + std::to_string(round));
    int client = mic_test::connect_loopback(LISTENER_PORT);
    ASSERT_GE(client, 0);
    EXPECT_EQ(mic_test::receive_bytes(client, 10 * PERIOD_BYTES, 10000).size(), 10 * PERIOD_BYTES);
    shutdown(client, SHUT_WR);
    close(client);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!children_of(service.pid).empty() && Clock::now() < deadline) usleep(20 * 1000);
    EXPECT_TRUE(children_of(service.pid).empty()) << "the client task ended";
  }
  service.signal(SIGINT);
  int status = service.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The sockets of the connections accepted on port 30000, from the namespace's TCP table.
std::vector<std::string> client_connection_sockets() {
  std::vector<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(":7530") && state == "01") sockets.push_back("socket:[" + inode + "]");
  }
  return sockets;
}

// The socket inode of the listener on port 30000, from the namespace's TCP table.
std::string listener_socket() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.ends_with(":7530") && state == "0A") return "socket:[" + inode + "]";
  }
  return "";
}

// Descriptor targets of pid that start with prefix.
std::vector<std::string> descriptors_like(pid_t pid, const std::string &prefix) {
  std::vector<std::string> found;
  for (const std::string &target : mic_test::descriptor_targets(pid))
    if (target.starts_with(prefix)) found.push_back(target);
  return found;
}

// Inodes of the unix sockets without a name in this network namespace (socket pairs, for one).
std::vector<std::string> unnamed_seqpacket_sockets() {
  std::vector<std::string> sockets;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    // Type 0005 is SOCK_SEQPACKET, the channels' type; the log's intake (SOCK_DGRAM), whose
    // sending end every client task keeps, is not a channel.
    if (path.empty() && type == "0005") sockets.push_back("socket:[" + inode + "]");
  }
  return sockets;
}

// Each client task holds its own connection and nothing of the service's or its siblings':
// no other client's connection (which would keep it open after that client's task ended), no
// pidfd, no listener, no end of the service's SIGINT pipe or of its channels to the client
// tasks, nothing of the open device (its poll descriptor, a timer on the simulated array) and
// not the copy "test.pcm".
TEST_F(ClientTaskService, AClientTaskHoldsNoPidfdAndNoListenerOfTheService) {
  ASSERT_TRUE(start());
  Clients clients;
  // The first one streams before the others come, so that they are forked while the device and
  // the copy are open.
  ASSERT_TRUE(clients.connect_in_turn(*service, 1)) << service->out();
  auto streaming_by = Clock::now() + std::chrono::seconds(10);
  while (clients.received[0].size() < PERIOD_BYTES && Clock::now() < streaming_by) clients.pump(20);
  ASSERT_GE(clients.received[0].size(), PERIOD_BYTES);
  ASSERT_TRUE(clients.connect_in_turn(*service, 2)) << service->out();
  clients.pump(300);
  std::string listener = listener_socket();
  ASSERT_FALSE(listener.empty());
  std::vector<std::string> service_fds = mic_test::descriptor_targets(service->pid);
  EXPECT_EQ(std::count(service_fds.begin(), service_fds.end(), listener), 1) << "the service itself holds it";
  EXPECT_EQ(std::count(service_fds.begin(), service_fds.end(), "anon_inode:[pidfd]"), 3);
  std::vector<std::string> connections = client_connection_sockets();
  ASSERT_EQ(connections.size(), 3u);
  std::vector<std::string> service_pipes = descriptors_like(service->pid, "pipe:");
  // Pipes that this test holds too came from here (the service's output, what the test runner
  // handed down) and every process has them.
  const std::vector<std::string> inherited = descriptors_like(getpid(), "pipe:");
  std::vector<std::string> service_channels;
  const std::vector<std::string> unnamed = unnamed_seqpacket_sockets();
  for (const std::string &target : descriptors_like(service->pid, "socket:"))
    if (std::find(unnamed.begin(), unnamed.end(), target) != unnamed.end()) service_channels.push_back(target);
  for (const std::string &pid_text : client_task_pids(service->out())) {
    SCOPED_TRACE("client task " + pid_text);
    pid_t task = std::stoi(pid_text);
    int held_connections = 0;
    for (const std::string &target : mic_test::descriptor_targets(task)) {
      EXPECT_NE(target, listener);
      EXPECT_NE(target, "anon_inode:[pidfd]");
      EXPECT_NE(target, "anon_inode:[timerfd]") << "the device's poll descriptor";
      EXPECT_FALSE(target.ends_with("/test.pcm")) << target;
      EXPECT_TRUE(std::find(service_channels.begin(), service_channels.end(), target) == service_channels.end())
          << target << " is the service's end of a channel";
      if (std::find(connections.begin(), connections.end(), target) != connections.end()) ++held_connections;
      if (target.starts_with("pipe:") && std::find(inherited.begin(), inherited.end(), target) == inherited.end()) {
        EXPECT_EQ(std::find(service_pipes.begin(), service_pipes.end(), target), service_pipes.end())
            << target << " is the service's SIGINT pipe";
      }
    }
    EXPECT_EQ(held_connections, 1) << "its own client's connection only";
  }
}

// A client task forked into a descriptor number that a client before it left free (A and B
// connect, A leaves, C gets A's number): C's task holds nothing of the service's above its own
// descriptors either, not B's connection nor any pidfd.
TEST_F(ClientTaskService, ATaskForkedIntoAFreedDescriptorHoldsNothingAboveIt) {
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 2)) << service->out();
  std::vector<std::string> pids = client_task_pids(service->out());
  ASSERT_EQ(pids.size(), 2u);
  clients.leave(0);
  ASSERT_TRUE(clients.pump_until(*service, exit_line(pids[0], 1))) << service->out();
  // C takes slot 0, the lowest free one.
  if (clients.connect_one() < 0) FAIL() << "no connection";
  ASSERT_TRUE(clients.pump_until(*service, "services port : " + std::to_string(SERVICES_PORT_BASE) + "\r\n", 2))
      << service->out();
  pids = client_task_pids(service->out());
  ASSERT_EQ(pids.size(), 3u);
  clients.pump(300);
  std::vector<std::string> connections = client_connection_sockets();
  ASSERT_EQ(connections.size(), 2u);
  int held_connections = 0;
  for (const std::string &target : mic_test::descriptor_targets(std::stoi(pids[2]))) {
    EXPECT_NE(target, "anon_inode:[pidfd]");
    if (std::find(connections.begin(), connections.end(), target) != connections.end()) ++held_connections;
  }
  EXPECT_EQ(held_connections, 1) << "its own client's connection only";
}

// The state letter of a process (R, S, T, Z, ...) once it is gone or a zombie, or the last
// one seen when timeout_ms has passed; "gone" when there is no such process.
std::string state_once_ended(const std::string &pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string state;
  for (;;) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    state = end == std::string::npos ? "gone" : text.substr(end + 2, 1);
    if (state == "gone" || state == "Z" || Clock::now() > deadline) return state;
    usleep(20000);
  }
}

TEST_F(ClientTaskService, EveryClientTaskEndsWithAServiceKilledWithSigkill) {
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 3)) << service->out();
  clients.pump(300);
  std::vector<std::string> pids = client_task_pids(service->out());
  kill(service->pid, SIGKILL);  // the service alone, not its process group
  ASSERT_NE(service->wait_exit(10000), -1);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    std::string rest = mic_test::read_until_closed(clients.fds[i], 10000);
    pollfd p{clients.fds[i], POLLIN, 0};
    char byte;
    EXPECT_TRUE(poll(&p, 1, 0) == 1 && recv(clients.fds[i], &byte, 1, MSG_DONTWAIT) == 0) << "still open";
  }
  for (const std::string &pid : pids) {
    std::string state = state_once_ended(pid, 10000);
    EXPECT_TRUE(state == "gone" || state == "Z") << "client task " << pid << " lives on in state " << state;
  }
}

// A stopped client task cannot notice that the service has gone; the kernel ends it with the
// service all the same. This test process takes in the orphan (a subreaper), so that its process
// group is not orphaned: the kernel's hang-up of the stopped members of an orphaned group would
// otherwise end it whatever the service asked for.
TEST_F(ClientTaskService, AStoppedClientTaskEndsWithAServiceKilledWithSigkill) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_longer_subreaper;
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 1)) << service->out();
  clients.pump(300);
  std::vector<std::string> pids = client_task_pids(service->out());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(kill(std::stoi(pids[0]), SIGSTOP), 0);
  auto stopped_by = Clock::now() + std::chrono::seconds(10);
  while (state_once_ended(pids[0], 0) != "T" && Clock::now() < stopped_by) usleep(20000);
  ASSERT_EQ(state_once_ended(pids[0], 0), "T");
  kill(service->pid, SIGKILL);  // the service alone, not its process group
  ASSERT_NE(service->wait_exit(10000), -1);
  std::string state = state_once_ended(pids[0], 10000);
  EXPECT_TRUE(state == "gone" || state == "Z") << "the stopped client task lives on in state " << state;
  pid_t task = std::stoi(pids[0]);
  if (state != "gone" && state != "Z") kill(task, SIGKILL);
  waitpid(task, nullptr, 0);  // ours since the service died
}

// The service's sends to a connection that its client has reset fail without a signal, also
// while the task is stopped and cannot end it: the service goes on sending to it meanwhile.
TEST_F(ClientTaskService, SendsToAResetConnectionRaiseNoSigpipe) {
  ASSERT_TRUE(start());
  int client = mic_test::connect_loopback(LISTENER_PORT);
  ASSERT_GE(client, 0);
  ASSERT_EQ(mic_test::receive_bytes(client, PERIOD_BYTES, 10000).size(), PERIOD_BYTES);
  const std::string pid = client_task_pids(service->out()).at(0);
  ASSERT_EQ(kill(std::stoi(pid), SIGSTOP), 0);
  auto stopped_by = Clock::now() + std::chrono::seconds(10);
  while (state_once_ended(pid, 0) != "T" && Clock::now() < stopped_by) usleep(20000);
  ASSERT_EQ(state_once_ended(pid, 0), "T");
  linger hard{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(client);
  usleep(1000000);  // 250 periods sent to the reset connection
  kill(std::stoi(pid), SIGCONT);
  ASSERT_TRUE(service->wait_out(exit_line(pid, 1))) << service->out();
  EXPECT_EQ(count_of(service->out(), "Catch a SIGPIPE signal"), 0);
}

TEST_F(ClientTaskService, SocatRecordsTwoSecondsOfTheStream) {
  if (system("command -v socat >/dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  ASSERT_TRUE(start());
  TempDir dir;
  std::string file = dir.file("socat.raw");
  std::string command = "timeout -s INT 2 socat -u TCP:127.0.0.1:30000 CREATE:" + file;
  int status = system(command.c_str());
  // 124: timeout ended socat, which had streamed until then.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 124) << "socat ended before its two seconds";
  std::string recorded = read_file(file);
  // Two seconds from the connect on, less the time to the first period.
  EXPECT_GT(recorded.size(), STREAM_BYTES_PER_SECOND);
  EXPECT_LT(recorded.size(), 3 * STREAM_BYTES_PER_SECOND);
  std::vector<uint32_t> numbers;
  EXPECT_TRUE(mic_test::decode_frames(recorded, numbers));
  EXPECT_TRUE(mic_test::contiguous_from(numbers, 0));
}

}  // namespace

namespace {

// The client task's own descriptor of the connection whose peer is local_port, duplicated into
// this process (pidfd_getfd); -1 when there is none.
int connection_of_task(pid_t task, uint16_t local_port) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, task, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  DIR *fds = opendir(("/proc/" + std::to_string(task) + "/fd").c_str());
  while (fds != nullptr && found < 0) {
    dirent *entry = readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, atoi(entry->d_name), 0));
    if (fd < 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == local_port)
      found = fd;
    else
      close(fd);
  }
  if (fds != nullptr) closedir(fds);
  close(pidfd);
  return found;
}

}  // namespace

// A peer that vanishes without a word (no FIN, nothing acknowledged) must not hold its slot for
// good: the connection has keepalive on and a user timeout of 20 s.
TEST_F(ClientTaskService, TheConnectionHasKeepaliveAndAUserTimeoutOf20Seconds) {
  ASSERT_TRUE(start());
  Clients clients;
  ASSERT_TRUE(clients.connect_in_turn(*service, 1)) << service->out();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(getsockname(clients.fds[0], reinterpret_cast<sockaddr *>(&local), &len), 0);
  const pid_t task = std::stoi(client_task_pids(service->out()).at(0));
  int connection = connection_of_task(task, ntohs(local.sin_port));
  ASSERT_GE(connection, 0) << "the client task holds no connection to this client";
  int keepalive = 0;
  unsigned int user_timeout = 0;
  socklen_t size = sizeof keepalive;
  EXPECT_EQ(getsockopt(connection, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
  EXPECT_EQ(keepalive, 1);
  size = sizeof user_timeout;
  EXPECT_EQ(getsockopt(connection, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &size), 0);
  EXPECT_EQ(user_timeout, 20000u);
  int idle = 0, interval = 0, count = 0;
  size = sizeof idle;
  getsockopt(connection, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
  getsockopt(connection, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size);
  getsockopt(connection, IPPROTO_TCP, TCP_KEEPCNT, &count, &size);
  EXPECT_LE(idle + interval * count, 20) << "keepalive finds a silent peer gone within about 20 s";
  close(connection);
}
