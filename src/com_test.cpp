// The wake-up link: the serial wake-up frame parser and the serial port helpers.
#include "com_test.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <cjson/cJSON.h>

#include "record.h"
#include "service_log.h"

std::atomic<int32_t> if_awake{0};
std::atomic<int32_t> angle_int{0};
std::mutex wakeup_flag_lock;

std::array<uint8_t, RECEIVE_DATA_SIZE> Receive_Data{};

namespace {

// Reads content.info (a JSON text in a string) -> ivw.angle; false when the record has none.
bool take_wakeup_angle(const char *text) {
  cJSON *outer = cJSON_Parse(text);
  const cJSON *info =
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItem(outer, "content"), "info");
  cJSON *inner = cJSON_IsString(info) ? cJSON_Parse(info->valuestring) : nullptr;
  const cJSON *angle = cJSON_GetObjectItem(cJSON_GetObjectItem(inner, "ivw"), "angle");
  // A non-number would give valueint 0, which is indistinguishable from a real angle of 0.
  const bool usable = cJSON_IsNumber(angle);
  if (usable) angle_int.store(angle->valueint);
  cJSON_Delete(outer);
  cJSON_Delete(inner);
  return usable;
}

// A complete type-4 frame of frame_len bytes in Receive_Data.
void handle_wakeup_frame(int32_t frame_len) {
  if (check_sum(frame_len - 1) != Receive_Data[frame_len - 1]) {
    service_say_text(STDOUT_FILENO, "check failed !\n");
    return;
  }
  {
    // Taken so that a watchdog stop is never interleaved with the two stores of a wake-up.
    std::lock_guard<std::mutex> guard(wakeup_flag_lock);
    if_awake.store(1);
    if_awake.notify_all();
    record_finish.store(1);
  }
  // One byte more than the largest payload, so the text always ends in a zero byte.
  std::array<char, RECEIVE_DATA_SIZE> text{};
  std::memcpy(text.data(), Receive_Data.data() + WAKEUP_HEADER_SIZE,
              frame_len - WAKEUP_FRAME_OVERHEAD);
  if (!take_wakeup_angle(text.data())) service_say(STDOUT_FILENO, "[COM_WAKEUP]wake-up record without angle\r\n");
}

}  // namespace

int32_t deal_with(uint8_t buffer) {
  static int32_t count = 0;
  static int32_t frame_len = 0;
  // Held like the other header fields, though nothing acts on it.
  [[maybe_unused]] static int32_t msg_id = 0;
  auto reset = [] {
    count = 0;
    frame_len = 0;
    msg_id = 0;
    Receive_Data.fill(0);
    return 0;
  };

  // count stays below RECEIVE_DATA_SIZE: a frame is handled, or dropped as oversized, first.
  Receive_Data[count] = buffer;
  if (Receive_Data[0] != WAKEUP_SYNC_1 || (count == 1 && Receive_Data[1] != WAKEUP_SYNC_2))
    return reset();
  ++count;
  if (count == WAKEUP_HEADER_SIZE) {
    msg_id = data_trans(Receive_Data[6], Receive_Data[5]);
    // The length is unsigned on the wire; data_trans hands it back as a signed 16-bit value.
    const int32_t payload_len = static_cast<uint16_t>(data_trans(Receive_Data[4], Receive_Data[3]));
    if (payload_len > WAKEUP_MAX_PAYLOAD) return reset();
    frame_len = payload_len + WAKEUP_FRAME_OVERHEAD;
  }
  if (count != frame_len) return 0;
  if (Receive_Data[2] == WAKEUP_TYPE_RECORD) handle_wakeup_frame(frame_len);
  return reset();
}

uint8_t check_sum(int32_t count_num) {
  const int32_t n = std::min(count_num, RECEIVE_DATA_SIZE);
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += Receive_Data[i];
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

int16_t data_trans(uint8_t data_high, uint8_t data_low) {
  return static_cast<int16_t>(static_cast<uint16_t>(data_high << 8 | data_low));
}

int32_t open_port(const char *uartname) {
  const int32_t fd = open(uartname, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    service_say(STDERR_FILENO, "Can't Open Serial Port: %s\n", strerror(errno));
    return -1;
  }
  // Non-blocking only for the open itself, which would otherwise wait for carrier.
  if (fcntl(fd, F_SETFL, 0) < 0) service_say_text(STDOUT_FILENO, "fcntl failed!\n");
  if (isatty(STDIN_FILENO) == 0) service_say_text(STDOUT_FILENO, "standard input is not a terminal device\n");
  return fd;
}

int32_t set_opt(int32_t fd, int32_t nSpeed, int32_t nBits, uint8_t nEvent, int32_t nStop) {
  termios oldtio{};
  if (tcgetattr(fd, &oldtio) != 0) {
    service_say(STDERR_FILENO, "SetupSerial 1: %s\n", strerror(errno));
    return -1;
  }
  termios newtio{};
  newtio.c_cflag |= CLOCAL | CREAD;
  newtio.c_cflag &= ~CSIZE;
  switch (nBits) {
    case 7: newtio.c_cflag |= CS7; break;
    case 8: newtio.c_cflag |= CS8; break;
    default: break;
  }
  switch (nEvent) {
    case 'O':
      newtio.c_cflag |= PARENB | PARODD;
      newtio.c_iflag |= INPCK | ISTRIP;
      break;
    case 'E':
      newtio.c_iflag |= INPCK | ISTRIP;
      newtio.c_cflag |= PARENB;
      newtio.c_cflag &= ~PARODD;
      break;
    case 'N': newtio.c_cflag &= ~PARENB; break;
    default: break;
  }
  speed_t speed = B9600;
  switch (nSpeed) {
    case 2400: speed = B2400; break;
    case 4800: speed = B4800; break;
    case 9600: speed = B9600; break;
    case 115200: speed = B115200; break;
    case 460800: speed = B460800; break;
    case 921600:
      service_say_text(STDOUT_FILENO, "B921600\n");
      speed = B921600;
      break;
    default: break;
  }
  cfsetispeed(&newtio, speed);
  cfsetospeed(&newtio, speed);
  if (nStop == 1)
    newtio.c_cflag &= ~CSTOPB;
  else if (nStop == 2)
    newtio.c_cflag |= CSTOPB;
  newtio.c_cc[VTIME] = 0;
  newtio.c_cc[VMIN] = 0;
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &newtio) != 0) {
    service_say(STDERR_FILENO, "com set error: %s\n", strerror(errno));
    return -1;
  }
  return 0;
}
