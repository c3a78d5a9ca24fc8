#include "app_task_mic_dev.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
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
#include "mid_task_socket.h"
#include "record.h"

char *temp = nullptr;

namespace {

constexpr const char *CTRL_FIFO_PATH = "./my_ctrl_fifo";
constexpr mode_t CTRL_FIFO_MODE = 0704;
constexpr uint16_t LISTENER_PORT = 30000;
constexpr time_t WATCHDOG_DELAY_S = 10;

int32_t socket_read_fifo = -1;
int32_t socket_write_fifo = -1;
int32_t data_read_fifo = -1;
int32_t boardcast_effective_states = 0;
char ip_address[16];

// SIGINT is turned into one byte on this pipe; a normal thread prints and exits, since neither
// stdio nor exit() may run inside a handler. Every process (the service and each client task)
// has a pipe of its own, or a SIGINT to a client task could end the service instead.
std::atomic<int32_t> exit_signal_read_fd{-1};
std::atomic<int32_t> exit_signal_write_fd{-1};

void sig_proccess(int signo) {
  (void)signo;
  int saved_errno = errno;
  char byte = 1;
  ssize_t ignored = write(exit_signal_write_fd.load(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

void sig_pipe(int sign) {
  (void)sign;
  static constexpr char line[] = "Catch a SIGPIPE signal\n";
  int saved_errno = errno;
  ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
  (void)ignored;
  errno = saved_errno;
}

void *exit_signal_thread(void *args) {
  (void)args;
  wait_for_exit_signal();
}

bool open_exit_signal_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  exit_signal_read_fd.store(fds[0]);
  exit_signal_write_fd.store(fds[1]);
  return true;
}

// A forked child holds only the forking thread: give it its own pipe and its own waiter.
void renew_exit_signal_waiter_in_child() {
  close(exit_signal_read_fd.load());
  close(exit_signal_write_fd.load());
  if (!open_exit_signal_pipe()) return;
  pthread_t waiter;
  if (pthread_create(&waiter, nullptr, exit_signal_thread, nullptr) == 0) pthread_detach(waiter);
}

void sleep_seconds(time_t seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void wait_for_exit_signal() {
  char byte;
  while (read(exit_signal_read_fd.load(), &byte, 1) != 1) {
  }
  puts("Catch a exit signal");
  exit(0);
}

void install_signal_handlers() {
  open_exit_signal_pipe();
  pthread_atfork(nullptr, nullptr, renew_exit_signal_waiter_in_child);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = sig_proccess;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = sig_pipe;
  sigaction(SIGPIPE, &action, nullptr);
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
  return boardcast_effective_states == 1 ? 1 : -1;
}

// Creates the control FIFO when missing and opens its read end, then its write end (a
// non-blocking open for writing fails while nobody holds the FIFO open for reading).
void open_control_fifo() {
  if (mkfifo(CTRL_FIFO_PATH, CTRL_FIFO_MODE) < 0 && errno != EEXIST) {
    int err = errno;
    printf("can not creat fifoserver %d %d:\n", -1, err);
    exit(1);
  }
  puts("preparing for reading bytes...");
  chmod(CTRL_FIFO_PATH, CTRL_FIFO_MODE);  // mkfifo's mode is cut by the umask
  socket_read_fifo = open(CTRL_FIFO_PATH, O_RDONLY | O_NONBLOCK);
  if (socket_read_fifo == -1) {
    perror("error in openning fifo server");
    exit(1);
  }
  socket_write_fifo = open(CTRL_FIFO_PATH, O_WRONLY | O_NONBLOCK);
  if (socket_write_fifo == -1) {
    perror("error in openning fifo server");
    exit(1);
  }
}

void register_connection_manager() {
  // No client task entry yet: each accepted client's child ends at once with status 1.
  mid_socket_register(socket_write_fifo, data_read_fifo, SERVICES_SOCKET_MANAGE, nullptr, LISTENER_PORT, nullptr);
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
    exit(1);
  }
  snprintf(temp, block_size, "%s%s%s", str_a, str_b, str_c);
  return temp;
}

const char *time_name() { return time_name_at(time(nullptr)); }

char *join(const char *b, const char *s2) {
  size_t b_len = std::strlen(b);
  size_t s2_len = std::strlen(s2);
  char *joined = static_cast<char *>(malloc(b_len + s2_len + 1));
  if (joined == nullptr) exit(1);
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

#ifndef APP_TASK_MIC_DEV_WITHOUT_MAIN
int main() {
  // Each log line reaches a pipe or journal as it is written, not when a buffer fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  install_signal_handlers();
  if (check_network_interface() != 1) return -1;
  open_control_fifo();
  register_connection_manager();
  pthread_t watchdog;
  if (pthread_create(&watchdog, nullptr, time_count, nullptr) != 0) return -1;
  time_name();
  wait_for_exit_signal();
}
#endif
