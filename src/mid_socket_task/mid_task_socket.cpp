// The client connection manager: the listener, one forked client task per accepted client, the
// client task table, and the one loop that serves them and the capture.
#include "mid_task_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "capture_hub.h"
#include "event_loop.h"
#include "exit_signal.h"
#include "monotonic_time.h"
#include "process_exit.h"
#include "service_log.h"
#include "service_notify.h"

namespace {

// Room for a burst of connects to every slot at once and a margin: a handshake the queue has no
// room for is dropped, and its client waits for the SYN to be sent again (a second or more).
constexpr int LISTEN_BACKLOG = 16;
static_assert(LISTEN_BACKLOG >= CLIENT_TASK_SLOTS + 2, "a burst to every slot must be queued");
// Without pidfds (kernels before 5.3) the loop looks for ended children this often.
constexpr int REAP_FALLBACK_MS = 100;
// The loop asks for this real-time priority: each period's sends then leave on time under load.
constexpr int LOOP_REALTIME_PRIORITY = 10;
// Listening socket, both log descriptors and the log's intake, each slot's pidfd and channel,
// the device, and room.
static_assert(LOOP_MAX_SOURCES >= 1 + 3 + 2 * CLIENT_TASK_SLOTS + HUB_MAX_PCM_FDS + 4, "every source must fit");

client_task_entry_t socket_task = nullptr;
int32_t ctrl_fifo_fd = -1;
int32_t data_fifo_fd = -1;
uint16_t bind_port = 0;

// The one slot table, used by the loop's thread only; each slot's stream is the hub's.
CLIENT_FIFO_CONTENT_T client_fifo_content{};
// Each slot's client task pidfd (readable once the task has ended; -1 for none), and whether the
// last wait found it readable.
std::array<int32_t, CLIENT_TASK_SLOTS> client_pidfds = [] {
  std::array<int32_t, CLIENT_TASK_SLOTS> fds{};
  fds.fill(-1);
  return fds;
}();
std::array<bool, CLIENT_TASK_SLOTS> client_pidfd_ready{};
bool child_ended = false;
// The listening socket the loop watches (-1 for none).
int32_t watched_listener = -1;
// An accept that failed for want of descriptors or memory leaves its connection in the queue:
// the listener is not watched until then, so that the loop does not spin on it (at real-time
// priority, a core), and the failure is said at most once a minute.
constexpr int64_t ACCEPT_PAUSE_MS = 100;
constexpr int64_t ACCEPT_FAILURE_LINE_MS = 60000;
int64_t accept_paused_until_ms = 0;
int64_t accept_failure_said_ms = 0;
bool accept_failure_said = false;
std::array<uint16_t, CLIENT_TASK_SLOTS> effective_port_table{};
pid_t service_pid = 0;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The failed step's line; the socket (when there is one) is closed, and errno stays the failed
// call's, for a caller that tells the reason.
int32_t setup_failure(int32_t result, const char *line, int32_t fd) {
  int err = errno;
  service_say(STDOUT_FILENO, "%s\n", line);
  if (fd >= 0) close(fd);
  errno = err;
  return result;
}

// The rule of what a client task keeps: its client's connection, its channel to the hub, the
// control FIFO and the data FIFO descriptor it is handed, its own SIGINT pipe, its end of the
// log's intake, and the standard descriptors. Everything else it inherited is closed: the listening socket (a restarted service
// could not bind port 30000 while an old client task held it), every other slot's connection
// (a client whose task has ended would not see its connection close), channel and pidfd, the
// device's descriptors (a task that outlived a lost open would hold the device), the copy.
void keep_only_what_a_client_task_uses(int32_t conn_fd, int32_t channel_fd) {
  int32_t exit_pipe[2];
  exit_signal_descriptors(exit_pipe);
  const std::array<int32_t, 7> kept{conn_fd,      channel_fd,   ctrl_fifo_fd,
                                    data_fifo_fd, exit_pipe[0], exit_pipe[1],
                                    service_log_task_end_fd()};
  auto is_kept = [&kept](int fd) {
    return fd <= STDERR_FILENO || std::find(kept.begin(), kept.end(), fd) != kept.end();
  };
  std::array<int32_t, 7> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  unsigned int first = STDERR_FILENO + 1;
  bool closed = true;
  for (int32_t fd : sorted) {
    if (fd < static_cast<int32_t>(first)) continue;
    if (static_cast<unsigned int>(fd) > first)
      closed = closed && syscall(SYS_close_range, first, static_cast<unsigned int>(fd) - 1, 0u) == 0;
    first = static_cast<unsigned int>(fd) + 1;
  }
  closed = closed && syscall(SYS_close_range, first, ~0u, 0u) == 0;
  if (closed) return;
  // Kernels before 5.9: the open descriptors as the process lists them.
  DIR *fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  const int listing = dirfd(fds);
  while (dirent *entry = readdir(fds)) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd != listing && !is_kept(fd)) close(fd);
  }
  closedir(fds);
}

// The child's side of spawn_client_task, in order; never returns.
[[noreturn]] void run_client_task(int32_t slot, int32_t conn_fd, int32_t channel_fd, const sockaddr_in &client_addr,
                                  const sigset_t *mask_before) {
  // A client task never outlives the service, however the service ends; one forked just
  // before the service died has missed the signal and sees another parent.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != service_pid) _exit(1);
  process_is_client_task = 1;
  // From here on every line of this process goes to the service's log intake.
  service_log_enter_client_task();
  // The loop's real-time priority is not the client task's.
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  if (!exit_signal_start_in_child(mask_before)) exit_process(1);
  keep_only_what_a_client_task_uses(conn_fd, channel_fd);
  capture_hub_enter_client_task(channel_fd);
  service_say(STDOUT_FILENO, "child cur pid : %d\r\n", getpid());
  service_say(STDOUT_FILENO, "child cur pid end : %d\r\n", getpid());
  char address[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &client_addr.sin_addr, address, sizeof address);
  service_say(STDOUT_FILENO, "cur connect client IP : %s\r\n", address);
  service_say(STDOUT_FILENO, "cur connect client PORT : %d\r\n", ntohs(client_addr.sin_port));
  if (socket_task != nullptr)
    socket_task(static_cast<int16_t>(SERVICES_PORT_BASE + slot), ctrl_fifo_fd, data_fifo_fd, conn_fd);
  exit_process(1);
}

void on_task_ended(int32_t, uint32_t revents, void *context) {
  if ((revents & POLLIN) == 0) return;
  *static_cast<bool *>(context) = true;
  child_ended = true;
}

// Forks the client task of an accepted connection in slot, which the hub keeps (with the
// service's end of a new channel to the task) until the task has been reaped.
// channel is the pair made for it (-1s for none: the task then opens the device itself); spare
// a descriptor held for the task's pidfd.
void spawn_client_task(int32_t slot, int32_t conn_fd, const sockaddr_in &client_addr, const int (&channel)[2],
                       int32_t spare) {
  capture_hub_attach(slot, conn_fd, channel[0]);
  // A line still in the buffer would otherwise be printed by the child as well.
  fflush(stdout);
  sigset_t mask_before;
  exit_signal_hold_for_fork(&mask_before);
  pid_t child = fork();
  if (child == 0) run_client_task(slot, conn_fd, channel[1], client_addr, &mask_before);
  int err = errno;
  exit_signal_release_after_fork(&mask_before);
  if (channel[1] >= 0) close(channel[1]);
  if (child < 0) {
    service_say(STDERR_FILENO, "fork error: %s\n", strerror(err));
    capture_hub_release(slot);
    if (spare >= 0) close(spare);
    return;
  }
  service_say(STDOUT_FILENO, "father cur pid : %d\r\n", getpid());
  CLIENT_MANAGE_CONTENT_T client_task_msg{};
  char g_time[30] = {};
  uint32_t sec_time = 0;
  client_task_msg.pid = child;
  client_task_msg.port = static_cast<uint16_t>(SERVICES_PORT_BASE + slot);
  getnowtime(reinterpret_cast<uint8_t *>(g_time), &sec_time, client_task_msg.run_time);
  if (spare >= 0) close(spare);
  if (register_client_task_in_fifo(client_task_msg, &client_fifo_content) != slot) return;
  capture_hub_link_task(slot, child);
  int32_t pidfd = open_pidfd(child);
  client_pidfds[static_cast<size_t>(slot)] = pidfd;
  client_pidfd_ready[static_cast<size_t>(slot)] = false;
  if (pidfd >= 0) loop_add_source(pidfd, POLLIN, on_task_ended, &client_pidfd_ready[static_cast<size_t>(slot)]);
}

// Reaps the ended client tasks; a freed slot's connection and channel are closed at once, so
// that its client sees the end. A row still live whose pidfd polled readable can no longer be
// reaped by us (it keeps its slot): it is not watched any more, or the wait would report it for
// ever.
void reap_client_tasks() {
  client_task_fifo_manage(&client_fifo_content);
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    const size_t i = static_cast<size_t>(slot);
    bool freed = client_fifo_content.client_manage_content[slot].task_effective_states == 0;
    if ((freed || client_pidfd_ready[i]) && client_pidfds[i] >= 0) {
      loop_remove_source(client_pidfds[i]);
      close(client_pidfds[i]);
      client_pidfds[i] = -1;
    }
    client_pidfd_ready[i] = false;
    if (freed) capture_hub_release(slot);
  }
}

bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The connection waits in the queue: the listener is not watched for ACCEPT_PAUSE_MS.
void pause_accepting(int err) {
  const int64_t now = monotonic_ms();
  accept_paused_until_ms = now + ACCEPT_PAUSE_MS;
  if (!accept_failure_said || now - accept_failure_said_ms >= ACCEPT_FAILURE_LINE_MS) {
    service_say(STDERR_FILENO, "cannot accept a client: %s; new clients wait until the service has room\n",
                strerror(err));
    accept_failure_said = true;
    accept_failure_said_ms = now;
  }
  loop_watch(watched_listener, 0);
}

// One connection from the listener's queue, forked into its client task while a slot is free.
// What the task needs beside its connection (its channel, a descriptor for its pidfd) is had
// before the accept: short of descriptors, the client waits in the queue instead of getting a
// task that cannot be served.
void on_listener_ready(int32_t listen_fd, uint32_t, void *) {
  int channel[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
    if (is_shortage(errno)) return pause_accepting(errno);
    channel[0] = channel[1] = -1;
  }
  const int32_t spare = fcntl(listen_fd, F_DUPFD_CLOEXEC, 0);
  const int spare_err = errno;
  sockaddr_in client_addr{};
  socklen_t client_addr_len = sizeof client_addr;
  int32_t l_s32ClientrFd = spare < 0 ? -1 : accept(listen_fd, reinterpret_cast<sockaddr *>(&client_addr), &client_addr_len);
  const int err = spare < 0 ? spare_err : errno;
  int32_t client_task_free_index = get_client_task_fifo_free_index(&client_fifo_content);
  if (l_s32ClientrFd >= 0 && client_task_free_index >= 0 && !capture_hub_has_connection(client_task_free_index))
    return spawn_client_task(client_task_free_index, l_s32ClientrFd, client_addr, channel, spare);
  for (int fd : {channel[0], channel[1], spare, l_s32ClientrFd})
    if (fd >= 0) close(fd);
  if (l_s32ClientrFd < 0 && is_shortage(err)) pause_accepting(err);
}

// Only while a slot is free (and no failed accept pauses it) is the listening socket watched;
// otherwise connections wait in its backlog. The time left of a pause, or -1.
int watch_listener(int32_t listen_fd) {
  if (listen_fd != watched_listener) {
    loop_remove_source(watched_listener);
    watched_listener = loop_add_source(listen_fd, 0, on_listener_ready, nullptr) == 0 ? listen_fd : -1;
  }
  const bool free_slot = get_client_task_fifo_free_index(&client_fifo_content) >= 0;
  const int64_t paused_for = accept_paused_until_ms - monotonic_ms();
  loop_watch(watched_listener, free_slot && paused_for <= 0 ? POLLIN : 0);
  return free_slot && paused_for > 0 ? static_cast<int>(paused_for) : -1;
}

// The log's descriptors are watched for POLLOUT only while lines wait for them; what they take
// is written at the end of each pass.
void on_log_writable(int32_t, uint32_t, void *) {}
// The client tasks' lines wait in the intake until the pass's audio work is done.
bool intake_ready = false;
void on_intake_readable(int32_t, uint32_t, void *) { intake_ready = true; }
void watch_log() {
  static bool registered = false;
  if (!registered) {
    loop_add_source(STDOUT_FILENO, 0, on_log_writable, nullptr);
    loop_add_source(STDERR_FILENO, 0, on_log_writable, nullptr);
    if (service_log_intake_fd() >= 0) loop_add_source(service_log_intake_fd(), POLLIN, on_intake_readable, nullptr);
    registered = true;
  }
  std::array<pollfd, 2> waiting{};
  int count = service_log_poll_fds(waiting.data());
  for (int32_t fd : {STDOUT_FILENO, STDERR_FILENO}) {
    uint32_t events = 0;
    for (int i = 0; i < count; ++i)
      if (waiting[static_cast<size_t>(i)].fd == fd) events = static_cast<uint16_t>(waiting[static_cast<size_t>(i)].events);
    loop_watch(fd, events);
  }
}

// The status line systemd shows, told again whenever the count of clients or the device's state
// has changed since it was last told.
void tell_status_when_changed() {
  static int32_t told_clients = -1;
  static bool told_open = false;
  int32_t clients = 0;
  for (const CLIENT_MANAGE_CONTENT_T &row : client_fifo_content.client_manage_content)
    if (row.task_effective_states != 0) ++clients;
  const bool open = capture_hub_device_open();
  if (clients == told_clients && open == told_open) return;
  told_clients = clients;
  told_open = open;
  service_notify_status(clients, open);
}

void ask_for_realtime_priority() {
  sched_param realtime{};
  realtime.sched_priority = LOOP_REALTIME_PRIORITY;
  // Refused without the privilege: the loop then runs at normal priority, which works as well.
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
}

}  // namespace

int32_t open_tcp_listener(uint16_t port, const char *caller, int32_t line) {
  int32_t l_s32ServerFd = socket(AF_INET, SOCK_STREAM, 0);
  if (l_s32ServerFd < 0) return setup_failure(-1, "socket error", -1);
  sockaddr_in server_addr{};
  server_addr.sin_family = AF_INET;
  server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  server_addr.sin_port = htons(port);
  int32_t reuse = 1;
  if (setsockopt(l_s32ServerFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    int err = errno;
    service_say(STDOUT_FILENO, "%s %d\tsetsockopt error! Error code: %d，Error message: %s\n", caller, line, err,
                strerror(err));
    close(l_s32ServerFd);
    errno = err;
    return -2;
  }
  if (bind(l_s32ServerFd, reinterpret_cast<sockaddr *>(&server_addr), sizeof server_addr) < 0)
    return setup_failure(-1, "bind error", l_s32ServerFd);
  if (listen(l_s32ServerFd, LISTEN_BACKLOG) < 0) return setup_failure(-1, "listen error", l_s32ServerFd);
  // A blocking listener would hold its loop in accept when a connection is gone before it.
  int flags = fcntl(l_s32ServerFd, F_GETFL, 0);
  if (flags < 0 || fcntl(l_s32ServerFd, F_SETFL, flags | O_NONBLOCK) < 0)
    return setup_failure(-1, "fcntl error", l_s32ServerFd);
  return l_s32ServerFd;
}

int32_t init_client_fifo_manage(CLIENT_FIFO_CONTENT_T *client_fifo) {
  if (client_fifo == nullptr) return -1;
  std::memset(client_fifo, 0, sizeof *client_fifo);
  return 1;
}

int32_t get_client_task_fifo_free_index(CLIENT_FIFO_CONTENT_T *client_fifo_content) {
  if (client_fifo_content == nullptr) return -1;
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot)
    if (client_fifo_content->client_manage_content[slot].task_effective_states == 0) return slot;
  return -1;
}

int32_t register_client_task_in_fifo(CLIENT_MANAGE_CONTENT_T client_task_param,
                                     CLIENT_FIFO_CONTENT_T *client_fifo_content) {
  if (client_fifo_content == nullptr) return -1;
  service_say_text(STDOUT_FILENO, "aaaaaaaaaaa\r\n");
  int32_t slot = get_client_task_fifo_free_index(client_fifo_content);
  if (slot < 0) return -1;
  service_say(STDOUT_FILENO, "[MID_SOCKET_TASK]register client task in fifo %d table\r\n", slot);

  CLIENT_MANAGE_CONTENT_T &row = client_fifo_content->client_manage_content[slot];
  row.pid = client_task_param.pid;
  row.task_effective_states = 1;
  row.port = client_task_param.port;
  row.exit_states = 0;
  row.exit_code = 0;
  size_t text_len = strnlen(client_task_param.run_time, sizeof row.run_time - 1);
  std::memcpy(row.run_time, client_task_param.run_time, text_len);
  row.run_time[text_len] = '\0';

  service_say_text(STDOUT_FILENO, "[MID_SOCKET_TASK]----------register client task----------\r\n");
  service_say(STDOUT_FILENO, "[MID_SOCKET_TASK]----------cur task pid : %d----------\r\n", row.pid);
  service_say(STDOUT_FILENO, "[MID_SOCKET_TASK]----------cur task port : %d---------\r\n", row.port);
  effective_port_table[slot] = client_task_param.port;
  return slot;
}

int32_t client_task_fifo_manage(CLIENT_FIFO_CONTENT_T *client_fifo_content) {
  if (client_fifo_content == nullptr) return -1;
  int status = 0;
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    CLIENT_MANAGE_CONTENT_T &row = client_fifo_content->client_manage_content[slot];
    if (row.task_effective_states == 0) continue;
    if (waitpid(row.pid, &status, WNOHANG) != row.pid) continue;
    if (WIFEXITED(status)) {
      service_say(STDOUT_FILENO, "[MID_SOCKET_TASK]%d pid task exit exit code : %d\r\n", row.pid, WEXITSTATUS(status));
      row.exit_states = 1;
      row.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // A crashed client task is gone for good; keeping its slot would shrink the table.
      service_say(STDOUT_FILENO, "[MID_SOCKET_TASK]%d pid task exit by signal : %d\r\n", row.pid, WTERMSIG(status));
    } else {
      continue;
    }
    row.task_effective_states = 0;
    effective_port_table[slot] = 0;
  }
  return 1;
}

int32_t get_effective_posr_table(uint16_t *table) {
  if (table == nullptr) return -1;
  std::memcpy(table, effective_port_table.data(), sizeof(uint16_t) * effective_port_table.size());
  return 1;
}

int32_t getnowtime(uint8_t *p_cur_time, uint32_t *time_sec, char *loacl_time) {
  (void)p_cur_time;
  (void)time_sec;
  if (loacl_time == nullptr) return -1;
  time_t now = time(nullptr);
  char text[26] = {};
  ctime_r(&now, text);
  service_say(STDOUT_FILENO, "Current time: %s", text);
  std::memcpy(loacl_time, text, strnlen(text, sizeof text - 1) + 1);
  return 1;
}

int32_t mid_socket_register(int fifo_ctrl_fd, int32_t fifo_data_fd, SOCKET_CONETNT_T socket_manage,
                            char *ip_adr, uint16_t port, client_task_entry_t p_socket_manage) {
  (void)ip_adr;
  service_say(STDOUT_FILENO, "[MID_TASK_SOCKET]register %s manage\r\n",
         socket_manage == SERVICES_SOCKET_MANAGE ? "SERVICES_SOCKET_MANAGE" : "CLIENT_SOCKET_MANAGE");
  if (socket_manage == SERVICES_SOCKET_MANAGE) {
    ctrl_fifo_fd = fifo_ctrl_fd;
    data_fifo_fd = fifo_data_fd;
    bind_port = port;
    socket_task = p_socket_manage;
    pthread_t listener;
    pthread_create(&listener, nullptr, task_socket_manage, nullptr);
  }
  return 1;
}

int32_t attach_client_connection(int32_t slot, int32_t conn_fd, int32_t channel_fd) {
  return capture_hub_attach(slot, conn_fd, channel_fd);
}

void release_client_connection(int32_t slot) { capture_hub_release(slot); }

void connection_loop_pass(int32_t listen_fd, int32_t wait_cap_ms) {
  const int listener_paused_ms = watch_listener(listen_fd);
  watch_log();
  bool unwatched_child = false;
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot)
    if (client_pidfds[static_cast<size_t>(slot)] < 0 && client_fifo_content.client_manage_content[slot].task_effective_states != 0)
      unwatched_child = true;

  int timeout = capture_hub_timeout_ms();
  auto at_most = [&timeout](int ms) {
    if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = ms;
  };
  if (unwatched_child) at_most(REAP_FALLBACK_MS);
  at_most(listener_paused_ms);
  at_most(service_log_timeout_ms());
  at_most(wait_cap_ms);
  child_ended = unwatched_child;
  loop_wait(timeout);
  if (child_ended) reap_client_tasks();
  capture_hub_settle();
  tell_status_when_changed();
  // The client tasks' lines after the audio's work.
  if (intake_ready) {
    intake_ready = false;
    service_log_read_intake();
  }
  service_log_flush();
}

void *task_socket_manage(void *arg) {
  (void)arg;
  init_client_fifo_manage(&client_fifo_content);
  int32_t l_s32ServerFd = open_tcp_listener(bind_port, "task_socket_manage", 251);
  if (l_s32ServerFd < 0) {
    // A service that cannot listen serves nobody: it ends with 1, so that its supervisor sees
    // the failure (and restarts it) instead of a service that runs and accepts nothing.
    service_say(STDERR_FILENO, "cannot listen on TCP port %u: %s\n", static_cast<unsigned>(bind_port), strerror(errno));
    exit_process(1);
  }
  // Before the first fork: every client task keeps a sending end of the log's intake, and the
  // copy's writer runs from here on.
  service_log_open_intake();
  capture_hub_start();
  service_pid = getpid();
  ask_for_realtime_priority();
  service_say_text(STDOUT_FILENO, "cccccccccc\r\n");
  // Port 30000 listens: systemd may start what waits for the service.
  service_notify_ready();
  for (;;) connection_loop_pass(l_s32ServerFd, -1);
}
