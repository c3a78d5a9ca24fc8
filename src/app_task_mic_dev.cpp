// The service's run and start-up in its fixed order, and the string utilities.
#include "app_task_mic_dev.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mid_task_socket.h"
#include "private_file.h"
#include "process_exit.h"
#include "service_log.h"
#include "stream_format.h"

char *temp = nullptr;

namespace {

constexpr const char *CTRL_FIFO_PATH = "./my_ctrl_fifo";
constexpr mode_t CTRL_FIFO_MODE = 0704;

int32_t socket_read_fifo = -1;
int32_t socket_write_fifo = -1;
int32_t data_read_fifo = -1;
int32_t boardcast_effective_states = 0;
char ip_address[16];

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

// 1 when an IPv4 interface whose name contains "ens33" or "lo" exists, else -1.
int32_t check_network_interface() {
  ifaddrs *interfaces = nullptr;
  if (getifaddrs(&interfaces) == -1) {
    service_say(STDERR_FILENO, "getifaddrs() error: %s\n", strerror(errno));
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
      service_say_text(STDOUT_FILENO, "[TASK_BOARDCAST_TRANSMIT]get effective boardcast ip address\r\n");
      service_say(STDOUT_FILENO, "%s: %s\n", entry->ifa_name, ip_address);
    }
  }
  freeifaddrs(interfaces);
  if (boardcast_effective_states != 1) service_say_text(STDERR_FILENO, "no IPv4 interface named like ens33 or lo\n");
  return boardcast_effective_states == 1 ? 1 : -1;
}

// Creates the control FIFO when missing and opens its read end, then its write end (a
// non-blocking open for writing fails while nobody holds the FIFO open for reading). Neither
// open follows a symbolic link, and the mode is set on the opened FIFO itself: a link planted
// at the path must not make the service open, or change the mode of, a file elsewhere.
void open_control_fifo() {
  if (working_directory_open_to_others())
    service_say_text(STDERR_FILENO,
                     "warning: other users may write the working directory: run the service in a directory of its "
                     "own\n");
  if (mkfifo(CTRL_FIFO_PATH, CTRL_FIFO_MODE) < 0 && errno != EEXIST) {
    int err = errno;
    service_say(STDOUT_FILENO, "can not creat fifoserver %d %d:\n", -1, err);
    exit_process(1);
  }
  service_say_text(STDOUT_FILENO, "preparing for reading bytes...\n");
  socket_read_fifo = open(CTRL_FIFO_PATH, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (socket_read_fifo == -1) {
    service_say(STDERR_FILENO, "error in openning fifo server: %s\n", strerror(errno));
    exit_process(1);
  }
  // What was there already must be the service's own FIFO before its mode is changed: a hard
  // link planted at the path would otherwise have its target's mode changed.
  struct stat opened {};
  const char *refused = fstat(socket_read_fifo, &opened) != 0 ? strerror(errno) : opened_file_refusal(opened, S_IFIFO);
  if (refused != nullptr) {
    service_say(STDERR_FILENO, "error in openning fifo server: %s\n", refused);
    exit_process(1);
  }
  fchmod(socket_read_fifo, CTRL_FIFO_MODE);  // mkfifo's mode is cut by the umask
  socket_write_fifo = open(CTRL_FIFO_PATH, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  if (socket_write_fifo == -1) {
    service_say(STDERR_FILENO, "error in openning fifo server: %s\n", strerror(errno));
    exit_process(1);
  }
}

void register_connection_manager() {
  mid_socket_register(socket_write_fifo, data_read_fifo, SERVICES_SOCKET_MANAGE, nullptr, LISTENER_PORT,
                      process_conn_server);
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
    service_say_text(STDOUT_FILENO, "\nout of memory! \n");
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

int32_t app_task_mic_dev_main(int argc, char **argv) {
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
