// The client task: what each forked child runs for one client connection (its services socket,
// the capture thread, the intake of what the client sends with its log cap, the relay step).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app_task_mic_dev.h"
#include "mid_task_socket.h"
#include "monotonic_time.h"
#include "pro_cmd_manage.h"
#include "process_exit.h"
#include "record.h"
#include "service_log.h"
#include "stream_format.h"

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
constexpr int64_t LOG_CAP_WINDOW_MS = 1000;
constexpr long PERIOD_NS = 1000000000L / STREAM_RATE * STREAM_PERIOD_FRAMES;

void pause_for_a_period() {
  timespec pause{0, PERIOD_NS};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// The read-size line of a client or companion that has gone (or whose read failed).
void log_read_end(ssize_t n) {
  int err = errno;
  service_say(STDOUT_FILENO, "[CLIENT_TASK_%d]read size = %d, error %d \n", getpid(), static_cast<int>(n), err);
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
  if (not_logged > 0) service_say(STDOUT_FILENO, "[CLIENT_TASK_%d]%u blocks not logged\n", getpid(), not_logged);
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
  snprintf(dump + used, sizeof dump - used, "\r\n");
  service_say_text(STDOUT_FILENO, dump);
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
  const bool dumped = intake_log_cap_allow(&intake_log_cap, now_ms, INTAKE_DUMP_LINE);
  if (dumped) log_received_block(receive_block, n);
  cmd_frame_reader_push(&frame_reader, receive_block, static_cast<uint32_t>(n));
  const uint8_t *block = nullptr;
  uint32_t block_len = 0;
  for (int32_t kind; (kind = cmd_frame_reader_next(&frame_reader, &block, &block_len)) != CMD_BLOCK_NONE;) {
    const bool logged = intake_log_cap_allow(&intake_log_cap, now_ms, INTAKE_PARSER_LINE);
    // A rejected block has no effect but its line: unlogged, it is not parsed at all.
    if (logged || kind == CMD_BLOCK_FRAME) unpack_cmd_msg_logged(block, block_len, logged);
  }
  // A client that sends more than its lines may tell waits a period before its next read: a
  // flood then costs its task a trickle of reads instead of a core, and its sender the rest.
  if (!dumped) pause_for_a_period();
  return 1;
}

void *thread_pcm_excute(void *arg) {
  int32_t socket_fd = *static_cast<int32_t *>(arg);
  pthread_detach(pthread_self());
  service_say_text(STDOUT_FILENO, "cccccccccccc\r\n");
  // The name only switches the copy on; it always goes to LIVE_COPY_FILE.
  alsa_mic_data_services(socket_fd, LIVE_COPY_FILE);
  return nullptr;
}

int32_t process_conn_server(int16_t port, int32_t ctrl_fifo_fd, int32_t data_fifo_fd, int32_t s32SocketFd) {
  // Before the capture thread exists, so its writes never block on a slow client either.
  int flags = fcntl(s32SocketFd, F_GETFL, 0);
  fcntl(s32SocketFd, F_SETFL, flags | O_NONBLOCK);
  // Each period leaves at once instead of waiting for the peer's acknowledgement of the last.
  int nodelay = 1;
  setsockopt(s32SocketFd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  // A peer that vanished without a word (cable pulled, no FIN) frees its slot: what it leaves
  // unacknowledged ends the connection after CONNECTION_USER_TIMEOUT_MS, and keepalive probes
  // find it when nothing is in flight.
  int on = 1;
  setsockopt(s32SocketFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  unsigned int user_timeout = CONNECTION_USER_TIMEOUT_MS;
  setsockopt(s32SocketFd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  int keep_idle = CONNECTION_USER_TIMEOUT_MS / 2000, keep_interval = CONNECTION_USER_TIMEOUT_MS / 4000, keep_count = 2;
  setsockopt(s32SocketFd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle);
  setsockopt(s32SocketFd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_interval, sizeof keep_interval);
  setsockopt(s32SocketFd, IPPROTO_TCP, TCP_KEEPCNT, &keep_count, sizeof keep_count);

  service_say(STDOUT_FILENO, "[CLIENT_SOCKET_TASK]cur client create services port : %d\r\n", port);
  int32_t services_socket_fd = create_services_task(static_cast<uint16_t>(port));
  if (services_socket_fd < 0) {
    service_say_text(STDOUT_FILENO, "[CLIENT_SOCKET_TASK]client task create services error\r\n");
    // Only a companion task is served there: a port held by another program (any local user
    // can take one) must not cost the client its audio.
    service_say(STDOUT_FILENO, "[CLIENT_SOCKET_TASK]services port %d unavailable, streaming without a companion\r\n",
                port);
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
      char address[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &companion.sin_addr, address, sizeof address);
      service_say(STDOUT_FILENO, "cur connect client IP : %s\r\n", address);
      service_say(STDOUT_FILENO, "cur connect client PORT : %d\r\n", ntohs(companion.sin_port));
    }
    return 1;
  }
  int32_t ready = socketreceive(client_socket_fd);
  if (ready == 0) return 1;
  if (ready < 0) {
    service_say_text(STDOUT_FILENO, "[CLIENT_SOCKET_TASK]cur rkmedia task disconnect\r\n");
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

