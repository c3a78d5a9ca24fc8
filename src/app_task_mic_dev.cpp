#include "app_task_mic_dev.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "com_test.h"
#include "process_exit.h"
#include "mid_task_socket.h"
#include "monotonic_time.h"
#include "pro_cmd_manage.h"
#include "record.h"

char *temp = nullptr;

namespace {

constexpr const char *CTRL_FIFO_PATH = "./my_ctrl_fifo";
constexpr mode_t CTRL_FIFO_MODE = 0704;
constexpr time_t WATCHDOG_DELAY_S = 10;

int32_t socket_read_fifo = -1;
int32_t socket_write_fifo = -1;
int32_t data_read_fifo = -1;
int32_t boardcast_effective_states = 0;
char ip_address[16];

// SIGINT is turned into one byte on this pipe; a normal thread, the waiter, prints and exits,
// since neither stdio nor exit() may run inside a handler. Every process (the service and each
// client task) has a pipe and a waiter of its own, or a SIGINT to a client task could end the
// service instead.
std::atomic<int32_t> exit_signal_read_fd{-1};
std::atomic<int32_t> exit_signal_write_fd{-1};
// The forking thread's signal mask from before the fork, restored after it in both processes.
thread_local sigset_t mask_before_fork;

void sig_proccess(int signo) {
  (void)signo;
  int saved_errno = errno;
  char byte = 1;
  // Non-blocking: a handler never waits, and one byte already waiting is enough.
  ssize_t ignored = write(exit_signal_write_fd.load(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

// Set once the log itself is a pipe without a reader: the report would raise SIGPIPE again, and
// each report the next one, for ever.
volatile sig_atomic_t log_pipe_broken = 0;

void sig_pipe(int sign) {
  (void)sign;
  static constexpr char line[] = "Catch a SIGPIPE signal\n";
  int saved_errno = errno;
  if (log_pipe_broken == 0 && write(STDOUT_FILENO, line, sizeof line - 1) < 0 && errno == EPIPE) log_pipe_broken = 1;
  errno = saved_errno;
}

void *exit_signal_waiter(void *args) {
  (void)args;
  char byte;
  ssize_t n;
  while ((n = read(exit_signal_read_fd.load(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && claim_process_exit()) {
    hold_library_call_guard();
    puts("Catch a exit signal");
    exit(0);
  }
  for (;;) pause();  // another thread is ending the process already (or the pipe failed)
}

// A fresh pipe (its write end non-blocking) and a detached waiter thread reading it.
bool start_exit_signal_waiter() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    perror("exit signal pipe");
    return false;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  exit_signal_read_fd.store(fds[0]);
  exit_signal_write_fd.store(fds[1]);
  pthread_t waiter;
  int err = pthread_create(&waiter, nullptr, exit_signal_waiter, nullptr);
  if (err != 0) {
    errno = err;
    perror("exit signal waiter");
    return false;
  }
  pthread_detach(waiter);
  return true;
}

void start_exit_signal_waiter_after_fork();

// SIGINT stays blocked in the forking thread from before the fork until the child has a pipe
// and a waiter of its own: a SIGINT that reached the child earlier would write to the pipe it
// still shares with the parent and end the parent instead.
void block_exit_signal_for_fork() {
  sigset_t exit_signal;
  sigemptyset(&exit_signal);
  sigaddset(&exit_signal, SIGINT);
  pthread_sigmask(SIG_BLOCK, &exit_signal, &mask_before_fork);
}

void restore_mask_after_fork_in_parent() { pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr); }

// In the child, inside fork: only what needs no thread. SIGINT stays blocked, and the pipe the
// child shares with the parent is closed, until the child starts its own waiter once fork() has
// returned (run_child_after_fork, which the listener calls first in every client task): a thread
// started from a fork handler runs while the fork is still being finished, and was seen to hang
// there under AddressSanitizer.
void forget_exit_signal_waiter_in_child() {
  // The child holds only the forking thread: no other thread of it is ending it, and none holds
  // the library call guard (its copy may be locked).
  process_exit_claimed.store(0);
  library_call_guard_used.store(0);
  close(exit_signal_read_fd.exchange(-1));
  close(exit_signal_write_fd.exchange(-1));
  child_after_fork.store(start_exit_signal_waiter_after_fork);
}

void sleep_seconds(time_t seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A child's own pipe and waiter; a SIGINT that arrived meanwhile is delivered now, to them.
void start_exit_signal_waiter_after_fork() {
  child_after_fork.store(nullptr);
  // A client task without a working SIGINT would outlive every stop of the service.
  if (!start_exit_signal_waiter()) exit_process(1);
  pthread_sigmask(SIG_SETMASK, &mask_before_fork, nullptr);
}

}  // namespace

int32_t handle_command_line(int argc, char **argv) {
  static constexpr char usage[] = "usage: app_task_mic_dev [--help | --version]\n";
  if (argc <= 1) return -1;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    printf("%s"
           "Streams the microphone array's capture device \"plughw:2,0\" (12 channels, S16_LE,\n"
           "16000 Hz) to every client of TCP port 30000, up to ten at a time, and takes their\n"
           "command frames. It keeps \"my_ctrl_fifo\" and its audio files in the working\n"
           "directory, logs to standard output and ends with status 0 on SIGINT.\n"
           "  --help     this text\n"
           "  --version  the version\n",
           usage);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    printf("app_task_mic_dev %s\n", MIC_VERSION);
    return 0;
  }
  fputs(usage, stderr);
  return 2;
}

void idle_for_ever() {
  for (;;) pause();
}

int32_t install_signal_handlers() {
  if (!start_exit_signal_waiter()) return -1;
  pthread_atfork(block_exit_signal_for_fork, restore_mask_after_fork_in_parent, forget_exit_signal_waiter_in_child);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = sig_proccess;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = sig_pipe;
  sigaction(SIGPIPE, &action, nullptr);
  return 0;
}

// 1 when an IPv4 interface whose name contains "ens33" or "lo" exists, else -1.
int32_t check_network_interface() {
  ifaddrs *interfaces = nullptr;
  if (getifaddrs(&interfaces) == -1) {
    perror("getifaddrs() error");
    return -1;
  }
  for (ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const sockaddr *broadcast = entry->ifa_ifu.ifu_broadaddr;
    if (broadcast != nullptr && broadcast->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(broadcast)->sin_addr, ip_address, sizeof ip_address);
    else
      std::strcpy(ip_address, "0.0.0.0");
    if (std::strstr(entry->ifa_name, "ens33") != nullptr || std::strstr(entry->ifa_name, "lo") != nullptr) {
      boardcast_effective_states = 1;
      puts("[TASK_BOARDCAST_TRANSMIT]get effective boardcast ip address\r");
      printf("%s: %s\n", entry->ifa_name, ip_address);
    }
  }
  freeifaddrs(interfaces);
  if (boardcast_effective_states != 1) fputs("no IPv4 interface named like ens33 or lo\n", stderr);
  return boardcast_effective_states == 1 ? 1 : -1;
}

// Creates the control FIFO when missing and opens its read end, then its write end (a
// non-blocking open for writing fails while nobody holds the FIFO open for reading). Neither
// open follows a symbolic link, and the mode is set on the opened FIFO itself: a link planted
// at the path must not make the service open, or change the mode of, a file elsewhere.
void open_control_fifo() {
  if (mkfifo(CTRL_FIFO_PATH, CTRL_FIFO_MODE) < 0 && errno != EEXIST) {
    int err = errno;
    printf("can not creat fifoserver %d %d:\n", -1, err);
    exit_process(1);
  }
  puts("preparing for reading bytes...");
  socket_read_fifo = open(CTRL_FIFO_PATH, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (socket_read_fifo == -1) {
    perror("error in openning fifo server");
    exit_process(1);
  }
  fchmod(socket_read_fifo, CTRL_FIFO_MODE);  // mkfifo's mode is cut by the umask
  socket_write_fifo = open(CTRL_FIFO_PATH, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  if (socket_write_fifo == -1) {
    perror("error in openning fifo server");
    exit_process(1);
  }
}

void register_connection_manager() {
  mid_socket_register(socket_write_fifo, data_read_fifo, SERVICES_SOCKET_MANAGE, nullptr, LISTENER_PORT,
                      process_conn_server);
}

void *time_count(void *args) {
  (void)args;
  for (;;) {
    int32_t recorder_state = init_success.load();
    if (recorder_state != 0) {
      init_success.wait(recorder_state);
      continue;
    }
    if (if_awake.load() == 0) {
      if_awake.wait(0);
      continue;
    }
    // Counted from the first moment both hold; a wake-up raised meanwhile does not extend it.
    sleep_seconds(WATCHDOG_DELAY_S);
    stop_pending_recording();
  }
}

void stop_pending_recording() {
  std::lock_guard<std::mutex> lock(wakeup_flag_lock);
  record_finish.store(1);
  if_awake.store(0);
  if_awake.notify_all();
}

const char *time_name_at(time_t when) {
  char str_a[80] = {};
  char str_b[80] = {};
  char str_c[80] = ".pcm";
  tm local{};
  localtime_r(&when, &local);
  strftime(str_a, sizeof str_a, "%Y-%m-%d", &local);
  strftime(str_b, sizeof str_b, " %H:%M:%S", &local);
  constexpr size_t block_size = 50;
  temp = static_cast<char *>(malloc(block_size));
  if (temp == nullptr) {
    puts("\nout of memory! ");
    exit_process(1);
  }
  snprintf(temp, block_size, "%s%s%s", str_a, str_b, str_c);
  return temp;
}

const char *time_name() { return time_name_at(time(nullptr)); }

char *join(const char *b, const char *s2) {
  size_t b_len = std::strlen(b);
  size_t s2_len = std::strlen(s2);
  char *joined = static_cast<char *>(malloc(b_len + s2_len + 1));
  if (joined == nullptr) exit_process(1);
  std::memcpy(joined, b, b_len);
  std::memcpy(joined + b_len, s2, s2_len + 1);
  return joined;
}

void clear_record_finish_while_awake() {
  // Test and store under the watchdog's lock: a pass that saw if_awake set must not write its
  // 0 after the watchdog's stop (record_finish = 1, if_awake = 0) and cancel it.
  std::lock_guard<std::mutex> lock(wakeup_flag_lock);
  if (if_awake.load() != 0) record_finish.store(0);
}

void *serial_wakeup_listener(const char *uartname) {
  const int32_t fd = open_port(uartname);
  if (fd < 0) {
    printf("open %s is failed\n", uartname);
    return nullptr;
  }
  // The array may still talk with the line unconfigured; keep reading either way.
  set_opt(fd, 115200, 8, 'N', 1);
  for (;;) {
    // Paced, not blocking: the flag step below must run about once a millisecond even on a
    // silent line, and VMIN 0 makes the read return at once.
    usleep(1000);
    uint8_t byte = 0;
    if (read(fd, &byte, 1) > 0) deal_with(byte);
    clear_record_finish_while_awake();
  }
}

void *com_wakeup(void *args) {
  (void)args;
  return serial_wakeup_listener(WAKEUP_SERIAL_DEVICE);
}

// ---- client task: what each forked child runs for one client connection ----

int32_t create_services_task(uint16_t port) { return open_tcp_listener(port, "create_services_task", 113); }

int32_t socketreceive(int32_t socket_fd) {
  // poll instead of select: a descriptor of 1024 or more would overflow an fd_set.
  if (socket_fd < 0) return -1;
  pollfd polled{socket_fd, POLLIN, 0};
  if (poll(&polled, 1, 0) < 0 || (polled.revents & POLLNVAL)) return -1;
  return (polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

namespace {

constexpr size_t RECEIVE_BLOCK_BYTES = 1024;
static_assert(RECEIVE_BLOCK_BYTES <= CMD_FRAME_READ_MAX, "one read must fit the frame reader");
constexpr const char *LIVE_COPY_NAME = "./test.pcm";
constexpr int64_t LOG_CAP_WINDOW_MS = 1000;

// The read-size line of a client or companion that has gone (or whose read failed).
void log_read_end(ssize_t n) {
  int err = errno;
  printf("[CLIENT_TASK_%d]read size = %d, error %d \n", getpid(), static_cast<int>(n), err);
}

// Relay state: the one companion connection of this process and the block last read from it.
int32_t client_socket_fd = -1;
uint8_t pro_send_buffer[RECEIVE_BLOCK_BYTES];

// Intake state of this client task: the bytes of a frame that a read left incomplete, and the
// cap on its log lines.
CMD_FRAME_READER_T frame_reader;
INTAKE_LOG_CAP_T intake_log_cap;

// The count line of a second that left blocks out, once that second is over.
void log_blocks_not_logged(int64_t now_ms) {
  uint32_t not_logged = intake_log_cap_roll(&intake_log_cap, now_ms);
  if (not_logged > 0) printf("[CLIENT_TASK_%d]%u blocks not logged\n", getpid(), not_logged);
}

// Blocks until the client connection is readable, hung up or in error: a connected, silent
// client then costs no CPU. While a count line is due it wakes when its second is over.
void wait_for_client_input(int32_t socket_fd) {
  pollfd polled{socket_fd, POLLIN, 0};
  while (poll(&polled, 1, intake_log_cap_timeout_ms(&intake_log_cap, monotonic_ms())) < 0 && errno == EINTR) {
  }
}

void log_received_block(const uint8_t *bytes, ssize_t n) {
  // The dump goes out as one line, so no other thread's output can land inside it.
  static constexpr char tag[] = "[CLIENT_TASK_%d]recv data: ";
  char dump[sizeof tag + 16 + 3 * RECEIVE_BLOCK_BYTES + 2];
  int used = snprintf(dump, sizeof dump, tag, getpid());
  for (ssize_t i = 0; i < n; ++i) used += snprintf(dump + used, sizeof dump - used, "%02x ", bytes[i]);
  snprintf(dump + used, sizeof dump - used, "\r");
  puts(dump);
}

}  // namespace

uint32_t intake_log_cap_roll(INTAKE_LOG_CAP_T *cap, int64_t now_ms) {
  if (cap->window_end_ms == 0 || now_ms < cap->window_end_ms) return 0;
  uint32_t not_logged = cap->not_logged;
  *cap = INTAKE_LOG_CAP_T{};
  return not_logged;
}

bool intake_log_cap_allow(INTAKE_LOG_CAP_T *cap, int64_t now_ms, INTAKE_LOG_LINE_T line) {
  if (cap->window_end_ms == 0) cap->window_end_ms = now_ms + LOG_CAP_WINDOW_MS;
  uint32_t &printed = line == INTAKE_DUMP_LINE ? cap->dump_lines : cap->parser_lines;
  if (printed < INTAKE_LOG_LINES_PER_SECOND) {
    ++printed;
    return true;
  }
  ++cap->not_logged;
  return false;
}

int intake_log_cap_timeout_ms(const INTAKE_LOG_CAP_T *cap, int64_t now_ms) {
  if (cap->not_logged == 0) return -1;
  return now_ms >= cap->window_end_ms ? 0 : static_cast<int>(cap->window_end_ms - now_ms);
}

int32_t excute_socket_task_pro_data(uint16_t port, int32_t ctrl_fifo_fd, int32_t data_fifo_fd, int32_t socket_fd) {
  (void)port;
  (void)ctrl_fifo_fd;
  (void)data_fifo_fd;
  // One time for the whole step: the second it rolled to is the one its lines count in.
  int64_t now_ms = monotonic_ms();
  log_blocks_not_logged(now_ms);
  int32_t ready = socketreceive(socket_fd);
  if (ready == 0) return 1;
  if (ready < 0) {
    close(socket_fd);
    exit_process(1);
  }
  uint8_t receive_block[RECEIVE_BLOCK_BYTES];
  ssize_t n = read(socket_fd, receive_block, sizeof receive_block);
  if (n <= 0) {
    log_read_end(n);
    close(socket_fd);
    exit_process(1);
  }
  if (intake_log_cap_allow(&intake_log_cap, now_ms, INTAKE_DUMP_LINE)) log_received_block(receive_block, n);
  cmd_frame_reader_push(&frame_reader, receive_block, static_cast<uint32_t>(n));
  const uint8_t *block = nullptr;
  uint32_t block_len = 0;
  for (int32_t kind; (kind = cmd_frame_reader_next(&frame_reader, &block, &block_len)) != CMD_BLOCK_NONE;) {
    if (intake_log_cap_allow(&intake_log_cap, now_ms, INTAKE_PARSER_LINE))
      unpack_cmd_msg(block, block_len);
    else if (kind == CMD_BLOCK_FRAME)
      unpack_cmd_msg_unlogged(block, block_len);  // a rejected block has no effect but its line
  }
  return 1;
}

void *thread_pcm_excute(void *arg) {
  int32_t socket_fd = *static_cast<int32_t *>(arg);
  pthread_detach(pthread_self());
  puts("cccccccccccc\r");
  alsa_mic_data_services(socket_fd, LIVE_COPY_NAME);
  return nullptr;
}

int32_t process_conn_server(int16_t port, int32_t ctrl_fifo_fd, int32_t data_fifo_fd, int32_t s32SocketFd) {
  // Before the capture thread exists, so its writes never block on a slow client either.
  int flags = fcntl(s32SocketFd, F_GETFL, 0);
  fcntl(s32SocketFd, F_SETFL, flags | O_NONBLOCK);
  // Each period leaves at once instead of waiting for the peer's acknowledgement of the last.
  int nodelay = 1;
  setsockopt(s32SocketFd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

  printf("[CLIENT_SOCKET_TASK]cur client create services port : %d\r\n", port);
  int32_t services_socket_fd = create_services_task(static_cast<uint16_t>(port));
  if (services_socket_fd < 0) {
    puts("[CLIENT_SOCKET_TASK]client task create services error\r");
    // Only a companion task is served there: a port held by another program (any local user
    // can take one) must not cost the client its audio.
    printf("[CLIENT_SOCKET_TASK]services port %d unavailable, streaming without a companion\r\n", port);
  }

  // The descriptor outlives the thread's start: this function never returns once it runs.
  static int32_t capture_socket_fd;
  capture_socket_fd = s32SocketFd;
  pthread_t capture;
  if (pthread_create(&capture, nullptr, thread_pcm_excute, &capture_socket_fd) != 0) return -1;

  for (;;) {
    wait_for_client_input(s32SocketFd);
    excute_socket_task_pro_data(static_cast<uint16_t>(port), ctrl_fifo_fd, data_fifo_fd, s32SocketFd);
  }
}

int32_t excute_rkmedia_task_pro_data(uint16_t port, int32_t socket_fd, int32_t socket_services_fd) {
  (void)port;
  // -1 marks "no companion": a companion on descriptor 0 is a companion too.
  if (client_socket_fd < 0) {
    sockaddr_in companion{};
    socklen_t companion_len = sizeof companion;
    client_socket_fd = accept(socket_services_fd, reinterpret_cast<sockaddr *>(&companion), &companion_len);
    if (client_socket_fd >= 0) {
      printf("cur connect client IP : %s\r\n", inet_ntoa(companion.sin_addr));
      printf("cur connect client PORT : %d\r\n", ntohs(companion.sin_port));
    }
    return 1;
  }
  int32_t ready = socketreceive(client_socket_fd);
  if (ready == 0) return 1;
  if (ready < 0) {
    puts("[CLIENT_SOCKET_TASK]cur rkmedia task disconnect\r");
    close(client_socket_fd);
    client_socket_fd = -1;
    return 1;
  }
  ssize_t n = read(client_socket_fd, pro_send_buffer, sizeof pro_send_buffer);
  if (n > 0) {
    // The first byte of every block is dropped: a reply frame's command byte before its head.
    ssize_t ignored = write(socket_fd, pro_send_buffer + 1, static_cast<size_t>(n - 1));
    (void)ignored;
    return 1;
  }
  log_read_end(n);
  close(client_socket_fd);
  client_socket_fd = -1;
  return 1;
}

#ifndef APP_TASK_MIC_DEV_WITHOUT_MAIN
int main(int argc, char **argv) {
  // Each log line reaches a pipe or journal as it is written, not when a buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before anything is created or started: a wrong argument leaves no trace.
  if (int32_t status = handle_command_line(argc, argv); status >= 0) return status;
  // From here on a SIGINT ends the service, so the waiter must exist; exit_process keeps the
  // start-up's own ends from meeting the waiter's.
  if (install_signal_handlers() != 0) exit_process(1);
  if (check_network_interface() != 1) exit_process(-1);
  open_control_fifo();
  // The watchdog and the file name come before the listener: a client task forked while this
  // thread is still inside malloc or another lock would inherit that lock held for good.
  pthread_t watchdog;
  if (pthread_create(&watchdog, nullptr, time_count, nullptr) != 0) exit_process(-1);
  time_name();
  register_connection_manager();
  idle_for_ever();
}
#endif
