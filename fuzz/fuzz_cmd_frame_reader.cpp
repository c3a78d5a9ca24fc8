// libFuzzer target for the command frame reader, which finds frames in a client task's reads.
//
// The first input byte picks the mode.
// Even: the rest describes frames built by pack_cmd_msg, each as [data length][command]
// [sub-command][length byte][data...][split]; a length byte other than 0 replaces the one
// pack_cmd_msg wrote, as a client that leaves it at any value would send it, wherever the frame's
// tail is then still the first one and no head stands inside it. The frames are sent back to back
// in reads whose sizes come from the split bytes. Every block the reader hands out must be one of
// the frames, in order, and the parser's lines for them must be those of the frames handed to it
// one by one.
// Odd: the rest is any byte stream, read in pieces whose sizes come from its first byte. Every
// block must be a frame that the parser takes (or a rejected block that it refuses), no byte may
// be lost, doubled or reordered, and what waits between reads stays below one frame.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pro_cmd_manage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The parser logs on stdout: into a memory file here, so that its lines can be compared.
int log_fd = -1;

std::string take_log() {
  fflush(stdout);
  std::string text;
  off_t size = lseek(log_fd, 0, SEEK_END);
  text.resize(static_cast<size_t>(size));
  if (size > 0 && pread(log_fd, text.data(), text.size(), 0) != size) abort();
  if (ftruncate(log_fd, 0) != 0 || lseek(log_fd, 0, SEEK_SET) != 0) abort();
  return text;
}

// The blocks the reader hands out for `stream` read in pieces of the given sizes (cycled);
// each one's kind is checked against the parser's result on it, and what waits stays bounded.
std::vector<Bytes> read_in_pieces(const Bytes &stream, const std::vector<uint32_t> &sizes, Bytes *waiting) {
  static CMD_FRAME_READER_T reader;
  cmd_frame_reader_init(&reader);
  std::vector<Bytes> blocks;
  size_t at = 0;
  for (size_t piece = 0; at < stream.size(); ++piece) {
    uint32_t size = sizes[piece % sizes.size()];
    if (size > stream.size() - at) size = static_cast<uint32_t>(stream.size() - at);
    if (cmd_frame_reader_push(&reader, stream.data() + at, size) != 1) abort();
    at += size;
    const uint8_t *block = nullptr;
    uint32_t len = 0;
    for (int32_t kind; (kind = cmd_frame_reader_next(&reader, &block, &len)) != CMD_BLOCK_NONE;) {
      int32_t result = unpack_cmd_msg(block, len);
      bool refused = result == -2 || result == -3;
      if (len == 0 || (kind == CMD_BLOCK_FRAME) == refused) abort();
      if (kind == CMD_BLOCK_FRAME && len > CMD_FRAME_MAX_LEN) abort();
      blocks.emplace_back(block, block + len);
    }
    if (reader.len - reader.start > CMD_FRAME_MAX_LEN - 1) abort();
  }
  waiting->assign(reader.bytes + reader.start, reader.bytes + reader.len);
  return blocks;
}

// True when the frame's own tail is the first one that makes it a frame and no head stands
// inside it: then its tail alone tells where it ends.
bool found_by_its_tail(const uint8_t *frame, uint32_t len) {
  for (uint32_t j = 1; j + 1 < len; ++j)
    if (frame[j] == 0x7E && frame[j + 1] == 0x7E) return false;
  for (uint32_t k = CMD_FRAME_MIN_LEN; k < len; ++k)
    if (frame[k - 2] == 0xEE && frame[k - 1] == 0xEE) return false;
  return true;
}

void frames_in_any_split(const uint8_t *data, size_t size) {
  std::vector<Bytes> frames;
  std::vector<uint32_t> sizes;
  Bytes stream;
  size_t at = 0;
  while (at + 4 <= size) {
    uint32_t data_len = data[at] % (CMD_FRAME_MAX_DATA + 1);
    uint8_t cmd = data[at + 1];
    uint8_t sub = data[at + 2];
    uint8_t length_byte = data[at + 3];
    at += 4;
    if (data_len > size - at) data_len = static_cast<uint32_t>(size - at);
    uint8_t frame[CMD_FRAME_MAX_LEN];
    int32_t len = pack_cmd_msg(frame, sizeof frame, cmd, sub, data + at, data_len);
    if (len < static_cast<int32_t>(CMD_FRAME_MIN_LEN)) abort();
    if (length_byte != 0) {
      const uint8_t built_length_byte = frame[2];
      frame[2] = length_byte;
      if (!found_by_its_tail(frame, static_cast<uint32_t>(len))) frame[2] = built_length_byte;
    }
    at += data_len;
    frames.emplace_back(frame, frame + len);
    stream.insert(stream.end(), frame, frame + len);
    if (at < size) sizes.push_back(1 + data[at++] * 4u);  // 1 to 1021 bytes
  }
  if (frames.empty()) return;
  if (sizes.empty()) sizes.push_back(CMD_FRAME_READ_MAX);

  take_log();
  for (const Bytes &frame : frames) unpack_cmd_msg(frame.data(), static_cast<uint32_t>(frame.size()));
  const std::string one_by_one = take_log();
  Bytes waiting;
  std::vector<Bytes> blocks = read_in_pieces(stream, sizes, &waiting);
  const std::string split = take_log();
  if (blocks != frames || !waiting.empty() || split != one_by_one) abort();
}

void any_bytes(const uint8_t *data, size_t size) {
  if (size == 0) return;
  // Piece sizes from 1 to 1024 bytes, varied by the first byte.
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < 8; ++i) sizes.push_back(1 + (data[0] * (i + 7) * 37u) % CMD_FRAME_READ_MAX);
  const Bytes stream(data + 1, data + size);
  Bytes waiting;
  std::vector<Bytes> blocks = read_in_pieces(stream, sizes, &waiting);
  take_log();
  Bytes joined;
  for (const Bytes &block : blocks) joined.insert(joined.end(), block.begin(), block.end());
  joined.insert(joined.end(), waiting.begin(), waiting.end());
  if (joined != stream) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  log_fd = memfd_create("parser_log", MFD_CLOEXEC);
  if (log_fd < 0 || dup2(log_fd, STDOUT_FILENO) < 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0)
    frames_in_any_split(data + 1, size - 1);
  else
    any_bytes(data + 1, size - 1);
  return 0;
}
