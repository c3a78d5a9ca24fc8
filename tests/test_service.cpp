// The service binary end to end: start-up, interface check, control FIFO, clients and signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "stream_check.h"

namespace {

using mic_test::count_of;
using mic_test::Service;
using mic_test::ServiceOptions;

const std::string START_UP_LINES =
    "[TASK_BOARDCAST_TRANSMIT]get effective boardcast ip address\r\n"
    "lo: 127.0.0.1\n"
    "preparing for reading bytes...\n"
    "[MID_TASK_SOCKET]register SERVICES_SOCKET_MANAGE manage\r\n";
using mic_test::LISTENER_READY_LINE;

mode_t mode_of(const std::string &path, bool *is_fifo = nullptr, bool *is_regular = nullptr) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  if (is_fifo) *is_fifo = S_ISFIFO(st.st_mode);
  if (is_regular) *is_regular = S_ISREG(st.st_mode);
  return st.st_mode & 07777;
}

void expect_sigint_ends_with_zero(Service &service) {
  service.signal(SIGINT);
  int status = service.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(service.out().ends_with("Catch a exit signal\n")) << service.out();
}

uint16_t local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(ServiceStartUp, LogsTheStartOrderCreatesTheFifoAndEndsOnSigint) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service;
  ASSERT_TRUE(service.wait_ready()) << service.out();
  EXPECT_EQ(service.out(), START_UP_LINES + LISTENER_READY_LINE);
  EXPECT_EQ(service.err(), "");
  bool is_fifo = false;
  EXPECT_EQ(mode_of(service.file("my_ctrl_fifo"), &is_fifo), 0704u);
  EXPECT_TRUE(is_fifo);

  service.signal(SIGPIPE);
  ASSERT_TRUE(service.wait_out("Catch a SIGPIPE signal\n"));
  expect_sigint_ends_with_zero(service);
  EXPECT_EQ(service.err(), "");
}

// A FIFO of the service's user with one link, left by an earlier run, is reused (and given the
// FIFO's mode); anything else there is refused (see test_service_attacks.cpp).
TEST(ServiceStartUp, ReusesItsOwnFifoAtTheFifoPath) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  mic_test::TempDir dir;
  std::string path = dir.file("my_ctrl_fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  ServiceOptions options;
  options.work_dir = dir.path;
  Service service(options);
  ASSERT_TRUE(service.wait_ready()) << service.out() << service.err();
  EXPECT_EQ(service.out(), START_UP_LINES + LISTENER_READY_LINE);
  EXPECT_EQ(service.err(), "");
  bool is_fifo = false, is_regular = false;
  EXPECT_EQ(mode_of(path, &is_fifo, &is_regular), 0704u);
  EXPECT_TRUE(is_fifo);
  expect_sigint_ends_with_zero(service);
}

// A symbolic link at the FIFO's path is not followed: the start-up fails as for any FIFO that
// cannot be opened, and what the link names keeps its mode and its bytes (or stays missing).
TEST(ServiceStartUp, ALinkAtTheFifoPathIsRefusedAndWhatItNamesIsLeftAlone) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char *what;
    bool target_exists;
    bool target_fifo;
  };
  for (Case c : {Case{"a link to a file", true, false}, Case{"a link to a FIFO", true, true},
                 Case{"a dangling link", false, false}}) {
    SCOPED_TRACE(c.what);
    mic_test::TempDir outside;
    mic_test::TempDir dir;
    std::string target = outside.file("database");
    if (c.target_fifo) {
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    } else if (c.target_exists) {
      std::ofstream(target) << "records";
      chmod(target.c_str(), 0600);
    }
    ASSERT_EQ(symlink(target.c_str(), dir.file("my_ctrl_fifo").c_str()), 0);
    ServiceOptions options;
    options.work_dir = dir.path;
    Service service(options);
    int status = service.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << service.out();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(service.out().ends_with("preparing for reading bytes...\n")) << service.out();
    EXPECT_EQ(service.err(), "error in openning fifo server: Too many levels of symbolic links\n");
    if (c.target_exists) {
      EXPECT_EQ(mode_of(target), 0600u);
      if (!c.target_fifo) {
        EXPECT_EQ(mic_test::read_file(target), "records");
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

// A working directory where the FIFO cannot be made (a read-only file system): the service
// says so with mkfifo's result and errno, and ends with 1 before it serves anything.
TEST(ServiceStartUp, AFifoThatCannotBeMadeEndsTheServiceWithOne) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
  mic_test::TempDir dir;
  ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755"), 0) << std::strerror(errno);
  {
    ServiceOptions options;
    options.work_dir = dir.path;
    Service service(options);
    int status = service.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << service.out();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(service.out().ends_with("lo: 127.0.0.1\ncan not creat fifoserver -1 " + std::to_string(EROFS) + ":\n"))
        << service.out();
    EXPECT_EQ(service.err(), "");
  }
  umount(dir.path.c_str());
}

// The stream's copy: created readable by the service alone, and never written through a link
// or into what is not a regular file; the stream goes on without the copy then, saying so once.
TEST(ServiceFiles, TheCopyIsTheServicesAloneAndALinkAtItsPathChangesNothingOutside) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char *what;
    std::string refusal;  // the line on standard error, "" when the copy is made
  };
  const Case cases[] = {
      {"nothing there", ""},
      {"a link to a file elsewhere", "test.pcm cannot be opened: it is a symbolic link; no copy of this capture\n"},
      {"a FIFO", "test.pcm cannot be opened: it is not a regular file; no copy of this capture\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mic_test::TempDir outside;
    mic_test::TempDir dir;
    const std::string target = outside.file("database");
    std::ofstream(target) << "records";
    if (std::string(c.what) == "a link to a file elsewhere") {
      ASSERT_EQ(symlink(target.c_str(), dir.file("test.pcm").c_str()), 0);
    }
    if (std::string(c.what) == "a FIFO") {
      ASSERT_EQ(mkfifo(dir.file("test.pcm").c_str(), 0644), 0);
    }
    ServiceOptions options = mic_test::on_simulated_array();
    options.work_dir = dir.path;
    Service service(options);
    ASSERT_TRUE(service.wait_ready()) << service.out() << service.err();
    int client = mic_test::connect_loopback(LISTENER_PORT);
    ASSERT_GE(client, 0);
    EXPECT_EQ(mic_test::receive_bytes(client, 20 * 1536, 20000).size(), 20u * 1536) << service.err();
    close(client);
    EXPECT_EQ(mic_test::read_file(target), "records");
    if (c.refusal.empty()) {
      EXPECT_EQ(mode_of(service.file("test.pcm")), 0600u);
      EXPECT_EQ(service.err(), "");
    } else {
      EXPECT_EQ(service.err(), c.refusal);
    }
    EXPECT_EQ(mode_of(service.file("my_ctrl_fifo")), 0704u);
  }
}

TEST(ServiceStartUp, NeedsAnIpv4InterfaceNamedEns33OrContainingLo) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  struct Case {
    const char *interface;
    const char *address_options;
    bool lo_up;
    bool usable;
    std::string interface_lines;
  };
  const std::string found = "[TASK_BOARDCAST_TRANSMIT]get effective boardcast ip address\r\n";
  const Case cases[] = {
      {"eth0", "brd +", false, false, ""},
      {"ens33", "brd +", false, true, found + "ens33: 10.77.0.255\n"},
      {"wlo1", "brd +", false, true, found + "wlo1: 10.77.0.255\n"},
      {"ens33", "brd +", true, true, found + "lo: 127.0.0.1\n" + found + "ens33: 10.77.0.255\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.interface) + (c.lo_up ? " with lo up" : " with lo down"));
    // A namespace of its own whose only IPv4 address sits on a veth of the given name.
    std::string inner = std::string("ip link add ") + c.interface + " type veth peer name peer0 && ip addr add 10.77.0.1/24 " +
                        c.address_options + " dev " + c.interface + (c.lo_up ? " && ip link set lo up" : "") +
                        " && exec \"$0\"";
    ServiceOptions options;
    options.shell_prelude = "exec unshare -n sh -c '" + inner + "' \"$1\"";
    Service service(options);
    if (!c.usable) {
      int status = service.wait_exit();
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), 255);
      EXPECT_EQ(service.out(), "");
      EXPECT_EQ(service.err(), "no IPv4 interface named like ens33 or lo\n");
      continue;
    }
    ASSERT_TRUE(service.wait_ready()) << service.out() << service.err();
    EXPECT_TRUE(service.out().starts_with(c.interface_lines + "preparing for reading bytes...\n")) << service.out();
    expect_sigint_ends_with_zero(service);
  }
}

// --help and --version answer and end; any other argument ends with the usage and 2. None of
// them starts the service or leaves anything in the working directory.
TEST(ServiceStartUp, ArgumentsAreAnsweredWithoutStartingTheService) {
  const std::string usage = "usage: app_task_mic_dev [--help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage + "Streams the microphone array's", ""},
      {{"--version"}, 0, "app_task_mic_dev " MIC_PROJECT_VERSION "\n", ""},
      {{"-h"}, 2, "", usage},
      {{"--help", "--version"}, 2, "", usage},
      {{"extra"}, 2, "", usage},
      {{""}, 2, "", usage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ServiceOptions options;
    options.args = c.args;
    Service service(options);
    int status = service.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << service.out();
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_TRUE(service.out().starts_with(c.out_start)) << service.out();
    if (c.status != 0) {
      EXPECT_EQ(service.out(), "");
    }
    EXPECT_EQ(service.err(), c.err);
    EXPECT_TRUE(std::filesystem::is_empty(service.dir)) << "something was created in the working directory";
  }
}

TEST(ServiceClients, EachClientGetsAChildASlotAndIsReapedWithExitCodeOne) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  Service service;
  ASSERT_TRUE(service.wait_ready());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("client " + std::to_string(round));
    int client = mic_test::connect_loopback(LISTENER_PORT);
    ASSERT_GE(client, 0);
    uint16_t client_port = local_port_of(client);
    // No capture card in this test's environment: the client task ends with 1 before any audio.
    EXPECT_EQ(mic_test::read_until_closed(client, 10000), "");
    close(client);
    ASSERT_TRUE(service.wait_out(" pid task exit exit code : 1\r\n", 10000, round)) << service.out();

    std::smatch child;
    std::string out = service.out();
    std::string after_previous = out.substr(out.find(LISTENER_READY_LINE));
    std::regex child_lines("child cur pid : ([0-9]+)\r\n(?:.*\n)*?child cur pid end : \\1\r\n");
    ASSERT_TRUE(std::regex_search(after_previous, child, child_lines));
    std::string pid = child[1];
    for (const std::string &line :
         {"child cur pid end : " + pid + "\r\n", "cur connect client PORT : " + std::to_string(client_port) + "\r\n",
          "[MID_SOCKET_TASK]----------cur task pid : " + pid + "----------\r\n",
          "[MID_SOCKET_TASK]" + pid + " pid task exit exit code : 1\r\n"})
      EXPECT_EQ(count_of(out, line), 1) << line;
    EXPECT_EQ(count_of(out, "cur connect client IP : 127.0.0.1\r\n"), round);
    EXPECT_EQ(count_of(out, "father cur pid : " + std::to_string(service.pid) + "\r\n"), round);
  }
  // The slot is freed by each reaping, so every client took slot 0 and services port 11000.
  std::string out = service.out();
  EXPECT_EQ(count_of(out, "aaaaaaaaaaa\r\n"), 3);
  EXPECT_EQ(count_of(out, "[MID_SOCKET_TASK]register client task in fifo 0 table\r\n"), 3);
  EXPECT_EQ(count_of(out, "[MID_SOCKET_TASK]----------cur task port : 11000---------\r\n"), 3);
  EXPECT_EQ(count_of(out, "Current time: "), 3);
  // stdout is flushed before each fork: no child repeats a line of the service.
  EXPECT_EQ(count_of(out, START_UP_LINES), 1);
  EXPECT_EQ(count_of(out, "\n" + LISTENER_READY_LINE), 1);
  EXPECT_EQ(count_of(out, "[CLIENT_SOCKET_TASK]cur client create services port : 11000\r\n"), 3);
  EXPECT_EQ(count_of(service.err(), "unable to open pcm device: "), 3);
  expect_sigint_ends_with_zero(service);
}

// A listener that cannot be set up ends the service with 1 (a supervisor restarts it), with the
// step's line on standard output and the reason on standard error.
TEST(ServiceClients, ListenerSetUpFailureEndsTheServiceWithOneAndTheReason) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(30000);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  struct Case {
    const char *what;
    std::string shell_prelude;
    std::string out_line;
    std::string err_line;
  };
  const Case cases[] = {
      {"port 30000 taken", "", "bind error\n", "cannot listen on TCP port 30000: Address already in use\n"},
      // The descriptor limit is the number the socket would get: the SIGINT pipe and both FIFO
      // ends take the four lowest free numbers, the socket the fifth. A sanitized build's leak
      // check at the exit needs descriptors of its own, so it is off here.
      {"no descriptor left for the socket",
       "n=3 free=0; while [ $free -lt 5 ]; do [ -e /proc/$$/fd/$n ] || free=$((free + 1)); n=$((n + 1)); done; "
       "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; ulimit -n $((n - 1)) && exec \"$1\"",
       "socket error\n", "cannot listen on TCP port 30000: Too many open files\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ServiceOptions options;
    options.shell_prelude = c.shell_prelude;
    Service service(options);
    int status = service.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << service.out() << service.err();
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(service.out(), START_UP_LINES + c.out_line);
    EXPECT_EQ(service.err(), c.err_line);
  }
  close(holder);
}

// A SIGINT at any moment of the start-up: before the handlers exist it ends the service by the
// signal itself; from then on with "Catch a exit signal" and 0. Nothing hangs.
TEST(ServiceStartUp, SigintRightAfterTheStartEndsEveryStartAtOnce) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  int by_handler = 0;
  for (int start = 0; start < 50; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Service service;
    // Spread over the start-up's steps; every tenth start waits for its first line, so some
    // signals surely come after the handlers are installed, however slow the start.
    if (start % 10 == 9)
      service.wait_out("\n", 10000);
    else
      usleep(static_cast<useconds_t>(start % 10) * 500);
    service.signal(SIGINT);
    int status = service.wait_exit(10000);
    ASSERT_NE(status, -1) << "hangs after SIGINT:\n" << service.out();
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGINT);
      EXPECT_EQ(service.out(), "");
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << service.out() << service.err();
    // The start-up's thread may print a line more while the exit runs.
    EXPECT_EQ(count_of(service.out(), "Catch a exit signal\n"), 1) << service.out();
    ++by_handler;
  }
  EXPECT_GT(by_handler, 0) << "no SIGINT arrived after the handlers were installed";
}

// The harness fails a test on any line that names a sanitizer, not only on its usual headings.
TEST(ServiceHarness, FindsEverySanitizerLine) {
  struct Case {
    const char *text;
    const char *found;
  };
  const Case cases[] = {
      {"==12==ERROR: AddressSanitizer: heap-use-after-free\n", "==12==ERROR: AddressSanitizer: heap-use-after-free\n"},
      {"ok\n==7==AddressSanitizer: CHECK failed: asan_thread.cpp:369\nok\n",
       "==7==AddressSanitizer: CHECK failed: asan_thread.cpp:369\n"},
      {"==3==ERROR: LeakSanitizer: detected memory leaks", "==3==ERROR: LeakSanitizer: detected memory leaks\n"},
      {"WARNING: ThreadSanitizer: data race (pid=5)\n", "WARNING: ThreadSanitizer: data race (pid=5)\n"},
      {"SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:3\n",
       "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:3\n"},
      {"a.cpp:3:5: runtime error: signed integer overflow\n", "a.cpp:3:5: runtime error: signed integer overflow\n"},
      {"==4242==Running thread 4243 was not suspended. False leaks are possible.\n",
       "==4242==Running thread 4243 was not suspended. False leaks are possible.\n"},
      {"a==1==b\n==x==\n====\n", ""},
      {"unable to open pcm device: No such file or directory\noverrun occured\n", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(mic_test::sanitizer_lines(c.text), c.found) << c.text;
}
