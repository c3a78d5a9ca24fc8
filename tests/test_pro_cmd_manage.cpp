// Command protocol module: the frame parser and its state, the accessors, the reply builder and
// the control pipe writer. The protocol state lives once per process and cannot be reset, so
// every case that looks at it runs in a forked child, as a client task does.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pro_cmd_manage.h"
#include "service_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "7e7e 00 03" -> {0x7e, 0x7e, 0x00, 0x03}; spaces are ignored.
Bytes hex(const std::string &text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  // Takes two digits at a time; the bound i + 1 leaves out an odd digit at the end.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Two lower-case digits and a space per byte, with a space after the last one too. The pipe writer
// logs in the same form, so its expected log can be built with this function.
std::string to_hex(const Bytes &bytes) {
  std::string out;
  char item[4];
  for (uint8_t b : bytes) {
    snprintf(item, sizeof item, "%02x ", b);
    out += item;
  }
  return out;
}

// A command frame: head, length byte, command, sub-command, data length n, data, filler up to
// the 11-byte minimum plus `extra` bytes, tail.
Bytes frame(uint8_t cmd, uint8_t sub, uint8_t n, const Bytes &data, size_t extra = 0,
            uint8_t length_byte = 0) {
  // The count n is given apart from the data, so a frame can claim more bytes than it holds. With
  // "abc" and n = 3 the size is 6 + 3 + 2 = 11, which needs no filler. The length byte is 0 by
  // default, a value that pack_cmd_msg would not write, because unpack_cmd_msg has to ignore it.
  Bytes out = {0x7E, 0x7E, length_byte, cmd, sub, n};
  for (uint8_t b : data) out.push_back(b);
  while (out.size() + 2 < 11) out.push_back(0);
  // The extra bytes come after any filler and before the tail, so they lie outside the n bytes of
  // data.
  out.insert(out.end(), extra, 0);
  out.push_back(0xEE);
  out.push_back(0xEE);
  return out;
}

// Copies by iterator, so zero bytes inside the text are kept and no terminator is added.
Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The path length is cut to one byte, so 255 is the longest path that this frame can describe
// truthfully.
Bytes path_frame(uint8_t sub, const std::string &path, size_t extra = 0, uint8_t length_byte = 0) {
  return frame(CMD_PARAM_MSG, sub, static_cast<uint8_t>(path.size()), text_bytes(path), extra,
               length_byte);
}

// The model number travels in the sub-command byte and again as the one data byte. The parser
// selects a model when the two agree, so a test can break the pair by passing a different echo.
Bytes config_frame(uint8_t model, uint8_t echo) { return frame(CMD_CONFIG_MSG, model, 1, {echo}); }

// The three streams are kept apart so that a test can check the log, the errors and the reported
// values on their own. The starting status of -1 does not count as a normal exit, so exited() is
// false until waitpid has filled it in.
struct ChildRun {
  pid_t pid = -1;
  int status = -1;
  std::string out;
  std::string err;
  std::string report;
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs body in a forked child with its stdout and stderr on pipes; body may send the parent
// bytes on report_fd. The child ends with 0 when body returns.
ChildRun run_in_child(const std::function<void(int report_fd)> &body) {
  int out_pipe[2], err_pipe[2], report_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  EXPECT_EQ(pipe(report_pipe), 0);
  // Text still in the stdio buffers would be copied by fork and flushed by the child as well, and
  // would then turn up in run.out.
  fflush(stdout);
  fflush(stderr);
  ChildRun run;
  run.pid = fork();
  if (run.pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // The child drops the read ends and the spare copies of the write ends. The report pipe's
    // write end stays open, since body gets it as its argument.
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(report_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    body(report_pipe[1]);
    // _exit does not flush stdio, so without these two calls the log text still buffered in the
    // child would be lost.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  // The parent has to give up its write ends. While it held them, read would not return 0 after
  // the child's end and the loop below would run into its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(report_pipe[1]);
  // The sinks and the poll entries share an index: 0 is stdout, 1 is stderr, 2 is the report.
  std::string *sinks[3] = {&run.out, &run.err, &run.report};
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {report_pipe[0], POLLIN, 0}};
  int open_count = 3;
  // The pipes are emptied while the child runs, before waitpid. A child with more output than a
  // pipe holds would otherwise block in write while the parent waited for it to end. Thirty
  // seconds with nothing to read ends the loop.
  while (open_count > 0) {
    if (poll(fds, 3, 30000) <= 0) break;
    for (int i = 0; i < 3; i++) {
      // A finished entry has fd -1, which poll skips.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[i]->append(chunk, got);
      } else if (got == 0 || errno != EINTR) {
        // End-of-file and read errors both finish this stream; an interrupted read is the
        // exception and is tried again on the next round.
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  for (auto &p : fds)
    if (p.fd >= 0) close(p.fd);
  // Comes after the remaining read ends are closed, so a child still writing after a timeout gets
  // a broken pipe instead of blocking on a full one.
  waitpid(run.pid, &run.status, 0);
  return run;
}

// Runs fn with stdout on /dev/null.
void quietly(const std::function<void()> &fn) {
  // Flushing before the switch sends earlier text to the real stdout; flushing again after fn
  // sends its text to /dev/null. If either were left out, buffered text would land on the wrong
  // side.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  fn();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null_fd);
}

// The parser on a heap block of exactly the frame's size, so that any read past it trips ASan.
int32_t unpack(const Bytes &block, int32_t (*parse)(const uint8_t *, uint32_t) = unpack_cmd_msg) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(block.size()));
  // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
  // bytes.
  if (block.size() > 0) memcpy(copy, block.data(), block.size());
  int32_t result = parse(copy, static_cast<uint32_t>(block.size()));
  free(copy);
  return result;
}

// The defaults are the values of a process that has parsed nothing: model at AI_MODEL_MAX, the
// flags 0 and the path empty. Expected states start from these and change what a frame should
// change.
struct ProtocolState {
  int32_t result = 0;
  int32_t model = AI_MODEL_MAX;
  int32_t config = 0;
  int32_t data = 0;
  int32_t version = 0;
  int32_t path_flag = 0;
  std::string path;
};

// Lets a failed comparison print the fields by name.
std::ostream &operator<<(std::ostream &os, const ProtocolState &s) {
  return os << "{result " << s.result << ", model " << s.model << ", config " << s.config
            << ", data " << s.data << ", version " << s.version << ", path_flag " << s.path_flag
            << ", path \"" << s.path << "\"}";
}

// The parser's result is compared along with the state, so one EXPECT_EQ covers both.
bool operator==(const ProtocolState &a, const ProtocolState &b) {
  return a.result == b.result && a.model == b.model && a.config == b.config && a.data == b.data &&
         a.version == b.version && a.path_flag == b.path_flag && a.path == b.path;
}

// Child side: sends the result and the state read through the getters.
void send_state(int report_fd, int32_t result) {
  char path[DOWNLOAD_PATH_SIZE];
  // The path is read through the same getter the service code has, so the getter's length and copy
  // are tested with each row.
  int32_t path_len = get_download_data_path(path);
  // The order of these seven numbers is the wire format between child and parent; parse_state
  // reads them back by position, so a change here needs the same change there.
  int32_t fields[7] = {result,
                       get_ai_model(),
                       get_ai_model_config_effective_states(),
                       get_ai_data_request_states(),
                       get_version_data_request_states(),
                       get_download_data_path_effective_states(),
                       path_len};
  std::string message(reinterpret_cast<const char *>(fields), sizeof fields);
  // The path follows without a terminator, its size given by the last field. A negative length
  // adds no bytes and shows up in the parent as a length mismatch.
  if (path_len >= 0) message.append(path, path_len);
  // Exit status 99 marks a failed report, apart from the small codes that the test bodies use for
  // their own checks.
  if (write(report_fd, message.data(), message.size()) != static_cast<ssize_t>(message.size()))
    _exit(99);
}

ProtocolState parse_state(const std::string &report) {
  ProtocolState s;
  int32_t fields[7];
  // Seven 32-bit numbers take 28 bytes. A shorter report comes from a child that ended early, and
  // the default state is returned with a recorded failure.
  if (report.size() < sizeof fields) {
    ADD_FAILURE() << "child reported no state";
    return s;
  }
  memcpy(fields, report.data(), sizeof fields);
  // What lies beyond the first 28 bytes is the path, which may itself contain zero bytes or line
  // ends.
  s = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
       report.substr(sizeof fields)};
  // The getter's length is checked against the bytes that arrived.
  EXPECT_EQ(fields[6], static_cast<int32_t>(s.path.size())) << "get_download_data_path length";
  return s;
}

// ---------------------------------------------------------------------------------------------
// Parser table. Each row runs in a fresh child that first stored the path "old" and cleared its
// flag, so a row shows whether the path was replaced or kept; the model starts at its initial 10.

constexpr const char *kConfigLine = "[PRO_MSG_MANAGE]cur receive config cmd from pc\r\n";
// The expected logs are joined from these lines in the order the parser prints them: the line for
// the command comes first, then one for the sub-command or the refusal.
constexpr const char *kParamLine = "[PRO_MSG_MANAGE]cur receive param cmd from pc\r\n";
constexpr const char *kRequestLine = "[PRO_MSG_MANAGE]cur receive data request from pc\r\n";
constexpr const char *kDataLine = "[PRO_MSG_MANAGE]cur receive data request\r\n";
constexpr const char *kVersionLine = "[PRO_MSG_MANAGE]cur receive version request\r\n";
constexpr const char *kShortLine = "[PRO_MSG_MANAGE]cur input cmd msg too short\r\n";
constexpr const char *kHeadTailLine = "[PRO_MSG_MANAGE]cur input msg head tail error\r\n";
constexpr const char *kBeyondLine = "[PRO_MSG_MANAGE]download path beyond frame\r\n";

// The name becomes part of the test's name, so it has to be unique within its suite and made of
// letters, digits and underscores.
struct ParseRow {
  std::string name;
  Bytes block;
  ProtocolState expect;  // result and state after the block
  std::string log;
};

// Without this operator the test framework would print a row as raw bytes.
std::ostream &operator<<(std::ostream &os, const ParseRow &row) { return os << row.name; }

// The state for a block that changes nothing: the path "old" and the cleared flag left by the
// set-up step, with the parser's result as the one difference.
ProtocolState unchanged(int32_t result) {
  ProtocolState s;
  s.result = result;
  s.path = "old";
  return s;
}

// Selecting a model returns 1 and raises the configuration flag; the stored path is not touched.
ProtocolState model_selected(int32_t model) {
  ProtocolState s = unchanged(1);
  s.model = model;
  s.config = 1;
  return s;
}

// Storing a path raises its flag and leaves the model at its initial value. An empty path counts
// as stored too.
ProtocolState path_stored(const std::string &path) {
  ProtocolState s = unchanged(1);
  s.path_flag = 1;
  s.path = path;
  return s;
}

// The two request kinds have a flag each, so a row can show that one request does not raise the
// other's flag.
ProtocolState flagged(bool data, bool version) {
  ProtocolState s = unchanged(1);
  s.data = data;
  s.version = version;
  return s;
}

// The expected results are 1 for a frame that was carried out, 0 for a well-formed one that does
// nothing, -2 for fewer than 11 bytes and -3 for a wrong head or tail.
std::vector<ParseRow> parse_rows() {
  const std::string path_line = "[PRO_MSG_MANAGE]get download path : ";
  // Some rows fix the order of the checks. Ten zero bytes have a wrong head too but give -2, so
  // size is tested before head and tail. A data length of 200 with no data behind it is logged as
  // too long, not as beyond the frame, so the path limit is tested first.
  std::vector<ParseRow> rows = {
      {"empty_block", {}, unchanged(-2), kShortLine},
      {"ten_bytes_with_head_and_tail", hex("7e7e 00 03 00 00 00 00 eeee"), unchanged(-2),
       kShortLine},
      {"ten_bytes_without_head", hex("00 00 00 00 00 00 00 00 00 00"), unchanged(-2), kShortLine},
      {"eleven_bytes_data_request", hex("7e7e 00 03 00 00 00 00 00 eeee"), flagged(true, false),
       std::string(kRequestLine) + kDataLine},
      {"head_byte0_wrong", hex("7f7e 00 03 00 00 00 00 00 eeee"), unchanged(-3), kHeadTailLine},
      {"head_byte1_wrong", hex("7e7f 00 03 00 00 00 00 00 eeee"), unchanged(-3), kHeadTailLine},
      {"tail_last_byte_wrong", hex("7e7e 00 03 00 00 00 00 00 eeef"), unchanged(-3),
       kHeadTailLine},
      {"tail_second_last_byte_wrong", hex("7e7e 00 03 00 00 00 00 00 efee"), unchanged(-3),
       kHeadTailLine},
      {"head_and_tail_all_wrong", hex("00 00 00 03 00 00 00 00 00 00 00"), unchanged(-3),
       kHeadTailLine},
      {"command_0", frame(0, 0, 0, {}), unchanged(0), ""},
      {"command_4", frame(CMD_MAX_MSG, 0, 0, {}), unchanged(0), ""},
      {"command_255", frame(255, 0, 0, {}), unchanged(0), ""},
      {"request_version", frame(CMD_REQUEST_MSG, 1, 0, {}), flagged(false, true),
       std::string(kRequestLine) + kVersionLine},
      {"request_sub_2", frame(CMD_REQUEST_MSG, 2, 0, {}), unchanged(0), kRequestLine},
      {"request_sub_255", frame(CMD_REQUEST_MSG, 255, 0, {}), unchanged(0), kRequestLine},
      {"request_length_byte_ff", frame(CMD_REQUEST_MSG, 0, 0, {}, 0, 0xFF), flagged(true, false),
       std::string(kRequestLine) + kDataLine},
      {"config_model_0", config_frame(0, 0), unchanged(0), kConfigLine},
      {"config_model_4_not_selectable", config_frame(4, 4), unchanged(0), kConfigLine},
      {"config_model_10", config_frame(10, 10), unchanged(0), kConfigLine},
      {"config_model_255", config_frame(255, 255), unchanged(0), kConfigLine},
      {"config_model_3_echo_2", config_frame(3, 2), unchanged(0), kConfigLine},
      {"config_model_7_echo_8", config_frame(7, 8), unchanged(0), kConfigLine},
      {"config_model_3_length_byte_ignored", frame(CMD_CONFIG_MSG, 3, 0, {3}, 0, 0x42),
       model_selected(3), std::string(kConfigLine) + "[PRO_MSG_MANAGE]cur ai model is code\r\n"},
      {"param_sub_5", path_frame(5, "abc"), path_stored("abc"),
       std::string(kParamLine) + path_line + "abc\r\n"},
      {"param_sub_6", path_frame(6, "/tmp/dl"), path_stored("/tmp/dl"),
       std::string(kParamLine) + path_line + "/tmp/dl\r\n"},
      {"param_empty_path", path_frame(5, ""), path_stored(""),
       std::string(kParamLine) + path_line + "\r\n"},
      {"param_embedded_zero", frame(CMD_PARAM_MSG, 5, 5, hex("61 62 00 63 64")), path_stored("ab"),
       std::string(kParamLine) + path_line + "ab\r\n"},
      {"param_bytes_after_data_ignored", path_frame(6, "xy", 7), path_stored("xy"),
       std::string(kParamLine) + path_line + "xy\r\n"},
      // The log shows bytes outside 0x20-0x7E as \xNN; the stored path keeps them.
      {"param_path_tail_like_bytes", path_frame(5, "\xee\xee\x7e"), path_stored("\xee\xee\x7e"),
       std::string(kParamLine) + path_line + "\\xee\\xee~\r\n"},
      {"param_path_forging_a_line", path_frame(5, "/a\r\n[MID_SOCKET_TASK]4242 pid task exit exit code : 0"),
       path_stored("/a\r\n[MID_SOCKET_TASK]4242 pid task exit exit code : 0"),
       std::string(kParamLine) + path_line + "/a\\x0d\\x0a[MID_SOCKET_TASK]4242 pid task exit exit code : 0\r\n"},
      {"param_path_terminal_escape", path_frame(6, "\x1b[2J\x7f\t"), path_stored("\x1b[2J\x7f\t"),
       std::string(kParamLine) + path_line + "\\x1b[2J\\x7f\\x09\r\n"},
      {"param_127_control_bytes", path_frame(5, std::string(127, '\n')), path_stored(std::string(127, '\n')),
       std::string(kParamLine) + path_line + [] {
         std::string shown;
         // Each newline is shown as four characters, so the 127 stored bytes become 508 in the
         // log, and the escaped text must not be cut short.
         for (int i = 0; i < 127; ++i) shown += "\\x0a";
         return shown;
       }() + "\r\n"},
      {"param_length_byte_ff", path_frame(5, "abc", 0, 0xFF), path_stored("abc"),
       std::string(kParamLine) + path_line + "abc\r\n"},
      {"param_127_bytes", path_frame(5, std::string(127, 'p')), path_stored(std::string(127, 'p')),
       std::string(kParamLine) + path_line + std::string(127, 'p') + "\r\n"},
      {"param_128_bytes_too_long", path_frame(5, std::string(128, 'p')), unchanged(0),
       std::string(kParamLine) + "[PRO_MSG_MANAGE]download path too long : 128\r\n"},
      {"param_255_bytes_too_long", path_frame(6, std::string(255, 'p')), unchanged(0),
       std::string(kParamLine) + "[PRO_MSG_MANAGE]download path too long : 255\r\n"},
      // The data may end right before the tail, but n = 4 with three bytes before it would
      // take a tail byte.
      {"param_data_up_to_tail", frame(CMD_PARAM_MSG, 5, 3, text_bytes("abc")), path_stored("abc"),
       std::string(kParamLine) + path_line + "abc\r\n"},
      {"param_data_into_tail", frame(CMD_PARAM_MSG, 5, 4, text_bytes("abc")), unchanged(0),
       std::string(kParamLine) + kBeyondLine},
      {"param_data_past_block", frame(CMD_PARAM_MSG, 6, 100, text_bytes("abcdef")), unchanged(0),
       std::string(kParamLine) + kBeyondLine},
      {"param_too_long_and_past_block", frame(CMD_PARAM_MSG, 5, 200, {}), unchanged(0),
       std::string(kParamLine) + "[PRO_MSG_MANAGE]download path too long : 200\r\n"},
      {"param_sub_1", path_frame(1, "abc"), unchanged(0), kParamLine},
      {"param_sub_7", path_frame(7, "abc"), unchanged(0), kParamLine},
      {"param_sub_0", path_frame(0, "abc"), unchanged(0), kParamLine},
      // Only the command byte at offset 3 counts; the second frame is ordinary bytes.
      {"two_frames_one_block",
       hex("7e7e 00 03 00 00 00 00 00 eeee  7e7e 00 01 03 01 03 00 00 eeee"),
       flagged(true, false), std::string(kRequestLine) + kDataLine},
      {"two_frames_config_first", hex("7e7e 00 01 09 01 09 00 00 eeee  7e7e 00 03 00 00 00 00 00"),
       unchanged(-3), kHeadTailLine},
  };
  // Indexed by model number. A null entry is a number the parser does not select; 0 and 4 have
  // rows of their own above.
  const char *model_texts[] = {nullptr,     "face\r\n",     "card\r\n", "code\r\n",
                               nullptr,     "face rec\r\n", "classify\r\n",
                               "pose",  // printf without a line end
                               "car\r\n",   "toy\r\n"};
  for (uint8_t model = 1; model <= 9; model++) {
    if (model_texts[model] == nullptr) continue;
    // The echo equals the model here, which is the condition for selecting it.
    rows.push_back({"config_model_" + std::to_string(model), config_frame(model, model),
                    model_selected(model),
                    std::string(kConfigLine) + "[PRO_MSG_MANAGE]cur ai model is " +
                        model_texts[model]});
  }
  return rows;
}

// Both row sets below run through the two tests of this class, the handwritten frames and those
// made by pack_cmd_msg.
class ParseTable : public testing::TestWithParam<ParseRow> {};

TEST_P(ParseTable, ResultStateAndLog) {
  const ParseRow &row = GetParam();
  ChildRun run = run_in_child([&](int report_fd) {
    // Storing "old" raises the path flag, so the next line clears it again. A flag of 1 in the
    // report then has to come from the row's own block.
    quietly([] { unpack(path_frame(5, "old")); });
    set_download_data_path_effective_states(0);
    int32_t result = unpack(row.block);
    fflush(stdout);
    send_state(report_fd, result);
  });
  // Stops here after a crash, since the report would be missing or cut. A sanitizer's message goes
  // to stderr and is printed with the status.
  ASSERT_TRUE(run.exited(0)) << "status " << run.status << " stderr: " << run.err;
  EXPECT_EQ(parse_state(run.report), row.expect);
  EXPECT_EQ(run.out, row.log);
  EXPECT_EQ(run.err, "");
}

// The unlogged parse (a client task whose log lines of the second are used up): the same result
// and state, and no line at all.
TEST_P(ParseTable, UnloggedResultAndStateWithoutALine) {
  // The row's log text is left out of this test on purpose: refused blocks have to stay silent
  // here as well.
  const ParseRow &row = GetParam();
  ChildRun run = run_in_child([&](int report_fd) {
    quietly([] { unpack(path_frame(5, "old")); });
    set_download_data_path_effective_states(0);
    int32_t result = unpack(row.block, unpack_cmd_msg_unlogged);
    fflush(stdout);
    send_state(report_fd, result);
  });
  ASSERT_TRUE(run.exited(0)) << "status " << run.status << " stderr: " << run.err;
  EXPECT_EQ(parse_state(run.report), row.expect);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// The name generator puts the row's name in place of a number, so a single row can be picked with
// a test filter.
INSTANTIATE_TEST_SUITE_P(Frames, ParseTable, testing::ValuesIn(parse_rows()),
                         [](const testing::TestParamInfo<ParseRow> &info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Frame builder against the parser: every command and sub-command the parser tells apart, built
// by pack_cmd_msg, gives the parser's result, state and log.

Bytes built(uint8_t cmd, uint8_t sub, const Bytes &data) {
  // The 0xA5 fill exposes a byte that the builder counts in its result but does not write.
  Bytes buf(CMD_FRAME_MAX_LEN, 0xA5);
  // Empty data is passed as a null pointer with length 0, which the builder has to accept.
  int32_t len = pack_cmd_msg(buf.data(), static_cast<uint32_t>(buf.size()), cmd, sub,
                             data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_GE(len, static_cast<int32_t>(CMD_FRAME_MIN_LEN)) << "cmd " << int(cmd) << " sub " << int(sub);
  // The buffer is cut to the frame's own size; a refusal, which is negative, gives an empty block.
  buf.resize(len > 0 ? len : 0);
  return buf;
}

// The expectations are those of the handwritten table, but the blocks come from pack_cmd_msg. If
// builder and parser disagree about an offset or a length, a row here fails.
std::vector<ParseRow> built_rows() {
  const std::string path_line = "[PRO_MSG_MANAGE]get download path : ";
  std::vector<ParseRow> rows = {
      {"request_data", built(CMD_REQUEST_MSG, 0, {}), flagged(true, false),
       std::string(kRequestLine) + kDataLine},
      {"request_version", built(CMD_REQUEST_MSG, 1, {}), flagged(false, true),
       std::string(kRequestLine) + kVersionLine},
      {"request_sub_2", built(CMD_REQUEST_MSG, 2, {}), unchanged(0), kRequestLine},
      {"command_0", built(0, 0, {}), unchanged(0), ""},
      {"command_4", built(CMD_MAX_MSG, 0, {}), unchanged(0), ""},
      {"param_sub_1", built(CMD_PARAM_MSG, 1, text_bytes("abc")), unchanged(0), kParamLine},
      {"param_128_bytes_too_long", built(CMD_PARAM_MSG, 5, text_bytes(std::string(128, 'p'))), unchanged(0),
       std::string(kParamLine) + "[PRO_MSG_MANAGE]download path too long : 128\r\n"},
      {"param_most_data_too_long", built(CMD_PARAM_MSG, 6, text_bytes(std::string(CMD_FRAME_MAX_DATA, 'p'))),
       unchanged(0),
       std::string(kParamLine) + "[PRO_MSG_MANAGE]download path too long : " +
           std::to_string(CMD_FRAME_MAX_DATA) + "\r\n"},
  };
  // Both sub-commands store a path, and the sizes include the two ends of the permitted range, 0
  // and 127.
  for (uint8_t sub : {5, 6})
    for (size_t n : {0, 1, 5, 127}) {
      // The letter depends on the size: 0 gives 'a', 1 gives 'b', 5 gives 'f', and 127 gives 'x'
      // because 127 % 26 is 23.
      std::string path(n, 'a' + n % 26);
      rows.push_back({"param_sub_" + std::to_string(sub) + "_" + std::to_string(n) + "_bytes",
                      built(CMD_PARAM_MSG, sub, text_bytes(path)), path_stored(path),
                      std::string(kParamLine) + path_line + path + "\r\n"});
    }
  const char *model_texts[] = {nullptr, "face\r\n", "card\r\n", "code\r\n", nullptr, "face rec\r\n",
                               "classify\r\n", "pose", "car\r\n", "toy\r\n"};
  for (uint8_t model = AI_NONE_MANAGE; model <= AI_MODEL_MAX; model++) {
    // The comparison with AI_MODEL_MAX has to come first: the table has ten entries, 0 to 9, and
    // the loop also runs with 10.
    bool selectable = model < AI_MODEL_MAX && model_texts[model] != nullptr;
    rows.push_back({"config_model_" + std::to_string(model), built(CMD_CONFIG_MSG, model, {model}),
                    selectable ? model_selected(model) : unchanged(0),
                    std::string(kConfigLine) +
                        (selectable ? std::string("[PRO_MSG_MANAGE]cur ai model is ") + model_texts[model] : "")});
  }
  return rows;
}

// The prefix differs from the one above, so row names such as command_0 may occur in both sets.
INSTANTIATE_TEST_SUITE_P(Built, ParseTable, testing::ValuesIn(built_rows()),
                         [](const testing::TestParamInfo<ParseRow> &info) { return info.param.name; });

TEST(PackCmdMsg, ByteExactFrames) {
  struct Case {
    const char *what;
    uint8_t cmd, sub;
    Bytes data;
    Bytes expect;
  };
  // The length byte counts from the command byte up to the tail, so it is the frame size minus 5.
  // An 11-byte frame has 6. The path "/a/b/c" gives 6 + 6 + 2 = 14 bytes and a length byte of 9.
  const Case cases[] = {
      // Shorter than the minimum: zero filler before the tail, counted by the length byte.
      {"request without data", CMD_REQUEST_MSG, 1, {}, hex("7e7e 06 03 01 00 000000 eeee")},
      {"configuration", CMD_CONFIG_MSG, 3, {3}, hex("7e7e 06 01 03 01 03 0000 eeee")},
      {"exactly the minimum", CMD_PARAM_MSG, 5, text_bytes("abc"), hex("7e7e 06 02 05 03 616263 eeee")},
      {"longer", CMD_PARAM_MSG, 6, text_bytes("/a/b/c"), hex("7e7e 09 02 06 06 2f612f622f63 eeee")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as hex text so that a failure shows the bytes in readable form.
    EXPECT_EQ(to_hex(built(c.cmd, c.sub, c.data)), to_hex(c.expect));
  }
  // The largest frame uses up the length byte: command, sub-command and data length take 3 of its
  // 255, which leaves 252 for data and makes the frame 260 bytes.
  Bytes most = built(CMD_PARAM_MSG, 5, Bytes(CMD_FRAME_MAX_DATA, 0x61));
  ASSERT_EQ(most.size(), CMD_FRAME_MAX_LEN);
  EXPECT_EQ(most[2], 0xFF);
  EXPECT_EQ(most[5], CMD_FRAME_MAX_DATA);
}

TEST(PackCmdMsg, RefusalsLeaveTheBufferUntouched) {
  // One byte more than a frame can carry.
  const Bytes data(CMD_FRAME_MAX_DATA + 1, 0x61);
  struct Case {
    const char *what;
    bool null_buf;
    uint32_t buf_size;
    const uint8_t *data;
    uint32_t data_len;
    int32_t expect;
  };
  // The codes tell the causes apart: -1 for a null pointer, -2 for too much data, -3 for too small
  // a buffer. The third case offers 512 bytes of room, so its refusal comes from the data limit.
  // The last one needs 6 + 20 + 2 = 28 bytes and is offered 27.
  const Case cases[] = {
      {"null buf", true, 64, data.data(), 3, -1},
      {"null data with a length", false, 64, nullptr, 3, -1},
      {"too much data", false, 512, data.data(), CMD_FRAME_MAX_DATA + 1, -2},
      {"buffer below the minimum", false, CMD_FRAME_MIN_LEN - 1, data.data(), 0, -3},
      {"buffer one byte short", false, 6 + 20 + 1, data.data(), 20, -3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The real buffer is 512 bytes whatever size the call is told, so a write past the stated size
    // changes a mark and fails the comparison.
    Bytes buf(512, 0xA5);
    EXPECT_EQ(pack_cmd_msg(c.null_buf ? nullptr : buf.data(), c.buf_size, CMD_PARAM_MSG, 5, c.data, c.data_len),
              c.expect);
    EXPECT_EQ(buf, Bytes(512, 0xA5));
  }
}

// ---- frame reader: the blocks a connection's bytes give, read after read ----

Bytes cat(std::initializer_list<Bytes> parts) {
  // Joins the parts in order, to imitate several frames that arrive in one read.
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Takes the bytes from `from` up to but not including `to`. Both ends are limited to the block's
// size, so the default end means the rest of the block.
Bytes slice(const Bytes &b, size_t from, size_t to = std::string::npos) {
  return Bytes(b.begin() + std::min(from, b.size()), b.begin() + std::min(to, b.size()));
}

// "F:<hex>" for a frame, "R:<hex>" for a rejected block, one per block, in order.
using Blocks = std::vector<std::string>;

// Pushes each read, taking every block it completes; the blocks, with what still waits.
Blocks read_blocks(CMD_FRAME_READER_T &reader, const std::vector<Bytes> &reads) {
  Blocks blocks;
  for (const Bytes &read : reads) {
    // An empty read is pushed as well and has to be accepted like the others.
    EXPECT_EQ(cmd_frame_reader_push(&reader, read.data(), static_cast<uint32_t>(read.size())), 1);
    const uint8_t *block = nullptr;
    uint32_t len = 0;
    // One read can complete several blocks, so the reader is asked until it has none left. Each
    // block is turned into text before the reader is called again.
    for (int32_t kind; (kind = cmd_frame_reader_next(&reader, &block, &len)) != CMD_BLOCK_NONE;)
      blocks.push_back((kind == CMD_BLOCK_FRAME ? "F:" : "R:") + to_hex(Bytes(block, block + len)));
  }
  return blocks;
}

// The waiting bytes run from start to len. Both are offsets into the same buffer, so their
// difference is the number of bytes that wait.
Bytes waiting_in(const CMD_FRAME_READER_T &reader) {
  return Bytes(reader.bytes + reader.start, reader.bytes + reader.len);
}

// These two build the expected entries in the form that read_blocks produces.
std::string F(const Bytes &b) { return "F:" + to_hex(b); }
std::string R(const Bytes &b) { return "R:" + to_hex(b); }

TEST(CmdFrameReader, FindsEachFrameEndAndRejectsWhatCannotStartOne) {
  const Bytes face = built(CMD_CONFIG_MSG, AI_MODEL_FACE, {AI_MODEL_FACE});
  const Bytes version = built(CMD_REQUEST_MSG, REQUEST_SUB_VERSION, {});
  // Tail and head bytes inside the data: the length byte still ends the frame where it is.
  const Bytes marked_path = built(CMD_PARAM_MSG, PARAM_SUB_DOWNLOAD_PATH, hex("2f ee ee 7e 7e 2f"));
  const Bytes junk = text_bytes("hello, service");
  const Bytes any_length_byte = hex("7e7e 00 03 00 00 000000 eeee");  // as a client may send it
  // The length byte still gives the right frame size, but the last tail byte is wrong. The reader
  // cannot end the frame there and has to go on looking.
  Bytes broken_tail = face;
  broken_tail.back() = 0;
  Bytes claims_more = version;
  claims_more[2] = 0xFF;  // a frame of 260 bytes, by the length byte alone
  // Three bytes of head and length plus zeros up to the largest frame size, with no tail among
  // them. At that size the reader can rule out that a frame will come of it.
  const Bytes no_tail = cat({hex("7e7e 00"), Bytes(CMD_FRAME_MAX_LEN - 3, 0)});

  struct Case {
    const char *what;
    std::vector<Bytes> reads;
    Blocks blocks;
    Bytes waiting;
  };
  // A block is rejected as soon as it is certain that it cannot begin a frame, while bytes that
  // may still become one are kept waiting. In "41 7e" the first byte is given back at once and the
  // 7e stays, since a second 7e could follow. When 42 arrives instead, both are rejected together.
  const Case cases[] = {
      {"one frame", {face}, {F(face)}, {}},
      {"two frames in one read", {cat({face, version})}, {F(face), F(version)}, {}},
      {"one frame in three reads", {slice(version, 0, 1), slice(version, 1, 6), slice(version, 6)}, {F(version)}, {}},
      {"a frame's first half waits", {cat({face, slice(version, 0, 4)})}, {F(face)}, slice(version, 0, 4)},
      {"head and tail bytes in the data", {cat({marked_path, face})}, {F(marked_path), F(face)}, {}},
      {"junk then a frame", {cat({junk, face})}, {R(junk), F(face)}, {}},
      {"a length byte of any value: the tail ends it", {cat({any_length_byte, face})}, {F(any_length_byte), F(face)}, {}},
      {"a broken tail waits, then stops at the next head", {broken_tail, version}, {R(broken_tail), F(version)}, {}},
      {"a length byte claiming more than its data: the tail ends it at once", {claims_more}, {F(claims_more)}, {}},
      {"a head with no tail within a frame's reach", {cat({no_tail, hex("00")})}, {R(no_tail), R(hex("00"))}, {}},
      {"a head one byte short of a frame's reach waits", {slice(no_tail, 0, CMD_FRAME_MAX_LEN - 1)}, {},
       slice(no_tail, 0, CMD_FRAME_MAX_LEN - 1)},
      {"a lone 7e may start a head", {hex("41 7e")}, {R(hex("41"))}, hex("7e")},
      {"a 7e that no 7e follows starts none", {hex("41 7e"), hex("42")}, {R(hex("41")), R(hex("7e 42"))}, {}},
      // 7e 7e 7e: a length byte of 7e that the data length does not back; the head after the
      // first 7e ends that one.
      {"a stray 7e before a frame", {cat({hex("7e"), face})}, {R(hex("7e")), F(face)}, {}},
      {"a length byte that agrees with the data length waits for the frame it gives",
       {slice(marked_path, 0, 9)}, {}, slice(marked_path, 0, 9)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A zeroed reader is a valid empty one; the init function is not needed first.
    CMD_FRAME_READER_T reader{};
    EXPECT_EQ(read_blocks(reader, c.reads), c.blocks);
    // Checking what still waits shows that no byte was lost or handed out early.
    EXPECT_EQ(to_hex(waiting_in(reader)), to_hex(c.waiting));
  }
}

TEST(CmdFrameReader, EverySplitOfAFrameSequenceGivesTheSameFrames) {
  // The middle frame is the largest possible and its data is nothing but 0xEE, so any two
  // neighbouring data bytes look like a tail. The reader has to end it by its length byte,
  // wherever the reads are cut.
  const Bytes frames[] = {built(CMD_CONFIG_MSG, AI_MODEL_QR, {AI_MODEL_QR}),
                          built(CMD_PARAM_MSG, PARAM_SUB_DOWNLOAD_PATH, Bytes(CMD_FRAME_MAX_DATA, 0xEE)),
                          built(CMD_REQUEST_MSG, REQUEST_SUB_DATA, {})};
  const Bytes all = cat({frames[0], frames[1], frames[2]});
  const Blocks expected = {F(frames[0]), F(frames[1]), F(frames[2])};
  // The sequence has 11 + 260 + 11 = 282 bytes. The first cut takes each position, the second
  // moves on in steps of 7 to keep the number of runs down. Equal cuts give an empty read in the
  // middle.
  for (size_t first = 0; first <= all.size(); ++first)
    for (size_t second = first; second <= all.size(); second += 7) {
      CMD_FRAME_READER_T reader{};
      // An ASSERT, so that the first bad split ends the test instead of repeating the failure for
      // the splits after it.
      ASSERT_EQ(read_blocks(reader, {slice(all, 0, first), slice(all, first, second), slice(all, second)}), expected)
          << "reads split at " << first << " and " << second;
    }
}

TEST(CmdFrameReader, RefusesNullsAndMoreThanOneReadAtOnce) {
  CMD_FRAME_READER_T reader{};
  // One byte more than a single read may bring, and free of 7e, so no part of it can be taken for
  // a head.
  const Bytes read(CMD_FRAME_READ_MAX + 1, 0x41);
  EXPECT_EQ(cmd_frame_reader_push(nullptr, read.data(), 1), -1);
  EXPECT_EQ(cmd_frame_reader_push(&reader, nullptr, 1), -1);
  // A null pointer with length 0 is an empty read, not an error. Empty vectors may arrive in this
  // form.
  EXPECT_EQ(cmd_frame_reader_push(&reader, nullptr, 0), 1);
  EXPECT_EQ(cmd_frame_reader_push(&reader, read.data(), CMD_FRAME_READ_MAX + 1), -2);
  // The refused pushes must not have stored part of their bytes.
  EXPECT_EQ(reader.len, 0u);
  // A read on top of one that was not taken yet does not fit either.
  EXPECT_EQ(cmd_frame_reader_push(&reader, read.data(), CMD_FRAME_READ_MAX), 1);
  EXPECT_EQ(cmd_frame_reader_push(&reader, read.data(), CMD_FRAME_MAX_LEN), -2);
  const uint8_t *block = nullptr;
  uint32_t len = 0;
  // Calls with a null argument report no block and take nothing away: the valid call after them
  // still gets the whole read.
  EXPECT_EQ(cmd_frame_reader_next(nullptr, &block, &len), CMD_BLOCK_NONE);
  EXPECT_EQ(cmd_frame_reader_next(&reader, nullptr, &len), CMD_BLOCK_NONE);
  // Bytes without a possible head come back as one rejected block, not one by one.
  EXPECT_EQ(cmd_frame_reader_next(&reader, &block, &len), CMD_BLOCK_REJECTED);
  EXPECT_EQ(len, CMD_FRAME_READ_MAX);
  EXPECT_EQ(cmd_frame_reader_init(&reader), 1);
  EXPECT_EQ(cmd_frame_reader_init(nullptr), -1);
}

TEST(UnpackCmdMsg, NullBlockGivesMinusOneSilently) {
  ChildRun run = run_in_child([](int report_fd) {
    // Two null calls are folded into the one result field of the report: -1 if both returned -1,
    // otherwise 0, which the comparison then refuses.
    int32_t results[2] = {unpack_cmd_msg(nullptr, 11), unpack_sub_cmd_handle(nullptr, 0, 11)};
    fflush(stdout);
    send_state(report_fd, results[0] == -1 && results[1] == -1 ? -1 : 0);
  });
  ASSERT_TRUE(run.exited(0));
  // Apart from the result this is the initial state, so the null calls must not have changed a
  // flag, the model or the path.
  ProtocolState expect;
  expect.result = -1;
  EXPECT_EQ(parse_state(run.report), expect);
  EXPECT_EQ(run.out, "");
}

// The second stage called on its own acts and says its line as the whole parse does.
TEST(UnpackCmdMsg, SecondStageAloneActsAndSaysItsLine) {
  ChildRun run = run_in_child([](int report_fd) {
    Bytes frame = built(CMD_REQUEST_MSG, REQUEST_SUB_VERSION, {});
    int32_t result = unpack_sub_cmd_handle(frame.data() + 3, frame[2], static_cast<uint32_t>(frame.size()));
    fflush(stdout);
    send_state(report_fd, result);
  });
  ASSERT_TRUE(run.exited(0)) << "status " << run.status << " stderr: " << run.err;
  ProtocolState expect;
  expect.result = 1;
  expect.version = 1;
  EXPECT_EQ(parse_state(run.report), expect);
  EXPECT_EQ(run.out, "[PRO_MSG_MANAGE]cur receive version request\r\n");
}

TEST(UnpackCmdMsg, FreshProcessStartsFromInitialState) {
  // The child inherits the parent's copy of the protocol state. This gives the initial values
  // because the tests in this program leave the parsing to forked children.
  ChildRun run = run_in_child([](int report_fd) { send_state(report_fd, 0); });
  ASSERT_TRUE(run.exited(0));
  EXPECT_EQ(parse_state(run.report), ProtocolState{});
}

// The parser only ever sets flags and overwrites model and path; a frame that does nothing keeps
// what an earlier frame stored.
TEST(UnpackCmdMsg, LaterFramesReplaceOrKeepEarlierOnes) {
  ChildRun run = run_in_child([](int report_fd) {
    // The results are gathered and checked in one go, as a wrong one could not be reported through
    // the discarded stdout.
    std::vector<int32_t> results;
    quietly([&] {
      for (const Bytes &block :
           {config_frame(3, 3), config_frame(8, 3), config_frame(4, 4), path_frame(5, "a/long/path"),
            path_frame(6, "b"), path_frame(5, std::string(128, 'x')),
            frame(CMD_PARAM_MSG, 5, 9, text_bytes("z")), frame(CMD_REQUEST_MSG, 0, 0, {})})
        results.push_back(unpack(block));
    });
    // In order: model 3 selected, a wrong echo, an unselectable model, two stored paths, a path
    // too long, a data length of 9 beyond the frame, and a data request. Exit status 3 tells the
    // parent that one of these results was different.
    if (results != std::vector<int32_t>{1, 0, 0, 1, 1, 0, 0, 1}) _exit(3);
    // The model flag stays 1 though the later configuration frames failed.
    send_state(report_fd, 1);
  });
  ASSERT_TRUE(run.exited(0)) << "status " << run.status;
  // Model 3 outlives the two failed configuration frames. The path is "b" and not the rest of the
  // longer "a/long/path", and the two refused paths leave it alone.
  ProtocolState expect{.result = 1, .model = 3, .config = 1, .data = 1, .path_flag = 1,
                       .path = "b"};
  EXPECT_EQ(parse_state(run.report), expect);
}

// ---------------------------------------------------------------------------------------------
// Accessors.

TEST(Accessors, SettersStoreTheirArgumentAndReturnOne) {
  ChildRun run = run_in_child([](int report_fd) {
    // The parser raises the four flags first, so that the zeros read back below come from the
    // setters and not from the initial state.
    quietly([] {
      unpack(frame(CMD_REQUEST_MSG, 0, 0, {}));
      unpack(frame(CMD_REQUEST_MSG, 1, 0, {}));
      unpack(config_frame(6, 6));
      unpack(path_frame(5, "p"));
    });
    // Each setter returns 1, so the four calls add up to 4.
    int32_t ones = set_ai_config_effective_states(0) + set_download_data_path_effective_states(0) +
                   set_ai_data_request_states(0) + set_version_data_request_states(0);
    if (ones != 4) _exit(3);
    if (get_ai_model_config_effective_states() != 0 ||
        get_download_data_path_effective_states() != 0 || get_ai_data_request_states() != 0 ||
        get_version_data_request_states() != 0)
      _exit(4);
    // Any byte value is stored as given.
    set_ai_config_effective_states(7);
    // The four values differ, so a setter that wrote to another flag would show up in the
    // comparison. Reading 255 back as 255 also shows that the stored byte is not treated as
    // signed.
    set_download_data_path_effective_states(200);
    set_ai_data_request_states(1);
    set_version_data_request_states(255);
    send_state(report_fd, 1);
  });
  ASSERT_TRUE(run.exited(0)) << "status " << run.status;
  ProtocolState expect{.result = 1, .model = 6, .config = 7, .data = 1, .version = 255,
                       .path_flag = 200, .path = "p"};
  EXPECT_EQ(parse_state(run.report), expect);
}

TEST(Accessors, DownloadPathCopy) {
  ChildRun run = run_in_child([](int report_fd) {
    if (get_download_data_path(nullptr) != -1) _exit(3);
    char empty[DOWNLOAD_PATH_SIZE];
    // The fill is not zero, so the terminator found at index 0 must have been written by the call.
    memset(empty, 0x55, sizeof empty);
    if (get_download_data_path(empty) != 0 || empty[0] != '\0') _exit(4);
    // The longer path goes in first: if the shorter one did not end with its own terminator,
    // leftover letters would appear behind "xyz".
    quietly([] { unpack(path_frame(5, std::string(100, 'q'))); });
    quietly([] { unpack(path_frame(6, "xyz")); });
    char buf[DOWNLOAD_PATH_SIZE];
    memset(buf, 0x55, sizeof buf);
    int32_t len = get_download_data_path(buf);
    // Four bytes, so that the terminator behind the three letters is sent to the parent as well.
    std::string copied(buf, 4);
    if (write(report_fd, &len, sizeof len) != sizeof len) _exit(5);
    if (write(report_fd, copied.data(), copied.size()) != 4) _exit(5);
    // A stored path does not change the answer to a null pointer.
    if (get_download_data_path(nullptr) != -1) _exit(6);
  });
  ASSERT_TRUE(run.exited(0)) << "status " << run.status;
  // The report is the length followed by the four copied bytes.
  ASSERT_EQ(run.report.size(), sizeof(int32_t) + 4);
  int32_t len;
  memcpy(&len, run.report.data(), sizeof len);
  EXPECT_EQ(len, 3);
  // The explicit count of 4 keeps the zero byte in the expected string.
  EXPECT_EQ(run.report.substr(sizeof len), std::string("xyz\0", 4));
}

// ---------------------------------------------------------------------------------------------
// Reply builder.

struct ReplyRow {
  std::string name;
  // The command decides what the other inputs mean: configuration and parameter replies carry
  // error_msg as their one data byte, a request reply carries the payload.
  CMD_MSG_CONTENT_T cmd;
  uint8_t error_msg;
  Bytes payload;
  Bytes expect;
};

std::ostream &operator<<(std::ostream &os, const ReplyRow &row) { return os << row.name; }

class ReplyTable : public testing::TestWithParam<ReplyRow> {};

// Into a 0xFF-filled buffer of exactly the frame's size: reserved bytes stay 0xFF.
TEST_P(ReplyTable, ByteExactFrame) {
  const ReplyRow &row = GetParam();
  // The block is no larger than the frame, so a write past the end falls outside the heap block,
  // where a sanitizer build reports it.
  Bytes buf(row.expect.size(), 0xFF);
  // An empty vector may hand out a null pointer; an empty payload is still a payload.
  const uint8_t no_bytes = 0;
  const uint8_t *payload = row.payload.empty() ? &no_bytes : row.payload.data();
  int32_t result = pack_msg_send_manage(buf.data(), row.cmd, row.error_msg, payload,
                                        static_cast<uint16_t>(row.payload.size()));
  EXPECT_EQ(result, static_cast<int32_t>(row.expect.size()));
  EXPECT_EQ(to_hex(buf), to_hex(row.expect));
}

// The bytes are the command, the head 7e7e, a length, 04 01 for success or 05 02 for an error, the
// payload length, the payload, two reserved bytes and the tail. Both lengths have their low byte
// first, and the first is the payload length plus 4. For "abc" that is 7 and 3, in a frame of 3 +
// 13 = 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReplyTable,
    testing::Values(
        ReplyRow{"config_ok", CMD_CONFIG_MSG, 0, {}, hex("01 7e7e 0500 04 01 0100 00 ffff eeee")},
        ReplyRow{"param_error_3", CMD_PARAM_MSG, 3, {}, hex("02 7e7e 0500 05 02 0100 03 ffff eeee")},
        ReplyRow{"config_error_255_payload_ignored", CMD_CONFIG_MSG, 255, hex("aa bb"),
                 hex("01 7e7e 0500 05 02 0100 ff ffff eeee")},
        ReplyRow{"request_abc", CMD_REQUEST_MSG, 0, hex("61 62 63"),
                 hex("03 7e7e 0700 04 01 0300 616263 ffff eeee")},
        ReplyRow{"request_error_carries_no_code", CMD_REQUEST_MSG, 9, hex("61"),
                 hex("03 7e7e 0500 05 02 0100 61 ffff eeee")},
        ReplyRow{"request_empty_payload", CMD_REQUEST_MSG, 0, {},
                 hex("03 7e7e 0400 04 01 0000 ffff eeee")}),
    [](const testing::TestParamInfo<ReplyRow> &info) { return info.param.name; });

// Large payloads: header fields, payload, reserved bytes and tail at their offsets.
TEST(PackMsgSendManage, LongPayloadLengthsAndWrap) {
  struct Case {
    uint32_t len;
    Bytes header;  // offsets 3 to 8
  };
  // The first length field is the payload length plus 4 in 16 bits, so it wraps for the largest
  // payloads. 300 gives 304, written 30 01. 65532 gives 65536, written 00 00, and 65533 gives
  // 65537, written 01 00. The payload length behind it still fits.
  for (const Case &c : {Case{300, hex("3001 04 01 2c01")}, Case{65533, hex("0100 04 01 fdff")},
                        Case{65532, hex("0000 04 01 fcff")}, Case{65535, hex("0300 04 01 ffff")}}) {
    SCOPED_TRACE(c.len);
    Bytes payload(c.len);
    // Neighbouring bytes differ in this pattern, so a payload copied one place off would not
    // compare equal.
    for (uint32_t i = 0; i < c.len; i++) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    // Nine bytes before the payload and four behind it.
    Bytes buf(c.len + 13, 0xFF);
    int32_t result = pack_msg_send_manage(buf.data(), CMD_REQUEST_MSG, 0, payload.data(),
                                          static_cast<uint16_t>(c.len));
    // The return value is the full frame size and does not wrap like the length field inside the
    // frame.
    EXPECT_EQ(result, static_cast<int32_t>(c.len + 13));
    EXPECT_EQ(to_hex(Bytes(buf.begin(), buf.begin() + 3)), "03 7e 7e ");
    EXPECT_EQ(to_hex(Bytes(buf.begin() + 3, buf.begin() + 9)), to_hex(c.header));
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin() + 9));
    EXPECT_EQ(to_hex(Bytes(buf.end() - 4, buf.end())), "ff ff ee ee ");
  }
}

TEST(PackMsgSendManage, RefusalsLeaveTheBufferUntouched) {
  const uint8_t payload[] = {1, 2, 3};
  struct Case {
    const char *what;
    bool null_buf;
    CMD_MSG_CONTENT_T cmd;
    const uint8_t *result;
    int32_t expect;
  };
  // A null pointer gives -1 and a command without a reply form gives 0. The null payload is
  // refused for a request, whose bytes come from it. The values 255 and -1 test commands outside
  // the named range.
  for (const Case &c : {Case{"null buf", true, CMD_CONFIG_MSG, payload, -1},
                        Case{"null buf request", true, CMD_REQUEST_MSG, payload, -1},
                        Case{"null payload request", false, CMD_REQUEST_MSG, nullptr, -1},
                        Case{"command 0", false, static_cast<CMD_MSG_CONTENT_T>(0), payload, 0},
                        Case{"command 4", false, CMD_MAX_MSG, payload, 0},
                        Case{"command 255", false, static_cast<CMD_MSG_CONTENT_T>(255), payload, 0},
                        Case{"command -1", false, static_cast<CMD_MSG_CONTENT_T>(-1), payload, 0}}) {
    SCOPED_TRACE(c.what);
    // Larger than a reply with three payload bytes, so a stray write would land inside the buffer
    // and be seen.
    Bytes buf(32, 0xA5);
    EXPECT_EQ(pack_msg_send_manage(c.null_buf ? nullptr : buf.data(), c.cmd, 0, c.result, 3),
              c.expect);
    EXPECT_EQ(buf, Bytes(32, 0xA5));
  }
}

TEST(PackMsgSendManage, ShortReplyDoesNotNeedAPayload) {
  Bytes buf(14, 0xFF);
  // A configuration reply does not read the payload, so neither the null pointer nor the length of
  // 40 matters. The frame has one data byte and 14 bytes in all.
  EXPECT_EQ(pack_msg_send_manage(buf.data(), CMD_CONFIG_MSG, 0, nullptr, 40), 14);
  EXPECT_EQ(to_hex(buf), to_hex(hex("01 7e7e 0500 04 01 0100 00 ffff eeee")));
}

TEST(PackMsgSendManage, PrintsNothing) {
  // The three calls cover a success, an error reply and a refusal, and each must be silent on both
  // streams.
  ChildRun run = run_in_child([](int) {
    uint8_t buf[32];
    const uint8_t payload[] = {1};
    pack_msg_send_manage(buf, CMD_REQUEST_MSG, 0, payload, 1);
    pack_msg_send_manage(buf, CMD_PARAM_MSG, 1, nullptr, 0);
    pack_msg_send_manage(nullptr, CMD_PARAM_MSG, 1, nullptr, 0);
  });
  ASSERT_TRUE(run.exited(0));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------------------------------------
// Control pipe writer, on a real FIFO opened like the service's control FIFO.

class PipeWriter : public testing::Test {
 protected:
  void SetUp() override {
    std::string path = dir.file("my_ctrl_fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0704), 0) << strerror(errno);
    // The read end is opened first: a non-blocking open for writing fails when the FIFO has no
    // reader, while a non-blocking open for reading succeeds without a writer.
    read_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(read_fd, 0) << strerror(errno);
    write_fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(write_fd, 0) << strerror(errno);
  }
  void TearDown() override {
    // SetUp may have stopped halfway, which leaves a descriptor at -1.
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
  // Everything waiting in the FIFO.
  Bytes drain() {
    // The read end does not block, so an empty FIFO ends the loop with an error result instead of
    // waiting for more data.
    Bytes got;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(read_fd, chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
    return got;
  }
  // Runs the writer in a child; its result comes back in the report.
  ChildRun write_in_child(int32_t fd, const Bytes &block) {
    // A child is needed because the writer ends the whole process when it fails. In that case the
    // report stays empty, as the line that sends the result is not reached.
    return run_in_child([&](int report_fd) {
      int32_t result =
          write_transmit_data_to_pipe(fd, block.data(), static_cast<uint32_t>(block.size()));
      fflush(stdout);
      if (write(report_fd, &result, sizeof result) != sizeof result) _exit(99);
    });
  }
  // Each hex item brings its own space and the writer adds one more before the line end, so an
  // empty block still leaves a single space. The pid is that of the child, where the writer runs.
  std::string log_of(int32_t fd, const std::string &hex_items, pid_t pid) {
    return "[FIFO_MSG_MANAGE]write to " + std::to_string(fd) + " fifo msg : \r\n" + hex_items +
           " \r\n[FIFO_MSG_MANAGE]Process " + std::to_string(pid) + " finished\n";
  }
  static int32_t result_of(const ChildRun &run) {
    // Stands for a missing report; the tests expect no such value from the writer, so it cannot be
    // taken for a count.
    int32_t result = -999;
    if (run.report.size() == sizeof result) memcpy(&result, run.report.data(), sizeof result);
    return result;
  }

  mic_test::TempDir dir;
  int read_fd = -1;
  int write_fd = -1;
};

TEST_F(PipeWriter, BytesArriveAndAreLoggedInHex) {
  // The block contains a zero, a head byte and a tail byte, so it shows that the writer treats the
  // data neither as text nor as a frame.
  Bytes block = hex("01 02 ab ff 00 7e ee");
  ChildRun run = write_in_child(write_fd, block);
  ASSERT_TRUE(run.exited(0)) << "status " << run.status << " stderr: " << run.err;
  EXPECT_EQ(result_of(run), 7);
  EXPECT_EQ(drain(), block);
  EXPECT_EQ(run.out, log_of(write_fd, "01 02 ab ff 00 7e ee ", run.pid));
  EXPECT_EQ(run.err, "");
}

TEST_F(PipeWriter, EmptyBlockWritesNothingButLogs) {
  ChildRun run = write_in_child(write_fd, {});
  ASSERT_TRUE(run.exited(0)) << "status " << run.status;
  // Zero bytes written is a normal result here and must not be taken for a failed write.
  EXPECT_EQ(result_of(run), 0);
  EXPECT_EQ(drain(), Bytes{});
  EXPECT_EQ(run.out, log_of(write_fd, "", run.pid));
}

// A block larger than the room left goes in part; the result says how much, the log shows all.
TEST_F(PipeWriter, ShortWriteReturnsCountAndLogsWholeBlock) {
  long page = sysconf(_SC_PAGESIZE);
  int capacity = fcntl(write_fd, F_GETPIPE_SZ);
  ASSERT_GT(capacity, page);
  Bytes filler(page, 0x11);
  // Fills the FIFO except for one page. With a 4096-byte page and a capacity of 65536 that is
  // 61440 bytes of filler, so of the 8192-byte block below only a part finds room.
  for (int filled = 0; filled < capacity - page; filled += page)
    ASSERT_EQ(write(write_fd, filler.data(), filler.size()), page);
  Bytes block(2 * page);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i);
  ChildRun run = write_in_child(write_fd, block);
  ASSERT_TRUE(run.exited(0)) << "status " << run.status << " stderr: " << run.err;
  int32_t result = result_of(run);
  // The bounds leave the exact count to the kernel: something was written, but not the whole
  // block.
  EXPECT_GT(result, 0);
  EXPECT_LT(result, static_cast<int32_t>(block.size()));
  Bytes got = drain();
  // What comes out is the filler and then as many bytes as the writer reported, so the result is
  // checked against the data that really arrived.
  ASSERT_EQ(got.size(), static_cast<size_t>(capacity - page + std::max(result, 0)));
  EXPECT_TRUE(std::equal(got.begin() + (capacity - page), got.end(), block.begin()));
  EXPECT_EQ(run.out, log_of(write_fd, to_hex(block), run.pid));
}

TEST_F(PipeWriter, MinusOneDescriptorExitsSilently) {
  ChildRun run = write_in_child(-1, hex("01 02"));
  EXPECT_TRUE(run.exited(1)) << "status " << run.status;
  // Descriptor -1 is told apart from a failed write: the exit status is the same, but no message
  // is printed.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.report, "");
  EXPECT_EQ(drain(), Bytes{});
}

TEST_F(PipeWriter, FullNonBlockingFifoExitsWithMessage) {
  Bytes filler(4096, 0x22);
  while (write(write_fd, filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  // A 4096-byte write can be refused while a few bytes are still free. The single-byte writes use
  // up that rest, so that even the one-byte block below cannot get in.
  while (write(write_fd, filler.data(), 1) > 0) {
  }
  // Shows that the loop ended because the FIFO is full and not because of some other error.
  ASSERT_EQ(errno, EAGAIN);
  ChildRun run = write_in_child(write_fd, hex("ab"));
  EXPECT_TRUE(run.exited(1)) << "status " << run.status;
  EXPECT_EQ(run.err, "Write error on pipe\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.report, "");
}

TEST_F(PipeWriter, ClosedDescriptorExitsWithMessage) {
  // High enough that the child's own pipes cannot take the number.
  const int closed_fd = 1000;
  // The number must be unused in the parent, since the child inherits the parent's open
  // descriptors.
  ASSERT_EQ(fcntl(closed_fd, F_GETFD), -1);
  ChildRun run = write_in_child(closed_fd, hex("ab"));
  EXPECT_TRUE(run.exited(1)) << "status " << run.status;
  // A closed descriptor takes the same way out as a full FIFO, with the same message and exit
  // status.
  EXPECT_EQ(run.err, "Write error on pipe\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace
