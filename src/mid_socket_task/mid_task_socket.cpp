#include "mid_task_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "process_exit.h"
#include "record.h"
#include "service_notify.h"

namespace {

// Room for a burst of connects to every slot at once and a margin: a handshake the queue has no
// room for is dropped, and its client waits for the SYN to be sent again (a second or more).
constexpr int LISTEN_BACKLOG = 16;
static_assert(LISTEN_BACKLOG >= CLIENT_TASK_SLOTS + 2, "a burst to every slot must be queued");
// Without pidfds (kernels before 5.3) the listener looks for ended children this often.
constexpr int REAP_FALLBACK_MS = 100;

client_task_entry_t socket_task = nullptr;
int32_t ctrl_fifo_fd = -1;
int32_t data_fifo_fd = -1;
uint16_t bind_port = 0;

CLIENT_FIFO_CONTENT_T client_fifo_content;
std::array<uint16_t, CLIENT_TASK_SLOTS> effective_port_table{};

// A pidfd for each live row becomes readable when that child ends, so the listener can sleep
// in poll instead of trying waitpid over and over; -1 where there is none.
std::array<int, CLIENT_TASK_SLOTS> child_pidfd = [] {
  std::array<int, CLIENT_TASK_SLOTS> fds{};
  fds.fill(-1);
  return fds;
}();

// The connection and the service's end of the hub channel of each live slot, as handed to the
// capture hub (-1 where there is none): kept here too, so that a freshly forked client task can
// close every one that is not its own without touching the hub.
std::array<int, CLIENT_TASK_SLOTS> slot_connection = [] {
  std::array<int, CLIENT_TASK_SLOTS> fds{};
  fds.fill(-1);
  return fds;
}();
std::array<int, CLIENT_TASK_SLOTS> slot_channel = slot_connection;

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Stops watching rows that the reaping pass freed. A row still live whose child has ended (its
// pidfd readable) can no longer be reaped by us; it keeps its slot, but is not watched any more
// or poll would report it for ever.
void forget_ended_children(const CLIENT_FIFO_CONTENT_T &table, const pollfd *polled, int polled_count) {
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    int fd = child_pidfd[slot];
    if (fd < 0) continue;
    bool freed = table.client_manage_content[slot].task_effective_states == 0;
    bool ended = false;
    for (int i = 0; i < polled_count; ++i)
      if (polled[i].fd == fd && (polled[i].revents & POLLIN)) ended = true;
    if (freed || ended) {
      close(fd);
      child_pidfd[slot] = -1;
    }
  }
}

// Blocks until the listening socket has a connection (when listen_fd >= 0) or a child ends.
// Returns true when a connection is waiting.
bool wait_for_listener_event(int listen_fd, const CLIENT_FIFO_CONTENT_T &table, std::array<pollfd, 1 + CLIENT_TASK_SLOTS> &polled,
                             int &polled_count) {
  polled_count = 0;
  if (listen_fd >= 0) polled[polled_count++] = {listen_fd, POLLIN, 0};
  bool unwatched_child = false;
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    if (child_pidfd[slot] >= 0)
      polled[polled_count++] = {child_pidfd[slot], POLLIN, 0};
    else if (table.client_manage_content[slot].task_effective_states != 0)
      unwatched_child = true;
  }
  int timeout = unwatched_child ? REAP_FALLBACK_MS : -1;
  if (poll(polled.data(), static_cast<nfds_t>(polled_count), timeout) <= 0) return false;
  return listen_fd >= 0 && (polled[0].revents & POLLIN);
}

// In a freshly forked client task: the listening socket (a restarted service could not bind
// port 30000 while an old client task still held it, and connections would queue on a socket
// nobody serves), the pidfds of the sibling client tasks, the other clients' connections (a
// client whose task has ended would not see its connection close while this task held it) and
// the service's ends of the hub channels.
void close_what_a_client_task_never_uses(int listen_fd, int32_t own_slot) {
  close(listen_fd);
  for (int &fd : child_pidfd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    if (slot != own_slot && slot_connection[slot] >= 0) close(slot_connection[slot]);
    if (slot_channel[slot] >= 0) close(slot_channel[slot]);
    slot_connection[slot] = -1;
    slot_channel[slot] = -1;
  }
}

// A slot's client task has been reaped (or never forked): the hub closes its connection.
void release_hub_slot(int32_t slot) {
  if (slot_connection[slot] < 0) return;
  capture_hub_detach(slot);
  slot_connection[slot] = -1;
  slot_channel[slot] = -1;
}

// Hands the accepted connection to the hub for slot, with the service's end of a new channel;
// channel[1] is the client task's end. False (nothing handed over) when the hub does not run.
bool hand_to_hub(int32_t slot, int connection, int channel[2]) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) return false;
  if (capture_hub_attach(slot, connection, channel[0]) != 0) {
    close(channel[0]);
    close(channel[1]);
    return false;
  }
  slot_connection[slot] = connection;
  slot_channel[slot] = channel[0];
  return true;
}

// The failed step's line; errno stays the failed call's, for a caller that tells the reason.
int32_t setup_failure(int32_t result, const char *line) {
  int err = errno;
  puts(line);
  errno = err;
  return result;
}

}  // namespace

int32_t open_tcp_listener(uint16_t port, const char *caller, int32_t line) {
  int32_t l_s32ServerFd = socket(AF_INET, SOCK_STREAM, 0);
  if (l_s32ServerFd < 0) return setup_failure(-1, "socket error");
  sockaddr_in server_addr{};
  server_addr.sin_family = AF_INET;
  server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
  server_addr.sin_port = htons(port);
  int32_t reuse = 1;
  if (setsockopt(l_s32ServerFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    int err = errno;
    printf("%s %d\tsetsockopt error! Error code: %d，Error message: %s\n", caller, line, err, strerror(err));
    errno = err;
    return -2;
  }
  if (bind(l_s32ServerFd, reinterpret_cast<sockaddr *>(&server_addr), sizeof server_addr) < 0)
    return setup_failure(-1, "bind error");
  if (listen(l_s32ServerFd, LISTEN_BACKLOG) < 0) return setup_failure(-1, "listen error");
  int flags = fcntl(l_s32ServerFd, F_GETFL, 0);
  fcntl(l_s32ServerFd, F_SETFL, flags | O_NONBLOCK);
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
  puts("aaaaaaaaaaa\r");
  int32_t slot = get_client_task_fifo_free_index(client_fifo_content);
  if (slot < 0) return -1;
  printf("[MID_SOCKET_TASK]register client task in fifo %d table\r\n", slot);

  CLIENT_MANAGE_CONTENT_T &row = client_fifo_content->client_manage_content[slot];
  row.pid = client_task_param.pid;
  row.task_effective_states = 1;
  row.port = client_task_param.port;
  row.exit_states = 0;
  row.exit_code = 0;
  size_t text_len = strnlen(client_task_param.run_time, sizeof row.run_time - 1);
  std::memcpy(row.run_time, client_task_param.run_time, text_len);
  row.run_time[text_len] = '\0';

  puts("[MID_SOCKET_TASK]----------register client task----------\r");
  printf("[MID_SOCKET_TASK]----------cur task pid : %d----------\r\n", row.pid);
  printf("[MID_SOCKET_TASK]----------cur task port : %d---------\r\n", row.port);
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
      printf("[MID_SOCKET_TASK]%d pid task exit exit code : %d\r\n", row.pid, WEXITSTATUS(status));
      row.exit_states = 1;
      row.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // A crashed client task is gone for good; keeping its slot would shrink the table.
      printf("[MID_SOCKET_TASK]%d pid task exit by signal : %d\r\n", row.pid, WTERMSIG(status));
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
  printf("Current time: %s", text);
  std::memcpy(loacl_time, text, strnlen(text, sizeof text - 1) + 1);
  return 1;
}

int32_t mid_socket_register(int fifo_ctrl_fd, int32_t fifo_data_fd, SOCKET_CONETNT_T socket_manage,
                            char *ip_adr, uint16_t port, client_task_entry_t p_socket_manage) {
  (void)ip_adr;
  printf("[MID_TASK_SOCKET]register %s manage\r\n",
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

void *task_socket_manage(void *arg) {
  (void)arg;
  init_client_fifo_manage(&client_fifo_content);
  int32_t l_s32ServerFd = open_tcp_listener(bind_port, "task_socket_manage", 251);
  if (l_s32ServerFd < 0) {
    // A service that cannot listen serves nobody: it ends with 1, so that its supervisor sees
    // the failure (and restarts it) instead of a service that runs and accepts nothing.
    fprintf(stderr, "cannot listen on TCP port %u: %s\n", static_cast<unsigned>(bind_port), strerror(errno));
    exit_process(1);
  }

  CLIENT_MANAGE_CONTENT_T client_task_msg{};
  char g_time[30] = {};
  uint32_t sec_time = 0;
  int32_t client_task_free_index = -1;
  // Started here, before the first fork: every client task's stream comes from it.
  capture_hub_start();
  const pid_t service_pid = getpid();
  puts("cccccccccc\r");
  service_notify_ready();
  service_notify_status(0, false);

  std::array<pollfd, 1 + CLIENT_TASK_SLOTS> polled{};
  int polled_count = 0;
  for (;;) {
    client_task_free_index = get_client_task_fifo_free_index(&client_fifo_content);
    int32_t l_s32ClientrFd = -1;
    sockaddr_in client_addr{};
    socklen_t client_addr_len = sizeof client_addr;
    // Only while a slot is free is the listening socket watched; otherwise connections wait in
    // its backlog until a child ends.
    int listen_fd = client_task_free_index >= 0 ? l_s32ServerFd : -1;
    if (wait_for_listener_event(listen_fd, client_fifo_content, polled, polled_count))
      l_s32ClientrFd = accept(l_s32ServerFd, reinterpret_cast<sockaddr *>(&client_addr), &client_addr_len);
    if (l_s32ClientrFd < 0) {
      std::array<bool, CLIENT_TASK_SLOTS> was_live{};
      for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot)
        was_live[slot] = client_fifo_content.client_manage_content[slot].task_effective_states != 0;
      client_task_fifo_manage(&client_fifo_content);
      for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot)
        if (was_live[slot] && client_fifo_content.client_manage_content[slot].task_effective_states == 0)
          release_hub_slot(slot);
      forget_ended_children(client_fifo_content, polled.data(), polled_count);
      continue;
    }

    int channel[2] = {-1, -1};
    const bool through_hub = hand_to_hub(client_task_free_index, l_s32ClientrFd, channel);
    // A line still in the buffer would otherwise be printed by the child as well.
    fflush(stdout);
    // The capture hub and the copy's writer are kept out of every library call while the fork
    // copies the process: a client task must not inherit a lock (libasound's, the allocator's)
    // that a thread of the service held at that moment. The child has only this thread, which
    // releases its copy of the guard.
    library_call_guard.lock();
    pid_t child = fork();
    library_call_guard.unlock();
    if (child < 0) {
      perror("fork error");
      if (through_hub) {
        release_hub_slot(client_task_free_index);
        close(channel[1]);
      } else {
        close(l_s32ClientrFd);
      }
      continue;
    }
    if (child == 0) {
      run_child_after_fork();
      // A client task never outlives the service, however the service ends; one forked just
      // before the service died has missed the signal and sees another parent.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      capture_hub_enter_client_task(through_hub ? channel[1] : -1);
      if (getppid() != service_pid) exit_process(1);
      close_what_a_client_task_never_uses(l_s32ServerFd, client_task_free_index);
      printf("child cur pid : %d\r\n", getpid());
      printf("child cur pid end : %d\r\n", getpid());
      printf("cur connect client IP : %s\r\n", inet_ntoa(client_addr.sin_addr));
      printf("cur connect client PORT : %d\r\n", ntohs(client_addr.sin_port));
      if (socket_task != nullptr)
        socket_task(static_cast<int16_t>(SERVICES_PORT_BASE + client_task_free_index), ctrl_fifo_fd,
                    data_fifo_fd, l_s32ClientrFd);
      exit_process(1);
    }

    printf("father cur pid : %d\r\n", getpid());
    client_task_msg.pid = child;
    client_task_msg.port = static_cast<uint16_t>(SERVICES_PORT_BASE + client_task_free_index);
    getnowtime(reinterpret_cast<uint8_t *>(g_time), &sec_time, client_task_msg.run_time);
    int32_t slot = register_client_task_in_fifo(client_task_msg, &client_fifo_content);
    if (slot >= 0) child_pidfd[slot] = open_pidfd(child);
    // The hub keeps the connection until this client task has been reaped.
    if (through_hub)
      close(channel[1]);
    else
      close(l_s32ClientrFd);
  }
}
