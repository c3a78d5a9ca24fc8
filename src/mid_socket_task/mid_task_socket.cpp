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
#include "exit_signal.h"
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
// the device.
constexpr int LOOP_MAX_POLLED = 1 + 3 + 2 * CLIENT_TASK_SLOTS + HUB_MAX_PCM_FDS;

client_task_entry_t socket_task = nullptr;
int32_t ctrl_fifo_fd = -1;
int32_t data_fifo_fd = -1;
uint16_t bind_port = 0;

// The one slot table, used by the loop's thread only.
CLIENT_TASK_SLOTS_T client_task_slots = [] {
  CLIENT_TASK_SLOTS_T table{};
  for (CLIENT_TASK_LINK_T &link : table.links) link = {-1, -1, -1, STREAM_NO_CLIENT, false, {nullptr, 0, 0}};
  return table;
}();
CLIENT_FIFO_CONTENT_T &client_fifo_content = client_task_slots.rows;
CLIENT_TASK_LINK_T *const client_links = client_task_slots.links;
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

// Forks the client task of an accepted connection in slot, which the hub keeps (with the
// service's end of a new channel to the task) until the task has been reaped.
void spawn_client_task(int32_t slot, int32_t conn_fd, const sockaddr_in &client_addr) {
  int channel[2] = {-1, -1};
  // Without a channel the task opens the device itself.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) channel[0] = channel[1] = -1;
  CLIENT_TASK_LINK_T &link = client_links[slot];
  capture_hub_link_attach(link, conn_fd, channel[0]);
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
    capture_hub_link_release(link);
    return;
  }
  service_say(STDOUT_FILENO, "father cur pid : %d\r\n", getpid());
  CLIENT_MANAGE_CONTENT_T client_task_msg{};
  char g_time[30] = {};
  uint32_t sec_time = 0;
  client_task_msg.pid = child;
  client_task_msg.port = static_cast<uint16_t>(SERVICES_PORT_BASE + slot);
  getnowtime(reinterpret_cast<uint8_t *>(g_time), &sec_time, client_task_msg.run_time);
  if (register_client_task_in_fifo(client_task_msg, &client_fifo_content) == slot) link.pidfd = open_pidfd(child);
  capture_hub_link_task(slot, child);
}

// Reaps the ended client tasks; a freed slot's connection and channel are closed at once, so
// that its client sees the end. A row still live whose pidfd polled readable can no longer be
// reaped by us (it keeps its slot): it is not watched any more, or poll would report it for ever.
void reap_client_tasks(const pollfd *polled, int count) {
  client_task_fifo_manage(&client_fifo_content);
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    CLIENT_TASK_LINK_T &link = client_links[slot];
    bool freed = client_fifo_content.client_manage_content[slot].task_effective_states == 0;
    bool ended = false;
    for (int i = 0; i < count && link.pidfd >= 0; ++i)
      if (polled[i].fd == link.pidfd && (polled[i].revents & POLLIN)) ended = true;
    if ((freed || ended) && link.pidfd >= 0) {
      close(link.pidfd);
      link.pidfd = -1;
    }
    if (freed && link.conn_fd >= 0) capture_hub_link_release(link);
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
  if (slot < 0 || slot >= CLIENT_TASK_SLOTS || client_links[slot].conn_fd >= 0) return -1;
  capture_hub_link_attach(client_links[slot], conn_fd, channel_fd);
  return 0;
}

void release_client_connection(int32_t slot) {
  if (slot < 0 || slot >= CLIENT_TASK_SLOTS || client_links[slot].conn_fd < 0) return;
  capture_hub_link_release(client_links[slot]);
}

void connection_loop_pass(int32_t listen_fd, int32_t wait_cap_ms) {
  std::array<pollfd, LOOP_MAX_POLLED> polled;
  std::array<int32_t, LOOP_MAX_POLLED> channel_slot;
  int count = 0;
  const bool watch_listener = listen_fd >= 0 && get_client_task_fifo_free_index(&client_fifo_content) >= 0;
  // Only while a slot is free is the listening socket watched; otherwise connections wait in
  // its backlog until a client task ends.
  if (watch_listener) polled[count++] = {listen_fd, POLLIN, 0};
  const int pidfds_start = count;
  bool unwatched_child = false;
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    if (client_links[slot].pidfd >= 0)
      polled[count++] = {client_links[slot].pidfd, POLLIN, 0};
    else if (client_fifo_content.client_manage_content[slot].task_effective_states != 0)
      unwatched_child = true;
  }
  const int channels_start = count;
  // A channel says something only until its task has asked for the stream; a task's end after
  // that is seen on its pidfd. Ten channels less to poll in every period.
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    if (client_links[slot].channel_fd < 0 || client_links[slot].stream_state != STREAM_NOT_ASKED) continue;
    channel_slot[count] = slot;
    polled[count++] = {client_links[slot].channel_fd, POLLIN, 0};
  }
  const int device_start = count;
  count += capture_hub_poll_fds(polled.data() + count);
  const int log_start = count;
  count += service_log_poll_fds(polled.data() + count);
  const int intake_at = count;
  const int intake_fd = service_log_intake_fd();
  if (intake_fd >= 0) polled[count++] = {intake_fd, POLLIN, 0};

  int timeout = capture_hub_timeout_ms();
  auto at_most = [&timeout](int ms) {
    if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = ms;
  };
  if (unwatched_child) at_most(REAP_FALLBACK_MS);
  at_most(service_log_timeout_ms());
  at_most(wait_cap_ms);
  int ready = poll(polled.data(), static_cast<nfds_t>(count), timeout);
  if (ready < 0) ready = 0;  // EINTR: round again

  if (ready > 0) {
    for (int i = channels_start; i < device_start; ++i) {
      CLIENT_TASK_LINK_T &link = client_links[channel_slot[i]];
      if (polled[i].revents != 0 && link.channel_fd == polled[i].fd) capture_hub_read_channel(link);
    }
    capture_hub_device_ready(client_links, polled.data() + device_start, log_start - device_start);
  }
  bool child_ended = unwatched_child;
  for (int i = pidfds_start; i < channels_start; ++i) child_ended = child_ended || (polled[i].revents & POLLIN);
  if (watch_listener && (polled[0].revents & POLLIN)) {
    sockaddr_in client_addr{};
    socklen_t client_addr_len = sizeof client_addr;
    int32_t l_s32ClientrFd = accept(listen_fd, reinterpret_cast<sockaddr *>(&client_addr), &client_addr_len);
    int32_t client_task_free_index = get_client_task_fifo_free_index(&client_fifo_content);
    if (l_s32ClientrFd >= 0 && client_task_free_index >= 0 && client_links[client_task_free_index].conn_fd < 0)
      spawn_client_task(client_task_free_index, l_s32ClientrFd, client_addr);
    else if (l_s32ClientrFd >= 0)
      close(l_s32ClientrFd);
  }
  if (child_ended) reap_client_tasks(polled.data() + pidfds_start, channels_start - pidfds_start);
  capture_hub_settle(client_links);
  tell_status_when_changed();
  // The client tasks' lines after the audio's work.
  if (intake_fd >= 0 && polled[intake_at].revents != 0) service_log_read_intake();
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
