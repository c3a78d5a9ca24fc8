// Wake-up link: the frame parser fed byte by byte, the serial port helpers on a pseudo-terminal,
// the listener thread on a pseudo-terminal, and the listener's flag step against the watchdog.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_task_mic_dev.h"
#include "com_test.h"
#include "record.h"
#include "service_harness.h"
#include "wait.h"

// Records every attribute set a terminal is given, then passes it on. A pseudo-terminal forces
// 8 data bits and no parity whatever it is given, so those fields are only visible here.
namespace {
// Guards the list during appends, because terminals are configured from the test thread and from
// the listener thread.
std::mutex set_attr_lock;
std::vector<termios> set_attr_calls;
}  // namespace

// Defined in the executable with C linkage under the C library's own name, so calls from the code
// under test bind here first. The signature, noexcept included, has to match the declaration in
// termios.h.
extern "C" int tcsetattr(int fd, int optional_actions, const struct termios *termios_p) noexcept {
  using real_fn = int (*)(int, int, const struct termios *);
  // RTLD_NEXT looks past this definition to the next one in load order. A plain call by name would
  // recurse into this function.
  static const real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
  {
    // The inner block releases the lock before the real call, so the lock is never held while the
    // terminal driver works.
    std::lock_guard<std::mutex> guard(set_attr_lock);
    set_attr_calls.push_back(*termios_p);
  }
  return real(fd, optional_actions, termios_p);
}

namespace {

using Bytes = std::vector<uint8_t>;
using mic_test::CapturedStdout;

// A value that no case in the table sends as an angle, so finding it afterwards proves that
// angle_int was left alone.
constexpr int32_t ANGLE_BEFORE = 12345;
const std::string NO_OUTPUT;
const std::string CHECK_FAILED = "check failed !\n";
const std::string NO_ANGLE = "[COM_WAKEUP]wake-up record without angle\r\n";

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Appends the checksum byte: the 8-bit sum of the whole frame becomes 0.
Bytes seal(Bytes frame) {
  // The sum wraps at 256 by design. For the empty wake-up frame 0xA5 + 0x01 + 0x04 = 0xAA, so the
  // byte appended is 0x56, and 0xAA + 0x56 = 0x100 wraps to 0.
  uint8_t sum = 0;
  for (uint8_t b : frame) sum = static_cast<uint8_t>(sum + b);
  frame.push_back(static_cast<uint8_t>(-sum));
  return frame;
}

// Lays out seven header bytes, the payload, then the checksum. Length and message id go low byte
// first: a payload of 44 bytes gives 0x2C 0x00 at offsets 3 and 4, and its checksum lands at
// offset 7 + 44 = 51. The length field has 16 bits, so a payload above 65535 bytes would not be
// described correctly.
Bytes frame(uint8_t type, const Bytes &payload, uint16_t msg_id = 0x0001) {
  const auto len = static_cast<uint16_t>(payload.size());
  Bytes header = {0xA5, 0x01, type, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
                  static_cast<uint8_t>(msg_id & 0xFF), static_cast<uint8_t>(msg_id >> 8)};
  return seal(cat({header, payload}));
}

Bytes frame(uint8_t type, const std::string &payload, uint16_t msg_id = 0x0001) {
  return frame(type, bytes_of(payload), msg_id);
}

// Raises the last byte by one, so the frame sums to 1 instead of 0 while header and payload stay
// valid. The input must not be empty.
Bytes wrong_checksum(Bytes sealed) {
  sealed.back() = static_cast<uint8_t>(sealed.back() + 1);
  return sealed;
}

// The wake-up record as the array sends it: the angle sits in a JSON text carried as a string.
std::string record(const std::string &angle) {
  // The angle is pasted into JSON that is itself inside a JSON string. A number goes in as it is,
  // but a quoted value has to bring escaped quotes, as the AngleNotANumber case does.
  return R"({"content":{"info":"{\"ivw\":{\"angle\":)" + angle + R"(}}"}})";
}

Bytes wakeup(const std::string &angle) { return frame(WAKEUP_TYPE_RECORD, record(angle)); }

// Fills with spaces, which JSON allows after a value, so a padded record still parses. Text longer
// than size would be cut.
std::string padded(std::string text, size_t size) {
  text.resize(size, ' ');
  return text;
}

// The parser has to return 0 for each byte, including the last byte of a frame whose checksum is
// wrong. Failures show in the flags and the printed text, not in the return value.
void feed(const Bytes &stream) {
  for (uint8_t b : stream) EXPECT_EQ(deal_with(b), 0);
}

// Looks at the whole buffer, not just the part the last frame filled, so leftovers from an
// earlier, longer frame are noticed too.
bool buffer_is_clear() {
  for (uint8_t b : Receive_Data)
    if (b != 0) return false;
  return true;
}

// Polls pred every millisecond until it holds or timeout_ms passes.
using mic_test::CapturedStderr;
using mic_test::eventually;

// ---- parser ----

struct ParserCase {
  // Becomes the last part of the test name, so it must be unique within the table and hold just
  // letters, digits and underscores.
  const char *name;
  Bytes stream;
  int32_t if_awake;
  int32_t record_finish;
  // Expected angle_int after the stream; ANGLE_BEFORE means it must not have been written.
  int32_t angle;
  std::string out;
};

// Makes googletest show the case name in its messages instead of a dump of the struct.
void PrintTo(const ParserCase &c, std::ostream *os) { *os << c.name; }

class WakeupParser : public testing::TestWithParam<ParserCase> {};

// Runs one stream through the global parser, checks flags, angle and output, then sends a good
// frame. That second frame shows that the stream left no half-read state behind, which would also
// disturb the next case in the same process.
TEST_P(WakeupParser, HandlesStream) {
  const ParserCase &c = GetParam();
  // The flags and the angle are globals that keep their values between cases, so they are set to
  // known values before the first byte.
  if_awake.store(0);
  record_finish.store(0);
  angle_int.store(ANGLE_BEFORE);
  std::string out;
  {
    CapturedStdout captured;
    feed(c.stream);
    // Read while the capture is still in force. The comparisons come after the block, so their
    // failure messages reach the real standard output.
    out = captured.text();
  }
  EXPECT_EQ(if_awake.load(), c.if_awake);
  EXPECT_EQ(record_finish.load(), c.record_finish);
  EXPECT_EQ(angle_int.load(), c.angle);
  EXPECT_EQ(out, c.out);

  // Afterwards the parser waits for a first sync byte with a clear buffer.
  EXPECT_TRUE(buffer_is_clear());
  // Cleared again so that the 1 expected below can come from the extra frame alone.
  if_awake.store(0);
  record_finish.store(0);
  feed(wakeup("7"));
  EXPECT_EQ(if_awake.load(), 1);
  EXPECT_EQ(angle_int.load(), 7);
}

const Bytes EMPTY_WAKEUP = {0xA5, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x56};
// The length bytes 0xF9 0x03 mean 0x03F9 = 1017. With seven header bytes and the checksum that
// makes 1025, one more than the 1024-byte buffer holds.
const Bytes OVERSIZED_HEADER = {0xA5, 0x01, 0x04, 0xF9, 0x03, 0x00, 0x00};  // 1017 bytes

// Angles are cut towards zero (90.7 gives 90, -90.7 gives -90) and 3e10 is held at INT_MAX. A
// wake-up frame with a good checksum sets both flags even when no angle can be read. After a stray
// 0xA5 the frame's own 0xA5 is used up as a failed second sync byte, so that frame is lost. An
// oversized length is dropped at the header, and what follows is searched for a new frame. Length
// 0x8000 matters because it is negative as a signed 16-bit value. The constants used here must be
// defined above the table, as they are initialised in order.
const ParserCase PARSER_CASES[] = {
    {"EmptyWakeupFrame", EMPTY_WAKEUP, 1, 1, ANGLE_BEFORE, NO_ANGLE},
    {"EmptyWakeupFrameEnding57",
     {0xA5, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x57}, 0, 0, ANGLE_BEFORE, CHECK_FAILED},
    {"WakeupWithAngle", wakeup("30"), 1, 1, 30, NO_OUTPUT},
    {"WrongChecksumThenGoodFrame", cat({wrong_checksum(wakeup("30")), wakeup("3")}), 1, 1, 3,
     CHECK_FAILED},
    {"OtherTypeWrongChecksumUnnoticed", wrong_checksum(frame(1, record("30"))), 0, 0, ANGLE_BEFORE,
     NO_OUTPUT},
    {"OtherTypeCorrectChecksumIgnored", frame(5, record("30")), 0, 0, ANGLE_BEFORE, NO_OUTPUT},
    {"OtherTypeWithSyncBytesInPayload", frame(0, EMPTY_WAKEUP), 0, 0,
     ANGLE_BEFORE, NO_OUTPUT},
    // No record fits in 44 bytes; the flags show the checksum was found at offset 51.
    {"Length2C00Is44Bytes",
     seal(cat({{0xA5, 0x01, 0x04, 0x2C, 0x00, 0x00, 0x00}, bytes_of(padded("{}", 44))})), 1, 1,
     ANGLE_BEFORE, NO_ANGLE},
    {"Length0001Is256Bytes",
     seal(cat({{0xA5, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00}, bytes_of(padded(record("-7"), 256))})),
     1, 1, -7, NO_OUTPUT},
    {"MessageIdFFFFIgnored", frame(4, record("8"), 0xFFFF), 1, 1, 8, NO_OUTPUT},
    {"LeadingNoise", cat({{0x00, 0xFF}, wakeup("12")}), 1, 1, 12, NO_OUTPUT},
    {"SecondSyncByteA5LosesFrame", cat({{0xA5}, wakeup("10")}), 0, 0, ANGLE_BEFORE, NO_OUTPUT},
    {"SecondSyncByteA5UntilNextA5", cat({{0xA5}, wakeup("10"), wakeup("20")}), 1, 1, 20,
     NO_OUTPUT},
    {"SyncBytesInsidePayload",
     frame(4, "{\"pad\":\"\xA5\x01\xA5\x01\"," R"("content":{"info":"{\"ivw\":{\"angle\":15}}"}})"),
     1, 1, 15, NO_OUTPUT},
    {"MemberNamesInCapitals", frame(4, R"({"CONTENT":{"info":"{\"IVW\":{\"ANGLE\":33}}"}})"), 1, 1,
     33, NO_OUTPUT},
    {"InfoInOtherCase", frame(4, R"({"content":{"Info":"{\"ivw\":{\"angle\":33}}"}})"), 1, 1,
     ANGLE_BEFORE, NO_ANGLE},
    {"FirstOfTwoAnglesCounts",
     frame(4, R"({"content":{"info":"{\"ivw\":{\"angle\":1,\"angle\":2}}"}})"), 1, 1, 1, NO_OUTPUT},
    {"Angle90_7", wakeup("90.7"), 1, 1, 90, NO_OUTPUT},
    {"AngleMinus45", wakeup("-45"), 1, 1, -45, NO_OUTPUT},
    {"AngleMinus90_7", wakeup("-90.7"), 1, 1, -90, NO_OUTPUT},
    {"AngleZero", wakeup("0"), 1, 1, 0, NO_OUTPUT},
    {"AngleSaturates", wakeup("3e10"), 1, 1, INT_MAX, NO_OUTPUT},
    {"AngleNotANumber", wakeup(R"(\"33\")"), 1, 1, ANGLE_BEFORE, NO_ANGLE},
    {"MissingIvw", frame(4, R"({"content":{"info":"{\"kws\":{\"angle\":33}}"}})"), 1, 1,
     ANGLE_BEFORE, NO_ANGLE},
    {"MissingAngle", frame(4, R"({"content":{"info":"{\"ivw\":{\"azimuth\":33}}"}})"), 1, 1,
     ANGLE_BEFORE, NO_ANGLE},
    {"PayloadNotJson", frame(4, "angle 33"), 1, 1, ANGLE_BEFORE, NO_ANGLE},
    {"InfoNotAString", frame(4, R"({"content":{"info":{"ivw":{"angle":33}}}})"), 1, 1,
     ANGLE_BEFORE, NO_ANGLE},
    {"InfoTextNotJson", frame(4, R"({"content":{"info":"ivw angle 33"}})"), 1, 1, ANGLE_BEFORE,
     NO_ANGLE},
    {"ZeroByteEndsText", frame(4, record("21") + std::string(1, '\0') + "}}trailing"), 1, 1, 21,
     NO_OUTPUT},
    {"ZeroByteInsideRecord", frame(4, R"({"content":{"info":"{\"ivw)" + std::string(1, '\0') +
                                          R"(\":{\"angle\":21}}"}})"),
     1, 1, ANGLE_BEFORE, NO_ANGLE},
    {"Frame1024Bytes", frame(4, padded(record("16"), WAKEUP_MAX_PAYLOAD)), 1, 1, 16, NO_OUTPUT},
    {"OversizedHeaderDroppedAtOnce", cat({OVERSIZED_HEADER, wakeup("5")}), 1, 1, 5, NO_OUTPUT},
    {"OversizedFrameIsNoise", cat({OVERSIZED_HEADER, bytes_of(std::string(1017, 'x')), {0x00}}), 0,
     0, ANGLE_BEFORE, NO_OUTPUT},
    {"LengthFFFFIsOversized", cat({{0xA5, 0x01, 0x04, 0xFF, 0xFF, 0x00, 0x00}, wakeup("6")}), 1, 1,
     6, NO_OUTPUT},
    {"Length8000IsOversized", cat({{0xA5, 0x01, 0x04, 0x00, 0x80, 0x00, 0x00}, wakeup("6")}), 1, 1,
     6, NO_OUTPUT},
    {"TwoFramesBackToBack",
     cat({wakeup("11"), frame(4, R"({"content":{"info":"{\"kws\":{}}"}})")}), 1, 1, 11, NO_ANGLE},
};

INSTANTIATE_TEST_SUITE_P(Streams, WakeupParser, testing::ValuesIn(PARSER_CASES),
                         [](const testing::TestParamInfo<ParserCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(WakeupFrame, FrameBuilderMatchesTheDocumentedEmptyFrame) {
  // Compares the builder with bytes written out by hand. Without this, a mistake shared by the
  // builder and the parser could pass the whole table.
  EXPECT_EQ(frame(4, "", 0), EMPTY_WAKEUP);
}

TEST(WakeupFrame, DataTransIsHighTimes256PlusLow) {
  struct Row {
    uint8_t high, low;
    // Signed 16 bits: from a high byte of 0x80 upwards the result is negative, so 0x80 0x00 gives
    // -32768 and not 32768.
    int16_t value;
  };
  const Row rows[] = {{0x00, 0x2C, 44},   {0x01, 0x00, 256},     {0x03, 0xF8, 1016},
                      {0x7F, 0xFF, 32767}, {0x80, 0x00, -32768}, {0xFF, 0xFF, -1}};
  // The int casts print the bytes as numbers; a uint8_t would be streamed as a character.
  for (const Row &r : rows) EXPECT_EQ(data_trans(r.high, r.low), r.value) << int(r.high) << " " << int(r.low);
}

// check_sum works on the global Receive_Data, so the test writes its bytes there directly instead
// of going through the parser.
TEST(WakeupFrame, CheckSumNegatesTheSumOfTheFirstBytes) {
  const Bytes header = {0xA5, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00};
  std::copy(header.begin(), header.end(), Receive_Data.begin());
  EXPECT_EQ(check_sum(7), 0x56);
  // Over the first byte alone: 0x100 - 0xA5 = 0x5B.
  EXPECT_EQ(check_sum(1), 0x5B);
  EXPECT_EQ(check_sum(0), 0);
  // A negative count is treated like an empty range.
  EXPECT_EQ(check_sum(-3), 0);
  Receive_Data.fill(0xFF);
  // 0xFF + 0xFF = 0x1FE, of which 0xFE is kept, and its negation is 0x02.
  EXPECT_EQ(check_sum(2), 0x02);
  EXPECT_EQ(check_sum(RECEIVE_DATA_SIZE), 0x00);  // 1024 * 0xFF = 0x3FC00
  // Counts past the buffer are held to it.
  EXPECT_EQ(check_sum(RECEIVE_DATA_SIZE + 100), check_sum(RECEIVE_DATA_SIZE));
  // The buffer is shared with the parser cases, which expect it to be all zeros when they finish.
  Receive_Data.fill(0);
}

// ---- serial port helpers on a pseudo-terminal ----

struct Pty {
  // If openpty fails, path stays empty and the descriptors stay -1. A constructor cannot use
  // ASSERT macros, so tests check path before they use the object.
  Pty() {
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  // The object owns both descriptors and must not be copied, or they would be closed twice.
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // Everything that set_opt clears or replaces, switched on.
  void make_dirty() const {
    termios t{};
    tcgetattr(slave, &t);
    t.c_iflag |= ICRNL | IXON | INPCK | ISTRIP;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_cflag |= CSTOPB | PARODD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    // A speed other than the listener's 115200, so the listener fixture can tell from the speed
    // that the line has been configured.
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  termios attributes() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  // Starts from -1 so that a failed ioctl is not mistaken for an empty queue.
  int pending_input() const {
    int n = -1;
    ioctl(slave, FIONREAD, &n);
    return n;
  }
  int master = -1;
  int slave = -1;
  std::string path;
};

struct SetOptCase {
  const char *name;
  int32_t speed, bits;
  uint8_t parity;
  int32_t stop;
  speed_t speed_constant;
  // expect_raw_record adds the speed constant, because on Linux the speed is stored in c_cflag as
  // well.
  tcflag_t cflag;  // without the speed bits
  tcflag_t iflag;
  std::string out;
};

void PrintTo(const SetOptCase &c, std::ostream *os) { *os << c.name; }

class SetOpt : public testing::TestWithParam<SetOptCase> {};

constexpr tcflag_t LOCAL_READ = CLOCAL | CREAD;
constexpr tcflag_t PARITY_CHECK = INPCK | ISTRIP;

// Besides regular lines, the table fixes what unsupported arguments turn into: 57600 falls back to
// 9600, three stop bits to one, and a lower-case parity letter to none. Six data bits leave the
// size field at zero, which is CS5. Either parity also switches on INPCK and ISTRIP.
const SetOptCase SET_OPT_CASES[] = {
    {"Line115200_8N1", 115200, 8, 'N', 1, B115200, LOCAL_READ | CS8, 0, NO_OUTPUT},
    {"Line2400_7E2", 2400, 7, 'E', 2, B2400, LOCAL_READ | CS7 | PARENB | CSTOPB, PARITY_CHECK,
     NO_OUTPUT},
    {"Line4800_8O1", 4800, 8, 'O', 1, B4800, LOCAL_READ | CS8 | PARENB | PARODD, PARITY_CHECK,
     NO_OUTPUT},
    {"Line9600_8N2", 9600, 8, 'N', 2, B9600, LOCAL_READ | CS8 | CSTOPB, 0, NO_OUTPUT},
    {"Line460800", 460800, 8, 'N', 1, B460800, LOCAL_READ | CS8, 0, NO_OUTPUT},
    {"Line921600Printed", 921600, 8, 'N', 1, B921600, LOCAL_READ | CS8, 0, "B921600\n"},
    {"UnlistedSpeedIs9600", 57600, 8, 'N', 1, B9600, LOCAL_READ | CS8, 0, NO_OUTPUT},
    {"SixDataBitsLeaveFive", 9600, 6, 'N', 1, B9600, LOCAL_READ | CS5, 0, NO_OUTPUT},
    {"ThreeStopBitsIsOne", 9600, 8, 'N', 3, B9600, LOCAL_READ | CS8, 0, NO_OUTPUT},
    {"LowerCaseParityIsNone", 9600, 8, 'o', 1, B9600, LOCAL_READ | CS8, 0, NO_OUTPUT},
};

INSTANTIATE_TEST_SUITE_P(Lines, SetOpt, testing::ValuesIn(SET_OPT_CASES),
                         [](const testing::TestParamInfo<SetOptCase> &info) {
                           return std::string(info.param.name);
                         });

// Shared by the record passed to tcsetattr and the settings read back from the terminal. The mask
// leaves out the c_cflag bits that a pseudo-terminal overrides.
void expect_raw_record(const termios &t, const SetOptCase &c, tcflag_t cflag_mask) {
  EXPECT_EQ(t.c_iflag, c.iflag);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_cflag & cflag_mask, (c.cflag | c.speed_constant) & cflag_mask);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_line, 0);
  // This includes VMIN and VTIME, which make_dirty set to 1 and 5; with both at 0 a read returns
  // at once when nothing has arrived.
  for (int i = 0; i < NCCS; ++i) EXPECT_EQ(t.c_cc[i], 0) << "c_cc[" << i << "]";
  EXPECT_EQ(cfgetispeed(&t), c.speed_constant);
  EXPECT_EQ(cfgetospeed(&t), c.speed_constant);
}

TEST_P(SetOpt, ConfiguresEveryField) {
  const SetOptCase &c = GetParam();
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  pty.make_dirty();
  // Has to follow make_dirty, whose own tcsetattr call is recorded too and would otherwise be
  // counted below.
  set_attr_calls.clear();
  std::string out;
  {
    CapturedStdout captured;
    ASSERT_EQ(set_opt(pty.slave, c.speed, c.bits, c.parity, c.stop), 0);
    out = captured.text();
  }
  EXPECT_EQ(out, c.out);

  // Stops the test on a mismatch, since the next check reads element 0.
  ASSERT_EQ(set_attr_calls.size(), 1u);
  SCOPED_TRACE("record handed to tcsetattr");
  // A full mask: nothing has been overridden yet at this point, so all c_cflag bits are compared.
  expect_raw_record(set_attr_calls[0], c, ~tcflag_t{0});
  // The terminal itself, except what a pseudo-terminal always forces (8 bits, no parity).
  SCOPED_TRACE("read back with tcgetattr");
  expect_raw_record(pty.attributes(), c, ~tcflag_t{CSIZE | PARENB});
}

TEST(SetOptInput, DiscardsInputNotYetRead) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  termios raw = pty.attributes();
  // In the default line mode, "abc" without a newline would not count as readable, and the wait
  // for three bytes would time out.
  cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &raw), 0);
  ASSERT_EQ(write(pty.master, "abc", 3), 3);
  // The bytes must have reached the slave's queue before set_opt runs; otherwise an empty queue
  // afterwards would not prove that it was flushed.
  ASSERT_TRUE(eventually([&] { return pty.pending_input() == 3; }));
  ASSERT_EQ(set_opt(pty.slave, 115200, 8, 'N', 1), 0);
  EXPECT_EQ(pty.pending_input(), 0);
  char byte;
  EXPECT_EQ(read(pty.slave, &byte, 1), 0);  // VMIN 0, VTIME 0: returns at once
}

// A pipe is a valid descriptor but not a terminal, so the terminal calls fail with ENOTTY. set_opt
// must then return -1 without attempting to set attributes and without changing the descriptor's
// flags.
TEST(SetOptInput, NonTerminalFailsAfterReport) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int flags_before = fcntl(fds[0], F_GETFL);
  set_attr_calls.clear();
  std::string out, err;
  {
    CapturedStdout captured_out;
    CapturedStderr captured_err;
    EXPECT_EQ(set_opt(fds[0], 115200, 8, 'N', 1), -1);
    out = captured_out.text();
    err = captured_err.text();
  }
  EXPECT_EQ(err, std::string("SetupSerial 1: ") + strerror(ENOTTY) + "\n");
  EXPECT_EQ(out, NO_OUTPUT);
  EXPECT_TRUE(set_attr_calls.empty());
  EXPECT_EQ(fcntl(fds[0], F_GETFL), flags_before);
  close(fds[0]);
  close(fds[1]);
}

// open_port's note about standard input, by what standard input is.
TEST(OpenPort, OpensBlockingAndNotesStandardInput) {
  Pty pty;
  ASSERT_FALSE(pty.path.empty());
  struct Row {
    const char *stdin_path;
    std::string out;
  };
  const Row rows[] = {{"/dev/null", "standard input is not a terminal device\n"},
                      {pty.path.c_str(), NO_OUTPUT}};
  // Standard input is replaced in the loop; this duplicate lets the end of the test put it back
  // for whatever runs later in the process.
  const int saved_stdin = dup(STDIN_FILENO);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.stdin_path);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int in = open(row.stdin_path, O_RDONLY | O_NOCTTY);
    ASSERT_GE(in, 0);
    dup2(in, STDIN_FILENO);
    close(in);
    std::string out;
    int32_t fd;
    {
      CapturedStdout captured;
      fd = open_port(pty.path.c_str());
      out = captured.text();
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, row.out);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    // The port must be left in blocking mode.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    close(fd);
  }
  dup2(saved_stdin, STDIN_FILENO);
  close(saved_stdin);
}

TEST(OpenPort, MissingDeviceReported) {
  mic_test::TempDir dir;
  std::string err;
  int32_t fd;
  {
    CapturedStderr captured;
    fd = open_port(dir.file("ttyNONE").c_str());
    err = captured.text();
  }
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, std::string("Can't Open Serial Port: ") + strerror(ENOENT) + "\n");
}

// ---- the listener thread on a pseudo-terminal ----

class WakeupListener : public testing::Test {
 protected:
  void SetUp() override {
    // The listener never ends and is the parser's only caller: one per process. ctest runs
    // every test case in a process of its own.
    static bool listener_started = false;
    // A skip in SetUp also skips the test body, so a second listener test in one process neither
    // starts another thread nor fails.
    if (listener_started) GTEST_SKIP() << "a listener already runs in this process";
    listener_started = true;
    ASSERT_FALSE(pty.path.empty());
    // Known standard input, so the listener's start-up output is known too.
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    close(in);
    // Done before the thread starts, so that the raw state awaited below can come from the
    // listener's own set-up and not from the initial settings.
    pty.make_dirty();
    // In place before the thread runs, so its first line of output is caught.
    captured = std::make_unique<CapturedStdout>();
    // Never returns: detached, it ends with this test's process.
    std::thread(serial_wakeup_listener, pty.path.c_str()).detach();
    // Configured (and its input flushed) once the line reads back raw at 115200.
    ASSERT_TRUE(eventually([&] {
      termios t = pty.attributes();
      return t.c_lflag == 0 && cfgetispeed(&t) == B115200;
    }));
  }

  // A failed ASSERT in here leaves just this helper; the calling test goes on.
  void send(const Bytes &stream) {
    ASSERT_EQ(write(pty.master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  }
  bool printed(const std::string &needle, int times = 1) {
    // Succeeds once the text has appeared at least this many times, and reads the whole captured
    // output again on each poll.
    return eventually([&] { return mic_test::count_of(captured->text(), needle) >= times; });
  }

  Pty pty;
  std::unique_ptr<CapturedStdout> captured;
};

TEST_F(WakeupListener, DeliversBytesInOrder) {
  angle_int.store(ANGLE_BEFORE);
  send(cat({{0x00, 0x42}, wakeup("1"), wrong_checksum(wakeup("9")),
            frame(4, R"({"content":{"info":"{}"}})"), wakeup("2"), {0x13}}));
  // Angle 2 belongs to the last frame, so by now the earlier frames have been handled and their
  // messages printed. The output can then be compared in full without another wait.
  ASSERT_TRUE(eventually([] { return angle_int.load() == 2; }));
  EXPECT_EQ(if_awake.load(), 1);
  EXPECT_EQ(captured->text(), "standard input is not a terminal device\n" + CHECK_FAILED + NO_ANGLE);
}

TEST_F(WakeupListener, HoldsRecordFinishWhileAwakeAndLetsTheStopStand) {
  send(wakeup("45"));
  ASSERT_TRUE(eventually([] { return angle_int.load() == 45; }));
  EXPECT_EQ(if_awake.load(), 1);
  // The parser set record_finish; the listener's passes take it back to 0, on a silent line too.
  for (int i = 0; i < 20; ++i) {
    // Setting the flag to 1 by hand and seeing it fall back to 0 shows that the reset is repeated
    // on each pass, not done once per wake-up frame.
    ASSERT_TRUE(eventually([] { return record_finish.load() == 0; })) << "round " << i;
    record_finish.store(1);
  }
  ASSERT_TRUE(eventually([] { return record_finish.load() == 0; }));

  stop_pending_recording();
  // Passes that demonstrably ran after the stop: a frame of 200 bytes, read one byte a pass,
  // whose checksum failure the parser reports at its end.
  send(wrong_checksum(frame(4, std::string(192, 'x'))));
  // The frame is 7 + 192 + 1 = 200 bytes long. Its bad checksum keeps it from setting the flags,
  // so it serves purely as evidence that the listener kept running.
  ASSERT_TRUE(printed(CHECK_FAILED));
  // The stop left record_finish at 1 and if_awake at 0; a pass that still acted on the old
  // if_awake would have cleared record_finish.
  EXPECT_EQ(record_finish.load(), 1);
  EXPECT_EQ(if_awake.load(), 0);
}

TEST(WakeupListenerDevice, MissingDeviceEndsTheThread) {
  struct stat st;
  if (stat(WAKEUP_SERIAL_DEVICE, &st) == 0) GTEST_SKIP() << WAKEUP_SERIAL_DEVICE << " exists here";
  int out_pipe[2], err_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  ASSERT_EQ(pipe(err_pipe), 0);
  // The thread runs in a child process, so its output can be collected through pipes and a hang
  // can be ended with a kill.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Three distinct values outside the flags' usual 0 and 1, so a write by the thread shows up.
    if_awake.store(7);
    record_finish.store(8);
    angle_int.store(9);
    pthread_t listener;
    // Preset to a non-null address, so a null afterwards must have come from the thread's return
    // value.
    void *result = &listener;
    if (pthread_create(&listener, nullptr, com_wakeup, nullptr) != 0) _exit(3);
    pthread_join(listener, &result);
    // _exit does not flush stdio buffers, so text still waiting in stdout would be lost.
    fflush(stdout);
    const bool untouched = if_awake.load() == 7 && record_finish.load() == 8 && angle_int.load() == 9;
    _exit(result == nullptr ? (untouched ? 0 : 2) : 1);
  }
  // The parent has to give up its copies of the write ends, or the reads below would never see end
  // of file after the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  int status = -1;
  if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    kill(child, SIGKILL);
    // Collects the killed child so that it does not remain as a zombie.
    waitpid(child, &status, 0);
    FAIL() << "the listener did not end";
  }
  const std::string out = mic_test::read_until_closed(out_pipe[0], 5000);
  const std::string err = mic_test::read_until_closed(err_pipe[0], 5000);
  close(out_pipe[0]);
  close(err_pipe[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: thread returned non-null, 2: flags touched";
  EXPECT_EQ(out, "open /dev/quillmar_mic is failed\n");
  EXPECT_EQ(err, std::string("Can't Open Serial Port: ") + strerror(ENOENT) + "\n");
}

// ---- the listener's flag step against the watchdog's stop (run under ThreadSanitizer too) ----

TEST(WakeupFlagRace, StopIsNeverLost) {
  constexpr int ROUNDS = 20000;
  std::atomic<int32_t> passes{0};
  std::atomic<bool> done{false};
  // The listener's pass without its pause, so the two threads meet as often as possible.
  std::thread listener([&] {
    while (!done.load()) {
      clear_record_finish_while_awake();
      passes.fetch_add(1);
      // Wakes wait_passes, which sleeps on this counter.
      passes.notify_all();
    }
  });
  // Waiting for two more passes guarantees one that began after the call: the first may already
  // have been under way, but the second cannot have been.
  auto wait_passes = [&](int32_t n) {
    const int32_t target = passes.load() + n;
    for (int32_t seen = passes.load(); seen < target; seen = passes.load()) passes.wait(seen);
  };

  const Bytes wake = wakeup("90");
  int not_held = 0;
  int lost = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    // Fed from this thread alone; the other thread runs just the flag step, so the parser still
    // has a single caller.
    feed(wake);  // if_awake = 1, record_finish = 1
    wait_passes(2);
    // Counted instead of asserted, so a failure gives one total rather than thousands of messages.
    if (record_finish.load() != 0) ++not_held;
    stop_pending_recording();  // meets the listener's passes at a random point
    wait_passes(2);            // any pass that had seen if_awake set has finished now
    // After a stop that held, if_awake is 0 and record_finish is 1. Both at 0 means a late pass
    // wiped out the stop.
    if (if_awake.load() == 0 && record_finish.load() == 0) ++lost;
  }
  // Must come before join, because the listener loop ends on this flag alone.
  done.store(true);
  listener.join();
  EXPECT_EQ(not_held, 0);
  EXPECT_EQ(lost, 0) << "of " << ROUNDS << " stops";
}

}  // namespace
