// The command protocol: frame parser, protocol state, frame reader, reply frames, control pipe.
#include "pro_cmd_manage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process_exit.h"
#include "service_log.h"

namespace {

constexpr uint8_t FRAME_HEAD = 0x7E;
constexpr uint8_t FRAME_TAIL = 0xEE;
// Head, length byte, command, sub-command and data length before the data; the tail after it.
constexpr uint32_t CMD_FRAME_DATA_OFFSET = 6;
constexpr uint32_t CMD_FRAME_TAIL_LEN = 2;

constexpr uint8_t REPLY_KIND_OK = 4;
constexpr uint8_t REPLY_KIND_ERROR = 5;
constexpr uint8_t REPLY_STATUS_OK = 1;
constexpr uint8_t REPLY_STATUS_ERROR = 2;
constexpr int32_t SHORT_REPLY_LEN = 14;
// Command, head, body length, reply kind, reply status, data length, reserved, tail.
constexpr int32_t LONG_REPLY_OVERHEAD = 13;

// Log line of each selectable model, indexed by the model value; null for those that cannot be
// selected. The gesture line is printed without a line end, so the next output runs on.
struct ModelLine {
  const char *text;
  bool with_puts;
};
constexpr std::array<ModelLine, AI_MODEL_MAX> model_lines = {{
    {nullptr, false},
    {"[PRO_MSG_MANAGE]cur ai model is face\r", true},
    {"[PRO_MSG_MANAGE]cur ai model is card\r", true},
    {"[PRO_MSG_MANAGE]cur ai model is code\r", true},
    {nullptr, false},
    {"[PRO_MSG_MANAGE]cur ai model is face rec\r", true},
    {"[PRO_MSG_MANAGE]cur ai model is classify\r", true},
    {"[PRO_MSG_MANAGE]cur ai model is pose", false},
    {"[PRO_MSG_MANAGE]cur ai model is car\r", true},
    {"[PRO_MSG_MANAGE]cur ai model is toy\r", true},
}};

// Protocol state of this process; a client task starts from these values when it is forked.
uint8_t cur_ai_model_config_effective_states = 0;
uint8_t cur_ai_model = AI_MODEL_MAX;
uint8_t data_request_states = 0;
uint8_t download_data_path_effective_states = 0;
char download_data_path[DOWNLOAD_PATH_SIZE] = {};
uint8_t version_request_states = 0;

// The parser's lines go through the service's log (puts' line end added); `logged` is the
// caller's word for this block (a client task's cap for the second), passed down, not kept.
void parser_puts(bool logged, const char *line) {
  if (!logged) return;
  char text[256];
  snprintf(text, sizeof text, "%s\n", line);
  service_say_text(STDOUT_FILENO, text);
}

__attribute__((format(printf, 2, 3))) void parser_printf(bool logged, const char *format, ...) {
  if (!logged) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) service_say_text(STDOUT_FILENO, text);
}

int32_t handle_config(const uint8_t *cmd, bool logged) {
  uint8_t model = cmd[1];
  if (model >= model_lines.size() || model_lines[model].text == nullptr || cmd[3] != model)
    return 0;
  cur_ai_model = model;
  cur_ai_model_config_effective_states = 1;
  if (model_lines[model].with_puts)
    parser_puts(logged, model_lines[model].text);
  else
    parser_printf(logged, "%s", model_lines[model].text);
  return 1;
}

// The bytes as one line of text: those outside 0x20-0x7E as \xNN, so that a client's bytes can
// neither end the log line (CR, LF) nor reach the operator's terminal as a control sequence.
void printable_text(const uint8_t *bytes, size_t n, char *text, size_t size) {
  size_t used = 0;
  for (size_t i = 0; i < n && used + 5 <= size; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] <= 0x7E)
      text[used++] = static_cast<char>(bytes[i]);
    else
      used += static_cast<size_t>(snprintf(text + used, size - used, "\\x%02x", bytes[i]));
  }
  text[used] = '\0';
}

// A path longer than the buffer, or one running into the tail, is refused whole: cutting it
// would silently name another path, and reading on would leave the block.
int32_t handle_download_path(const uint8_t *cmd, uint32_t frame_len, bool logged) {
  uint32_t n = cmd[2];
  if (n > DOWNLOAD_PATH_SIZE - 1) {
    parser_printf(logged, "[PRO_MSG_MANAGE]download path too long : %d\r\n", static_cast<int>(n));
    return 0;
  }
  // 6 + n > L - 2, written so that no subtraction can wrap.
  if (6 + n + 2 > frame_len) {
    parser_printf(logged, "[PRO_MSG_MANAGE]download path beyond frame\r\n");
    return 0;
  }
  const uint8_t *data = cmd + 3;
  const void *zero = memchr(data, 0, n);
  size_t path_len = zero ? static_cast<const uint8_t *>(zero) - data : n;
  memset(download_data_path, 0, sizeof download_data_path);
  memcpy(download_data_path, data, path_len);
  download_data_path_effective_states = 1;
  // The stored path keeps its bytes; only the log shows them escaped.
  char shown[4 * DOWNLOAD_PATH_SIZE + 1];
  printable_text(data, path_len, shown, sizeof shown);
  parser_printf(logged, "[PRO_MSG_MANAGE]get download path : %s\r\n", shown);
  return 1;
}

}  // namespace

int32_t pack_cmd_msg(uint8_t *buf, uint32_t buf_size, uint8_t cmd, uint8_t sub_cmd, const uint8_t *data,
                     uint32_t data_len) {
  if (buf == nullptr || (data == nullptr && data_len > 0)) return -1;
  if (data_len > CMD_FRAME_MAX_DATA) return -2;
  uint32_t frame_len = CMD_FRAME_DATA_OFFSET + data_len + CMD_FRAME_TAIL_LEN;
  if (frame_len < CMD_FRAME_MIN_LEN) frame_len = CMD_FRAME_MIN_LEN;
  if (buf_size < frame_len) return -3;
  buf[0] = FRAME_HEAD;
  buf[1] = FRAME_HEAD;
  buf[2] = static_cast<uint8_t>(frame_len - 3 - CMD_FRAME_TAIL_LEN);
  buf[3] = cmd;
  buf[4] = sub_cmd;
  buf[5] = static_cast<uint8_t>(data_len);
  if (data_len > 0) memcpy(buf + CMD_FRAME_DATA_OFFSET, data, data_len);
  uint32_t filler_at = CMD_FRAME_DATA_OFFSET + data_len;
  memset(buf + filler_at, 0, frame_len - CMD_FRAME_TAIL_LEN - filler_at);
  buf[frame_len - 2] = FRAME_TAIL;
  buf[frame_len - 1] = FRAME_TAIL;
  return static_cast<int32_t>(frame_len);
}

namespace {

int32_t parse_sub_cmd(const uint8_t *buf, uint32_t frame_len, bool logged) {
  if (buf == nullptr) return -1;
  switch (buf[0]) {
    case CMD_CONFIG_MSG:
      return handle_config(buf, logged);
    case CMD_PARAM_MSG:
      if (buf[1] == PARAM_SUB_DOWNLOAD_PATH || buf[1] == PARAM_SUB_DOWNLOAD_PATH_ALT)
        return handle_download_path(buf, frame_len, logged);
      return 0;
    case CMD_REQUEST_MSG:
      if (buf[1] == REQUEST_SUB_DATA) {
        data_request_states = 1;
        parser_puts(logged, "[PRO_MSG_MANAGE]cur receive data request\r");
        return 1;
      }
      if (buf[1] == REQUEST_SUB_VERSION) {
        version_request_states = 1;
        parser_puts(logged, "[PRO_MSG_MANAGE]cur receive version request\r");
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

int32_t parse_frame(const uint8_t *buf, uint32_t len, bool logged) {
  if (buf == nullptr) return -1;
  if (len < CMD_FRAME_MIN_LEN) {
    parser_puts(logged, "[PRO_MSG_MANAGE]cur input cmd msg too short\r");
    return -2;
  }
  if (buf[0] != FRAME_HEAD || buf[1] != FRAME_HEAD || buf[len - 1] != FRAME_TAIL ||
      buf[len - 2] != FRAME_TAIL) {
    parser_puts(logged, "[PRO_MSG_MANAGE]cur input msg head tail error\r");
    return -3;
  }
  switch (buf[3]) {
    case CMD_CONFIG_MSG:
      parser_puts(logged, "[PRO_MSG_MANAGE]cur receive config cmd from pc\r");
      break;
    case CMD_PARAM_MSG:
      parser_puts(logged, "[PRO_MSG_MANAGE]cur receive param cmd from pc\r");
      break;
    case CMD_REQUEST_MSG:
      parser_puts(logged, "[PRO_MSG_MANAGE]cur receive data request from pc\r");
      break;
    default:
      return 0;
  }
  return parse_sub_cmd(buf + 3, len, logged);
}

}  // namespace

int32_t unpack_sub_cmd_handle(const uint8_t *buf, uint32_t len, uint32_t frame_len) {
  (void)len;
  return parse_sub_cmd(buf, frame_len, true);
}

int32_t unpack_cmd_msg_logged(const uint8_t *buf, uint32_t len, bool logged) {
  return parse_frame(buf, len, logged);
}

int32_t unpack_cmd_msg(const uint8_t *buf, uint32_t len) { return parse_frame(buf, len, true); }

int32_t unpack_cmd_msg_unlogged(const uint8_t *buf, uint32_t len) { return parse_frame(buf, len, false); }

namespace {

// Bytes around the length byte's count: head, the length byte itself, tail.
constexpr uint32_t LENGTH_BYTE_OVERHEAD = 5;
// Offset of the data length byte.
constexpr uint32_t CMD_FRAME_DATA_LEN_AT = 5;

// Index of the first byte at or after `from` that may start a frame: 7E followed by 7E, or a 7E
// that ends what is there (its second head byte may come with the next read); `avail` if none.
uint32_t next_possible_head(const uint8_t *bytes, uint32_t from, uint32_t avail) {
  for (uint32_t i = from; i < avail; ++i)
    if (bytes[i] == FRAME_HEAD && (i + 1 == avail || bytes[i + 1] == FRAME_HEAD)) return i;
  return avail;
}

bool tail_ends(const uint8_t *bytes, uint32_t frame_len) {
  return bytes[frame_len - 2] == FRAME_TAIL && bytes[frame_len - 1] == FRAME_TAIL;
}

// Length of the frame that starts at a head, 0 while more bytes may still finish it, or -1 when
// none can.
int32_t frame_length_at_head(const uint8_t *bytes, uint32_t avail) {
  // The length byte is waited for only when it agrees with the data length byte as pack_cmd_msg
  // writes them: a client may leave it at any value, and a frame of its own must not then wait
  // for bytes that never come. A tail inside an agreeing frame's data does not end it.
  if (avail <= CMD_FRAME_DATA_LEN_AT) return 0;
  uint32_t by_length_byte = bytes[2] + LENGTH_BYTE_OVERHEAD;
  uint32_t by_data_len = std::max(CMD_FRAME_DATA_OFFSET + bytes[CMD_FRAME_DATA_LEN_AT] + CMD_FRAME_TAIL_LEN, CMD_FRAME_MIN_LEN);
  if (by_length_byte == by_data_len) {
    if (avail < by_length_byte) return 0;
    if (tail_ends(bytes, by_length_byte)) return static_cast<int32_t>(by_length_byte);
  }
  // Without a usable length byte: the first tail before the next head, within a frame's reach.
  // Stopping at the next head keeps a frame with a broken tail from swallowing the one after it.
  uint32_t next_head = avail;
  for (uint32_t j = 1; j + 1 < avail && next_head == avail; ++j)
    if (bytes[j] == FRAME_HEAD && bytes[j + 1] == FRAME_HEAD) next_head = j;
  uint32_t reach = std::min({avail, CMD_FRAME_MAX_LEN, next_head});
  for (uint32_t k = CMD_FRAME_MIN_LEN; k <= reach; ++k)
    if (tail_ends(bytes, k)) return static_cast<int32_t>(k);
  return next_head < avail || avail >= CMD_FRAME_MAX_LEN ? -1 : 0;
}

}  // namespace

int32_t cmd_frame_reader_init(CMD_FRAME_READER_T *reader) {
  if (reader == nullptr) return -1;
  reader->start = 0;
  reader->len = 0;
  return 1;
}

int32_t cmd_frame_reader_push(CMD_FRAME_READER_T *reader, const uint8_t *bytes, uint32_t len) {
  if (reader == nullptr || (bytes == nullptr && len > 0)) return -1;
  uint32_t waiting = reader->len - reader->start;
  if (len > CMD_FRAME_READ_MAX || len > sizeof reader->bytes - waiting) return -2;
  memmove(reader->bytes, reader->bytes + reader->start, waiting);
  if (len > 0) memcpy(reader->bytes + waiting, bytes, len);
  reader->start = 0;
  reader->len = waiting + len;
  return 1;
}

int32_t cmd_frame_reader_next(CMD_FRAME_READER_T *reader, const uint8_t **block, uint32_t *block_len) {
  if (reader == nullptr || block == nullptr || block_len == nullptr) return CMD_BLOCK_NONE;
  const uint8_t *at = reader->bytes + reader->start;
  uint32_t avail = reader->len - reader->start;
  if (avail == 0) return CMD_BLOCK_NONE;
  uint32_t taken = 0;
  int32_t kind = CMD_BLOCK_REJECTED;
  if (at[0] != FRAME_HEAD || (avail >= 2 && at[1] != FRAME_HEAD)) {
    taken = next_possible_head(at, 1, avail);
  } else {
    int32_t frame_len = frame_length_at_head(at, avail);
    if (frame_len == 0) return CMD_BLOCK_NONE;
    if (frame_len > 0) {
      taken = static_cast<uint32_t>(frame_len);
      kind = CMD_BLOCK_FRAME;
    } else {
      // Cut at a frame's reach: with no tail up to there, the parser cannot take it for a frame.
      taken = next_possible_head(at, 1, avail);
      if (taken > CMD_FRAME_MAX_LEN) taken = CMD_FRAME_MAX_LEN;
    }
  }
  *block = at;
  *block_len = taken;
  reader->start += taken;
  return kind;
}

int32_t get_ai_model(void) { return cur_ai_model; }

int32_t get_ai_model_config_effective_states(void) { return cur_ai_model_config_effective_states; }

int32_t set_ai_config_effective_states(uint8_t states) {
  cur_ai_model_config_effective_states = states;
  return 1;
}

int32_t get_download_data_path_effective_states(void) { return download_data_path_effective_states; }

int32_t set_download_data_path_effective_states(uint8_t states) {
  download_data_path_effective_states = states;
  return 1;
}

int32_t get_download_data_path(char *buf) {
  if (buf == nullptr) return -1;
  size_t path_len = strnlen(download_data_path, sizeof download_data_path - 1);
  memcpy(buf, download_data_path, path_len);
  buf[path_len] = '\0';
  return static_cast<int32_t>(path_len);
}

int32_t get_ai_data_request_states(void) { return data_request_states; }

int32_t set_ai_data_request_states(uint8_t states) {
  data_request_states = states;
  return 1;
}

int32_t get_version_data_request_states(void) { return version_request_states; }

int32_t set_version_data_request_states(uint8_t request_states) {
  version_request_states = request_states;
  return 1;
}

int32_t pack_msg_send_manage(uint8_t *buf, CMD_MSG_CONTENT_T cmd_msg_content, uint8_t error_msg,
                             const uint8_t *result, uint16_t len) {
  if (buf == nullptr) return -1;
  uint8_t kind = error_msg == 0 ? REPLY_KIND_OK : REPLY_KIND_ERROR;
  uint8_t status = error_msg == 0 ? REPLY_STATUS_OK : REPLY_STATUS_ERROR;
  switch (cmd_msg_content) {
    case CMD_CONFIG_MSG:
    case CMD_PARAM_MSG:
      buf[0] = static_cast<uint8_t>(cmd_msg_content);
      buf[1] = FRAME_HEAD;
      buf[2] = FRAME_HEAD;
      buf[3] = 5;
      buf[4] = 0;
      buf[5] = kind;
      buf[6] = status;
      buf[7] = 1;
      buf[8] = 0;
      buf[9] = error_msg;
      // Offsets 10 and 11 are reserved and keep what the caller's buffer held.
      buf[12] = FRAME_TAIL;
      buf[13] = FRAME_TAIL;
      return SHORT_REPLY_LEN;
    case CMD_REQUEST_MSG: {
      if (result == nullptr) return -1;
      buf[0] = CMD_REQUEST_MSG;
      buf[1] = FRAME_HEAD;
      buf[2] = FRAME_HEAD;
      buf[5] = kind;
      buf[6] = status;
      buf[7] = static_cast<uint8_t>(len & 0xFF);
      buf[8] = static_cast<uint8_t>(len >> 8);
      memmove(buf + 9, result, len);
      // The body length field is 16 bits wide; the four largest payloads wrap it.
      uint16_t body_len = static_cast<uint16_t>(len + 4u);
      buf[3] = static_cast<uint8_t>(body_len & 0xFF);
      buf[4] = static_cast<uint8_t>(body_len >> 8);
      buf[11 + len] = FRAME_TAIL;
      buf[12 + len] = FRAME_TAIL;
      return LONG_REPLY_OVERHEAD + len;
    }
    default:
      return 0;
  }
}

int32_t write_transmit_data_to_pipe(int32_t fifo_fd, const uint8_t *write_buf, uint32_t buf_len) {
  if (fifo_fd == -1) exit_process(1);
  ssize_t written = write(fifo_fd, write_buf, buf_len);
  if (written == -1) {
    service_say_text(STDERR_FILENO, "Write error on pipe\n");
    exit_process(1);
  }
  service_say(STDOUT_FILENO, "[FIFO_MSG_MANAGE]write to %d fifo msg : \r\n", fifo_fd);
  // The bytes in pieces of up to 1024, each one write of the log.
  for (uint32_t at = 0; at < buf_len;) {
    char dump[3 * 1024 + 1];
    size_t used = 0;
    for (uint32_t i = 0; i < 1024 && at < buf_len; ++i, ++at)
      used += static_cast<size_t>(snprintf(dump + used, sizeof dump - used, "%02x ", write_buf[at]));
    service_say_text(STDOUT_FILENO, dump);
  }
  service_say_text(STDOUT_FILENO, " \r\n");
  service_say(STDOUT_FILENO, "[FIFO_MSG_MANAGE]Process %d finished\n", static_cast<int>(getpid()));
  return static_cast<int32_t>(written);
}
