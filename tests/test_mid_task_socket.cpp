// Client task table, time text and registration of the connection manager, and its listener's
// queue.
// Each case runs as a process of its own under ctest, so the module's port table starts zeroed.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <array>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mid_task_socket.h"
#include "service_harness.h"
#include "stream_check.h"

namespace {

using mic_test::CapturedStdout;

// The zeroed row leaves the effective flag and both exit fields at 0, so a 1 found in
// task_effective_states later was put there by the registration call. The time text is fixed,
// which lets a test compare it byte for byte.
CLIENT_MANAGE_CONTENT_T row_for(pid_t pid, uint16_t port) {
  CLIENT_MANAGE_CONTENT_T row{};
  row.pid = pid;
  row.port = port;
  std::strcpy(row.run_time, "Wed May  1 08:09:10 2024\n");
  return row;
}

// Reads the module's own port table, which is separate from the CLIENT_FIFO_CONTENT_T a test holds
// and lives as long as the process. The check is an EXPECT because an ASSERT cannot be used in a
// function that returns a value.
std::array<uint16_t, 10> port_table() {
  std::array<uint16_t, 10> table{};
  EXPECT_EQ(get_effective_posr_table(table.data()), 1);
  return table;
}

// A child that runs until it is told to end: write the exit status to `release`.
struct ChildTask {
  // A value of -1 in either field tells the destructor there is nothing to clean up. A test whose
  // child was collected by the reaping pass must set pid back to -1 itself.
  pid_t pid = -1;
  int release = -1;
  ChildTask() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Without this close the child would hold the write end of its own pipe, and its read could
      // not see end-of-file.
      close(fds[1]);
      unsigned char code = 0;
      ssize_t got = read(fds[0], &code, 1);
      // One byte received becomes the exit status; end-of-file gives 0. _exit skips the exit
      // handlers and the stdio buffers copied by fork, which would otherwise print the parent's
      // pending text a second time.
      _exit(got == 1 ? code : 0);
    }
    close(fds[0]);
    release = fds[1];
  }
  // Returns once the child has ended, so one following pass of client_task_fifo_manage is enough
  // to find it. A failed ASSERT leaves this helper, not the calling test.
  void end_with(unsigned char code) {
    ASSERT_EQ(write(release, &code, 1), 1);
    wait_until_ended();
  }
  void kill_with(int signo) {
    kill(pid, signo);
    wait_until_ended();
  }
  // Blocks until the child has ended, without collecting it: the reaping pass must do that.
  void wait_until_ended() const {
    siginfo_t info{};
    // WNOWAIT keeps the ended child waitable, so a later wait for the same pid still gets its
    // status.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  // The kill does no harm to a child that has ended but is still uncollected, and waitpid then
  // removes it. After collection the number may belong to another process, hence the reset of pid
  // to -1 in the tests.
  ~ChildTask() {
    if (release >= 0) close(release);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The kernel keeps one directory per thread under /proc/self/task, so counting the entries other
// than "." and ".." counts the threads.
int thread_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

}  // namespace

// The empty output also fixes an order inside registration: a full table still prints the
// "aaaaaaaaaaa" line, a null table does not, so the null check has to come before that print.
TEST(ClientTaskTable, NullPointersAreRefusedSilently) {
  CapturedStdout out;
  EXPECT_EQ(init_client_fifo_manage(nullptr), -1);
  EXPECT_EQ(get_client_task_fifo_free_index(nullptr), -1);
  EXPECT_EQ(register_client_task_in_fifo(row_for(1, 11000), nullptr), -1);
  EXPECT_EQ(client_task_fifo_manage(nullptr), -1);
  EXPECT_EQ(get_effective_posr_table(nullptr), -1);
  EXPECT_EQ(getnowtime(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(out.text(), "");
}

TEST(ClientTaskTable, InitialisationClearsEveryRow) {
  CLIENT_FIFO_CONTENT_T table;
  // The 0xAB fill makes a byte that initialisation skips visible. The comparison covers the whole
  // struct, padding included, which is why the reference is made with memset.
  std::memset(&table, 0xAB, sizeof table);
  EXPECT_EQ(init_client_fifo_manage(&table), 1);
  CLIENT_FIFO_CONTENT_T zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(&table, &zero, sizeof table), 0);
  EXPECT_EQ(get_client_task_fifo_free_index(&table), 0);
}

TEST(ClientTaskTable, RecordingFillsTheRowAndLogsIt) {
  CLIENT_FIFO_CONTENT_T table;
  init_client_fifo_manage(&table);
  CLIENT_MANAGE_CONTENT_T given = row_for(4321, 11000);
  // These three values are the opposite of what a new row must hold. Registration has to write 1,
  // 0 and 0 itself and not copy them from the caller.
  given.task_effective_states = 0;
  given.exit_states = 7;
  given.exit_code = 9;
  CapturedStdout out;
  ASSERT_EQ(register_client_task_in_fifo(given, &table), 0);
  EXPECT_EQ(out.text(),
            "aaaaaaaaaaa\r\n"
            "[MID_SOCKET_TASK]register client task in fifo 0 table\r\n"
            "[MID_SOCKET_TASK]----------register client task----------\r\n"
            "[MID_SOCKET_TASK]----------cur task pid : 4321----------\r\n"
            "[MID_SOCKET_TASK]----------cur task port : 11000---------\r\n");
  const CLIENT_MANAGE_CONTENT_T &row = table.client_manage_content[0];
  EXPECT_EQ(row.pid, 4321);
  EXPECT_EQ(row.task_effective_states, 1);
  EXPECT_EQ(row.port, 11000);
  EXPECT_EQ(row.exit_states, 0);
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_STREQ(row.run_time, "Wed May  1 08:09:10 2024\n");
  EXPECT_EQ(port_table()[0], 11000);
}

TEST(ClientTaskTable, FullTableRefusesAndChangesNothing) {
  CLIENT_FIFO_CONTENT_T table;
  init_client_fifo_manage(&table);
  for (int slot = 0; slot < 10; ++slot) {
    // Asking for the free index reserves nothing: the registration that follows gets the same
    // slot.
    ASSERT_EQ(get_client_task_fifo_free_index(&table), slot);
    ASSERT_EQ(register_client_task_in_fifo(row_for(100 + slot, static_cast<uint16_t>(11000 + slot)), &table), slot);
  }
  EXPECT_EQ(get_client_task_fifo_free_index(&table), -1);

  // Registration writes to two places, the caller's table and the module's port table, so both are
  // saved and compared after the refusal.
  CLIENT_FIFO_CONTENT_T before = table;
  std::array<uint16_t, 10> ports_before = port_table();
  CapturedStdout out;
  EXPECT_EQ(register_client_task_in_fifo(row_for(999, 11009), &table), -1);
  EXPECT_EQ(out.text(), "aaaaaaaaaaa\r\n");
  EXPECT_EQ(std::memcmp(&before, &table, sizeof table), 0);
  EXPECT_EQ(port_table(), ports_before);
}

TEST(ClientTaskTable, FreedSlotsAreReusedLowestFirst) {
  CLIENT_FIFO_CONTENT_T table;
  init_client_fifo_manage(&table);
  for (int slot = 0; slot < 10; ++slot)
    register_client_task_in_fifo(row_for(100 + slot, static_cast<uint16_t>(11000 + slot)), &table);
  // Clearing the flag is all it takes to free a slot; the old pid and port may stay in the row.
  // Slot 3 is freed before slot 0, yet 0 is handed out first, so the index decides and not the
  // order of freeing.
  table.client_manage_content[3].task_effective_states = 0;
  table.client_manage_content[0].task_effective_states = 0;
  EXPECT_EQ(register_client_task_in_fifo(row_for(200, 11000), &table), 0);
  EXPECT_EQ(register_client_task_in_fifo(row_for(201, 11003), &table), 3);
  EXPECT_EQ(table.client_manage_content[3].pid, 201);
}

TEST(ClientTaskReaping, NormalExitIsLoggedAndFreesTheSlot) {
  CLIENT_FIFO_CONTENT_T table;
  init_client_fifo_manage(&table);
  ChildTask first, second, third;
  register_client_task_in_fifo(row_for(first.pid, 11000), &table);
  register_client_task_in_fifo(row_for(second.pid, 11001), &table);
  ASSERT_EQ(register_client_task_in_fifo(row_for(third.pid, 11002), &table), 2);
  // The seven entries without an initialiser are 0, the value of an unused port slot.
  std::array<uint16_t, 10> expected{11000, 11001, 11002};
  EXPECT_EQ(port_table(), expected);

  third.end_with(3);
  CapturedStdout out;
  EXPECT_EQ(client_task_fifo_manage(&table), 1);
  EXPECT_EQ(out.text(), "[MID_SOCKET_TASK]" + std::to_string(third.pid) + " pid task exit exit code : 3\r\n");
  const CLIENT_MANAGE_CONTENT_T &row = table.client_manage_content[2];
  EXPECT_EQ(row.task_effective_states, 0);
  EXPECT_EQ(row.exit_states, 1);
  EXPECT_EQ(row.exit_code, 3);
  // The freed row keeps its pid and port beside the exit record, while the port table entry at the
  // same index goes back to 0.
  EXPECT_EQ(row.pid, third.pid);
  EXPECT_EQ(row.port, 11002);
  expected[2] = 0;
  EXPECT_EQ(port_table(), expected);
  EXPECT_EQ(table.client_manage_content[0].task_effective_states, 1);
  EXPECT_EQ(table.client_manage_content[1].task_effective_states, 1);
  third.pid = -1;  // collected by the pass

  // Two children end before a single pass, so that one call has to collect both.
  first.end_with(0);
  second.end_with(1);
  client_task_fifo_manage(&table);
  EXPECT_EQ(port_table(), (std::array<uint16_t, 10>{}));
  first.pid = second.pid = -1;
}

TEST(ClientTaskReaping, ChildKilledBySignalFreesItsSlotWithoutExitRecord) {
  CLIENT_FIFO_CONTENT_T table;
  init_client_fifo_manage(&table);
  ChildTask child;
  register_client_task_in_fifo(row_for(child.pid, 11000), &table);
  child.kill_with(SIGKILL);
  CapturedStdout out;
  client_task_fifo_manage(&table);
  EXPECT_EQ(out.text(), "[MID_SOCKET_TASK]" + std::to_string(child.pid) + " pid task exit by signal : 9\r\n");
  const CLIENT_MANAGE_CONTENT_T &row = table.client_manage_content[0];
  EXPECT_EQ(row.task_effective_states, 0);
  // A zero here separates the two endings: exit_code 0 with exit_states 0 is no recorded exit. The
  // signal number appears in the log line alone.
  EXPECT_EQ(row.exit_states, 0);
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_EQ(port_table()[0], 0);
  EXPECT_EQ(get_client_task_fifo_free_index(&table), 0);
  child.pid = -1;
}

TEST(ClientTaskReaping, RunningChildLeavesItsRowAlone) {
  CLIENT_FIFO_CONTENT_T table;
  init_client_fifo_manage(&table);
  ChildTask child;
  register_client_task_in_fifo(row_for(child.pid, 11000), &table);
  CLIENT_FIFO_CONTENT_T before = table;
  CapturedStdout out;
  // The child is blocked on its pipe, so a pass that waited for it to end would hang here.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(client_task_fifo_manage(&table), 1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(std::memcmp(&before, &table, sizeof table), 0);
  EXPECT_EQ(port_table()[0], 11000);
}

TEST(NowTime, PrintsAndStoresTheCtimeText) {
  // The marks in cur_time and seconds must survive: getnowtime requires the pointers but leaves
  // what they point to alone. The text it does write is 24 characters and a newline, 25 in all.
  std::array<uint8_t, 4> cur_time{0x5A, 0x5A, 0x5A, 0x5A};
  uint32_t seconds = 0xDEADBEEF;
  char text[60];
  std::memset(text, 'x', sizeof text);
  CapturedStdout out;
  ASSERT_EQ(getnowtime(cur_time.data(), &seconds, text), 1);
  const std::regex ctime_form("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
  EXPECT_EQ(std::strlen(text), 25u);
  EXPECT_TRUE(std::regex_match(text, ctime_form)) << text;
  EXPECT_EQ(out.text(), std::string("Current time: ") + text);
  EXPECT_EQ(seconds, 0xDEADBEEF);
  EXPECT_EQ(cur_time, (std::array<uint8_t, 4>{0x5A, 0x5A, 0x5A, 0x5A}));
}

TEST(Registration, OtherKindsOnlyLog) {
  struct Case {
    SOCKET_CONETNT_T kind;
  };
  for (Case c : {Case{CLIENT_SOCKET_MANAGE}, Case{MAX_SOCKET_MANAGE}, Case{static_cast<SOCKET_CONETNT_T>(7)}}) {
    // Counted anew for each kind, so a thread started by one registration is blamed on that kind.
    // The value 7 lies outside the named kinds and still gets the same log line and result 1.
    int threads_before = thread_count();
    CapturedStdout out;
    EXPECT_EQ(mid_socket_register(3, -1, c.kind, nullptr, 30000, nullptr), 1);
    EXPECT_EQ(out.text(), "[MID_TASK_SOCKET]register CLIENT_SOCKET_MANAGE manage\r\n");
    EXPECT_EQ(thread_count(), threads_before);
  }
  MIC_REQUIRE_PRIVATE_NETWORK();
  EXPECT_EQ(mic_test::connect_loopback(30000, 200), -1) << "nothing may listen after these registrations";
}

namespace {

// The listen queue overflows counted by the kernel in this test's network namespace
// (TcpExt ListenOverflows and ListenDrops); -1 when they cannot be read.
long listen_overflows() {
  std::string netstat = mic_test::read_file("/proc/net/netstat");
  std::istringstream lines(netstat);
  std::string names, values;
  // The kernel writes this file as pairs of lines, names first and then values, both starting with
  // the same prefix. Reading two at a time keeps them matched, and the item loop below steps
  // through both in the same way.
  while (std::getline(lines, names) && std::getline(lines, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream name_items(names), value_items(values);
    long total = 0;
    int found = 0;
    for (std::string name, value; name_items >> name && value_items >> value;)
      if (name == "ListenOverflows" || name == "ListenDrops") {
        total += std::stol(value);
        ++found;
      }
    // Both counters must be present, or a missing one would pass for zero drops. One lost
    // handshake may raise both, so the sum is good for seeing a change, not for counting clients.
    return found == 2 ? total : -1;
  }
  return -1;
}

}  // namespace

// Ten clients that connect at the same moment are all queued by the listener's socket, none
// dropped (a dropped handshake costs its client a second, until the SYN is sent again), and
// each gets its audio.
TEST(ConnectionListener, TenConnectsAtOnceAreQueuedNotDropped) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  mic_test::Service service(mic_test::on_simulated_array());
  ASSERT_TRUE(service.wait_out("cccccccccc\r\n")) << service.err();
  const long before = listen_overflows();
  ASSERT_GE(before, 0) << "no TcpExt counters in /proc/net/netstat";
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    // A non-blocking connect returns before the handshake is done, so the ten requests go out
    // together instead of one after another.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(30000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << strerror(errno);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the handshake goes on meanwhile
    clients.push_back(fd);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    // 64 frames of 24 bytes are 1536 bytes.
    EXPECT_EQ(mic_test::receive_bytes(clients[i], 64 * 24, 20000).size(), 64u * 24) << service.out();
  }
  // Read after the clients have been served, so that each handshake has had its chance to be
  // dropped and counted.
  EXPECT_EQ(listen_overflows() - before, 0) << "handshakes dropped by a full listen queue";
  for (int fd : clients) close(fd);
}

namespace {

// A client whose receive window is small, so that the service's sends to it soon find its
// connection full and cost next to nothing.
int connect_small_window() {
  return mic_test::connect_loopback_once(LISTENER_PORT, [](int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  });
}

bool has_bytes(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, timeout_ms) == 1 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

}  // namespace

// Short of descriptors (RLIMIT_NOFILE 32), ten clients: those that do not fit wait in the queue
// while the service sleeps (one line, no accept retried in a tight loop), and each is served
// once others leave.
TEST(ConnectionListener, ShortOfDescriptorsTheWaitingClientsCostNothingAndAreServedLater) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  mic_test::ServiceOptions options = mic_test::on_simulated_array();
  options.shell_prelude = "ulimit -n 32 && exec \"$1\"";
  mic_test::Service service(options);
  ASSERT_TRUE(service.wait_out("cccccccccc\r\n")) << service.err();
  const char *line = "cannot accept a client: Too many open files; new clients wait until the service has room\n";
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(connect_small_window());
    ASSERT_GE(clients.back(), 0) << strerror(errno);
  }
  ASSERT_TRUE(service.wait_err(line, 20000)) << service.err();
  // Those that fit are streaming well within two seconds of the line.
  usleep(2000000);
  std::vector<int> served, waiting;
  for (int fd : clients) (has_bytes(fd, 0) ? served : waiting).push_back(fd);
  ASSERT_FALSE(served.empty());
  ASSERT_FALSE(waiting.empty()) << "every client fitted: the limit did not bite";
  // A spin detector, not a speed check: a loop that retries the accept at once burns a whole
  // core; a sleeping one uses a few percent at most, even on a busy machine.
  const double before = mic_test::process_cpu_seconds(service.pid);
  usleep(5000000);
  const double used = mic_test::process_cpu_seconds(service.pid) - before;
  EXPECT_LT(used, 0.25) << "CPU seconds over 5 s while clients wait";
  std::printf("%zu served, %zu waiting, %.3f CPU seconds over 5 s\n", served.size(), waiting.size(), used);
  for (int fd : waiting) EXPECT_FALSE(has_bytes(fd, 0)) << "a waiting client got audio";
  // The served ones leave; every waiting one gets its audio, whatever order the queue has.
  for (int fd : served) close(fd);
  for (size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE("waiting client " + std::to_string(i));
    EXPECT_EQ(mic_test::receive_bytes(waiting[i], 64 * 24, 30000).size(), 64u * 24) << service.err();
  }
  EXPECT_EQ(mic_test::count_of(service.err(), line), 1) << service.err();
  for (int fd : waiting) close(fd);
}
