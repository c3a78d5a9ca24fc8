#include "client_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
constexpr uint16_t SAMPLE_BITS = 16;
// The ds64 chunk's body: RIFF size, data size and sample count (8 bytes each), table length.
constexpr uint32_t DS64_BODY = 28;
// KSDATAFORMAT_SUBTYPE_PCM, the sub-format of an extensible header.
constexpr std::array<uint8_t, 16> SUBTYPE_PCM = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct header_t {
  std::array<uint8_t, 128> bytes{};
  size_t size = 0;
};

OUTPUT_KIND_T open_kind = OUTPUT_NONE;
int out_fd = -1;
bool out_is_stdout = false;
// A regular file: its header is rewritten in place, at header_at (where standard output stood).
bool seekable = false;
off_t header_at = 0;
// A pipe: its header goes out with the first frames.
bool header_pending = false;
uint64_t stream_data_bytes = 0;  // the data length a pipe's header announces; 0: the maximum
uint32_t out_channels = 0;
uint32_t out_rate = 0;
uint64_t data_bytes = 0;
std::string created_path;  // the file that output_open created, for output_discard
std::string last_error;

int32_t fail(int err) {
  last_error = strerror(err);
  return err == EPIPE ? OUTPUT_READER_GONE : -1;
}

void put(header_t &h, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) h.bytes[h.size++] = static_cast<uint8_t>(value >> (8 * i));
}
void put_tag(header_t &h, const char *tag) {
  memcpy(h.bytes.data() + h.size, tag, 4);
  h.size += 4;
}

// The header for `data` bytes of samples. A file keeps room for a ds64 chunk (a JUNK chunk) and
// turns into RF64 once its RIFF size passes 32 bits; a pipe's header has no room and announces
// `data` bytes, or the maximum for data 0.
header_t build_header(uint64_t data, bool room_for_ds64) {
  const bool extensible = open_kind == OUTPUT_WAVEX;
  const uint32_t fmt_size = extensible ? 40 : 16;
  const uint64_t header_size = 12 + (room_for_ds64 ? 8 + DS64_BODY : 0) + 8 + fmt_size + 8;
  const uint64_t riff_size = header_size - 8 + data;
  const bool rf64 = room_for_ds64 && riff_size > UINT32_MAX;
  const bool at_max = rf64 || (!room_for_ds64 && (data == 0 || riff_size > UINT32_MAX));
  const uint32_t block_align = out_channels * SAMPLE_BITS / 8;
  header_t h;
  put_tag(h, rf64 ? "RF64" : "RIFF");
  put(h, at_max ? UINT32_MAX : riff_size, 4);
  put_tag(h, "WAVE");
  if (room_for_ds64) {
    put_tag(h, rf64 ? "ds64" : "JUNK");
    put(h, DS64_BODY, 4);
    put(h, rf64 ? riff_size : 0, 8);
    put(h, rf64 ? data : 0, 8);
    put(h, rf64 ? data / block_align : 0, 8);
    put(h, 0, 4);  // no table
  }
  put_tag(h, "fmt ");
  put(h, fmt_size, 4);
  put(h, extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM, 2);
  put(h, out_channels, 2);
  put(h, out_rate, 4);
  put(h, static_cast<uint64_t>(out_rate) * block_align, 4);
  put(h, block_align, 2);
  put(h, SAMPLE_BITS, 2);
  if (extensible) {
    put(h, 22, 2);           // the extension's size
    put(h, SAMPLE_BITS, 2);  // valid bits per sample
    put(h, 0, 4);            // no speaker positions: the channels are microphones
    memcpy(h.bytes.data() + h.size, SUBTYPE_PCM.data(), SUBTYPE_PCM.size());
    h.size += SUBTYPE_PCM.size();
  }
  put_tag(h, "data");
  put(h, at_max ? UINT32_MAX : data, 4);
  return h;
}

int32_t write_all(const void *data, size_t bytes) {
  const char *at = static_cast<const char *>(data);
  while (bytes > 0) {
    ssize_t n = write(out_fd, at, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    at += n;
    bytes -= static_cast<size_t>(n);
  }
  return 0;
}

int32_t write_header_in_place() {
  header_t h = build_header(data_bytes, true);
  if (pwrite(out_fd, h.bytes.data(), h.size, header_at) != static_cast<ssize_t>(h.size)) return fail(errno);
  return 0;
}

// A descriptor for path, created (or emptied, when it is there already); created_path names a
// file that was not there before.
int open_path(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    created_path = path;
    return fd;
  }
  if (errno == EEXIST) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd;
}

}  // namespace

int32_t output_open(OUTPUT_KIND_T kind, const char *path, uint32_t channels, uint32_t rate, uint64_t expected_frames) {
  output_close();
  created_path.clear();
  out_channels = channels;
  out_rate = rate;
  data_bytes = 0;
  if (kind == OUTPUT_NONE) return 0;
  out_is_stdout = strcmp(path, "-") == 0;
  out_fd = out_is_stdout ? STDOUT_FILENO : open_path(path);
  if (out_fd < 0) return fail(errno);
  open_kind = kind;
  if (kind == OUTPUT_RAW) return 0;

  // Only a regular file takes a header that is rewritten (standard output appending to one
  // would move the rewrites to its end).
  struct stat st {};
  seekable = fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode) && (fcntl(out_fd, F_GETFL) & O_APPEND) == 0;
  header_at = seekable ? lseek(out_fd, 0, SEEK_CUR) : 0;
  if (header_at < 0) seekable = false;
  if (!seekable) {
    // Written with the first frames, so that a run that gets none leaves the pipe empty.
    header_pending = true;
    stream_data_bytes = expected_frames * channels * (SAMPLE_BITS / 8);
    return 0;
  }
  header_t h = build_header(0, true);
  int32_t result = write_all(h.bytes.data(), h.size);
  if (result != 0) {
    std::string why = last_error;
    output_discard();
    last_error = why;
  }
  return result;
}

int32_t output_write(const int16_t *samples, size_t frames) {
  if (open_kind == OUTPUT_NONE) return 0;
  if (header_pending) {
    header_t h = build_header(stream_data_bytes, false);
    int32_t result = write_all(h.bytes.data(), h.size);
    if (result != 0) return result;
    header_pending = false;
  }
  size_t bytes = frames * out_channels * sizeof(int16_t);
  int32_t result = write_all(samples, bytes);
  if (result == 0) data_bytes += bytes;
  return result;
}

int32_t output_sync(void) {
  if (open_kind == OUTPUT_NONE || open_kind == OUTPUT_RAW || !seekable) return 0;
  return write_header_in_place();
}

int32_t output_close(void) {
  if (open_kind == OUTPUT_NONE) return 0;
  int32_t result = output_sync();
  if (!out_is_stdout && close(out_fd) != 0 && result == 0) result = fail(errno);
  out_fd = -1;
  open_kind = OUTPUT_NONE;
  header_pending = false;
  return result;
}

void output_discard(void) {
  std::string created = created_path;
  created_path.clear();
  if (open_kind != OUTPUT_NONE && !out_is_stdout) close(out_fd);
  out_fd = -1;
  open_kind = OUTPUT_NONE;
  header_pending = false;
  if (!created.empty()) unlink(created.c_str());
}

const std::string &output_error(void) { return last_error; }
