// The client's output: the received frames as a WAV file or raw bytes, written in blocks.
#include "client_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "monotonic_time.h"

namespace {

constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
constexpr uint16_t SAMPLE_BITS = 16;
// The ds64 chunk's body: RIFF size, data size and sample count (8 bytes each), table length.
constexpr uint32_t DS64_BODY = 28;
// KSDATAFORMAT_SUBTYPE_PCM, the sub-format of an extensible header.
constexpr std::array<uint8_t, 16> SUBTYPE_PCM = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// One write per block: a period of the stream is 1.5 KiB, 4 ms, and a write per period costs
// more CPU than the rest of the client.
constexpr size_t BLOCK_BYTES = 64 * 1024;
constexpr int64_t BLOCK_MS = 100;

OUTPUT_KIND_T open_kind = OUTPUT_NONE;
int out_fd = -1;
bool out_is_stdout = false;
// A regular file: its header is rewritten in place, at header_at (where standard output stood).
bool seekable = false;
off_t header_at = 0;
// A regular file of either kind: a failed write is cut back to its last whole frame there.
bool regular = false;
off_t content_at = 0;            // where the file's header (or a raw file's frames) begins
size_t header_in_file = 0;       // bytes of header written before the frames
uint64_t earlier_frames = 0;     // frames in the numbered files finished before the open one
// A pipe: its header goes out with the first frames.
bool header_pending = false;
uint64_t stream_data_bytes = 0;  // the data length a pipe's header announces; 0: the maximum
uint32_t stream_channels = 0;
uint32_t out_rate = 0;
output_layout_t layout;          // layout.channels holds every channel when none was chosen
std::string base_path;
uint32_t file_number = 0;        // of the open file; 0 without numbered files
uint64_t file_frames = 0;        // frames taken into the open file, waiting ones too
uint64_t data_bytes = 0;         // written into the open file
std::vector<uint8_t> pending;    // frames of the file's channels, not yet written
int64_t pending_since_ms = 0;
int32_t failed = 0;              // the failure that stays, once a write failed
std::string created_path;        // the file that output_open created, for output_discard
std::string last_error;

int32_t fail(int err) {
  last_error = strerror(err);
  failed = err == EPIPE ? OUTPUT_READER_GONE : -1;
  return failed;
}

struct header_t {
  std::array<uint8_t, 128> bytes{};
  size_t size = 0;
};

void put(header_t &h, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) h.bytes[h.size++] = static_cast<uint8_t>(value >> (8 * i));
}
void put_tag(header_t &h, const char *tag) {
  memcpy(h.bytes.data() + h.size, tag, 4);
  h.size += 4;
}

// A file keeps room for a ds64 chunk (a JUNK chunk) and turns into RF64 once its RIFF size
// passes 32 bits; a pipe's header has no room and announces `data` bytes, or the maximum for 0.
header_t build_header(OUTPUT_KIND_T kind, uint32_t channels, uint32_t rate, uint64_t data, bool room_for_ds64) {
  const bool extensible = kind == OUTPUT_WAVEX;
  const uint32_t fmt_size = extensible ? 40 : 16;
  const uint64_t header_size = 12 + (room_for_ds64 ? 8 + DS64_BODY : 0) + 8 + fmt_size + 8;
  const uint64_t riff_size = header_size - 8 + data;
  const bool rf64 = room_for_ds64 && riff_size > UINT32_MAX;
  const bool at_max = rf64 || (!room_for_ds64 && (data == 0 || riff_size > UINT32_MAX));
  const uint32_t block_align = channels * SAMPLE_BITS / 8;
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
  put(h, channels, 2);
  put(h, rate, 4);
  put(h, static_cast<uint64_t>(rate) * block_align, 4);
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

header_t file_header(uint64_t data, bool room_for_ds64) {
  return build_header(open_kind, static_cast<uint32_t>(layout.channels.size()), out_rate, data, room_for_ds64);
}

// *done gets the bytes that reached the descriptor, a failed call's first part too.
int32_t write_all(const void *data, size_t bytes, size_t *done = nullptr) {
  const char *at = static_cast<const char *>(data);
  if (done) *done = 0;
  while (bytes > 0) {
    ssize_t n = write(out_fd, at, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    at += n;
    bytes -= static_cast<size_t>(n);
    if (done) *done += static_cast<size_t>(n);
  }
  return 0;
}

// Cuts the open file to `size` bytes; a failure leaves it as it is (nothing better is left).
void cut_file(off_t size) {
  if (ftruncate(out_fd, size) != 0) return;
}

size_t file_frame_bytes() { return layout.channels.size() * (SAMPLE_BITS / 8); }

// After a failed write (a full disk): a regular file is cut back to the last whole frame that
// reached it, and a WAV header in place says exactly that many, so the file stays whole. The
// failure's reason stays the one reported.
void keep_whole_frames() {
  data_bytes -= data_bytes % file_frame_bytes();
  if (!regular || out_fd < 0) return;
  cut_file(content_at + static_cast<off_t>(header_in_file + data_bytes));
  if (open_kind == OUTPUT_RAW || !seekable) return;
  header_t h = file_header(data_bytes, true);
  if (pwrite(out_fd, h.bytes.data(), h.size, header_at) != static_cast<ssize_t>(h.size)) return;
}

// Writes the frames that wait (a pipe's header first).
int32_t flush_pending() {
  if (failed != 0) return failed;
  if (pending.empty()) return 0;
  if (header_pending) {
    header_t h = file_header(stream_data_bytes, false);
    size_t done = 0;
    int32_t r = write_all(h.bytes.data(), h.size, &done);
    header_in_file = done;
    if (r != 0) {
      // Part of a header and no frame: nothing of it is kept.
      if (regular && out_fd >= 0) cut_file(content_at);
      header_in_file = 0;
      return failed;
    }
    header_pending = false;
  }
  size_t done = 0;
  int32_t r = write_all(pending.data(), pending.size(), &done);
  data_bytes += done;
  if (r != 0) {
    keep_whole_frames();
    return failed;
  }
  pending.clear();
  return 0;
}

int32_t write_header_in_place() {
  if (open_kind == OUTPUT_RAW || !seekable) return 0;
  header_t h = file_header(data_bytes, true);
  if (pwrite(out_fd, h.bytes.data(), h.size, header_at) != static_cast<ssize_t>(h.size)) return fail(errno);
  return 0;
}

// A descriptor for path, created (or emptied, when it is there already); created_path names a
// file that was not there before.
int open_path(const char *path, bool *created) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  *created = fd >= 0;
  if (fd >= 0) {
    if (created_path.empty()) created_path = path;
    return fd;
  }
  if (errno == EEXIST) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd;
}

// Opens the file of file_number (or the one path) and, for a WAV into a regular file, writes
// its first header. 0 or -1.
int32_t open_file() {
  std::string path = file_number == 0 ? base_path : output_file_name(base_path, file_number);
  out_is_stdout = path == "-";
  bool created_now = false;
  out_fd = out_is_stdout ? STDOUT_FILENO : open_path(path.c_str(), &created_now);
  if (out_fd < 0) return fail(errno);
  file_frames = 0;
  data_bytes = 0;
  header_in_file = 0;
  // Only a regular file takes a header that is rewritten (standard output appending to one
  // would move the rewrites to its end).
  struct stat st {};
  regular = fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode);
  bool appending = (fcntl(out_fd, F_GETFL) & O_APPEND) != 0;
  content_at = regular ? (appending ? st.st_size : lseek(out_fd, 0, SEEK_CUR)) : 0;
  if (content_at < 0) regular = false;
  seekable = regular && !appending;
  header_at = seekable ? content_at : 0;
  if (open_kind == OUTPUT_RAW) return 0;
  if (!seekable) {
    // Written with the first frames, so that a run that gets none leaves the pipe empty.
    header_pending = true;
    return 0;
  }
  header_t h = file_header(0, true);
  size_t done = 0;
  if (write_all(h.bytes.data(), h.size, &done) == 0) {
    header_in_file = done;
    return 0;
  }
  // A header cut short holds no frame: the file goes (or, when it was there before, is left
  // empty), so that no file of the recording is a broken one.
  if (created_now) {
    unlink(path.c_str());
    if (created_path == path) created_path.clear();
  } else if (regular) {
    cut_file(content_at);
  }
  if (!out_is_stdout) close(out_fd);
  out_fd = -1;
  return failed;
}

// Finishes the open file: what waits, the header, the descriptor.
int32_t close_file() {
  if (out_fd < 0) return failed;
  int32_t result = flush_pending();
  if (result == 0) result = write_header_in_place();
  if (!out_is_stdout && close(out_fd) != 0 && result == 0) result = fail(errno);
  out_fd = -1;
  header_pending = false;
  earlier_frames += data_bytes / file_frame_bytes();
  data_bytes = 0;
  return result;
}

// The open file's frames, as the file keeps them, appended to what waits.
void take_frames(const int16_t *samples, size_t frames) {
  const size_t kept = layout.channels.size();
  size_t at = pending.size();
  pending.resize(at + frames * kept * sizeof(int16_t));
  if (kept == stream_channels) {
    memcpy(pending.data() + at, samples, frames * kept * sizeof(int16_t));
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    const int16_t *frame = samples + f * stream_channels;
    for (uint32_t c : layout.channels) {
      memcpy(pending.data() + at, &frame[c], sizeof(int16_t));
      at += sizeof(int16_t);
    }
  }
}

}  // namespace

int32_t output_open(OUTPUT_KIND_T kind, const char *path, uint32_t channels, uint32_t rate, uint64_t expected_frames,
                    const output_layout_t &chosen) {
  output_close();
  created_path.clear();
  last_error.clear();
  failed = 0;
  pending.clear();
  earlier_frames = 0;
  data_bytes = 0;
  stream_channels = channels;
  out_rate = rate;
  layout = chosen;
  if (layout.channels.empty())
    for (uint32_t c = 0; c < channels; ++c) layout.channels.push_back(c);
  for (uint32_t c : layout.channels) {
    if (c >= channels) {
      last_error = "no channel " + std::to_string(c) + " in a stream of " + std::to_string(channels);
      return -1;
    }
  }
  if (kind == OUTPUT_NONE) return 0;
  base_path = path;
  if (layout.frames_per_file > 0 && base_path == "-") {
    last_error = "numbered files need a file name, not standard output";
    return -1;
  }
  file_number = layout.frames_per_file > 0 ? 1 : 0;
  stream_data_bytes = expected_frames * layout.channels.size() * (SAMPLE_BITS / 8);
  pending.reserve(2 * BLOCK_BYTES);
  open_kind = kind;
  if (open_file() != 0) {
    std::string why = last_error;
    output_discard();
    last_error = why;
    return -1;
  }
  return 0;
}

int32_t output_write(const int16_t *samples, size_t frames) {
  if (open_kind == OUTPUT_NONE) return 0;
  if (failed != 0) return failed;
  while (frames > 0) {
    if (layout.frames_per_file > 0 && file_frames == layout.frames_per_file) {
      // The next frame opens the next file: no file is left without frames.
      if (close_file() != 0) return failed;
      ++file_number;
      if (open_file() != 0) {
        --file_number;  // that file is not there: the count names those that hold frames
        return failed;
      }
    }
    size_t take = frames;
    if (layout.frames_per_file > 0 && layout.frames_per_file - file_frames < take)
      take = static_cast<size_t>(layout.frames_per_file - file_frames);
    if (pending.empty()) pending_since_ms = monotonic_ms();
    take_frames(samples, take);
    file_frames += take;
    samples += take * stream_channels;
    frames -= take;
    if (pending.size() >= BLOCK_BYTES || monotonic_ms() - pending_since_ms >= BLOCK_MS) {
      if (flush_pending() != 0) return failed;
    }
  }
  return 0;
}

int32_t output_sync(void) {
  if (open_kind == OUTPUT_NONE) return 0;
  if (flush_pending() != 0) return failed;
  return write_header_in_place();
}

int32_t output_close(void) {
  if (open_kind == OUTPUT_NONE) return 0;
  int32_t result = close_file();
  open_kind = OUTPUT_NONE;
  pending.clear();
  return result;
}

void output_discard(void) {
  std::string created = created_path;
  created_path.clear();
  if (open_kind != OUTPUT_NONE && out_fd >= 0 && !out_is_stdout) close(out_fd);
  out_fd = -1;
  open_kind = OUTPUT_NONE;
  header_pending = false;
  pending.clear();
  if (!created.empty()) unlink(created.c_str());
}

const std::string &output_error(void) { return last_error; }

std::string output_file_name(const std::string &path, uint32_t number) {
  char suffix[16];
  snprintf(suffix, sizeof suffix, "-%02u", number);
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // Only a dot within the last name, and not its first character (".wav" has no extension).
  bool has_extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  if (!has_extension) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

uint32_t output_file_count(void) { return file_number == 0 ? 1 : file_number; }

uint64_t output_frames_written(void) {
  size_t frame_bytes = file_frame_bytes();
  return frame_bytes == 0 ? 0 : earlier_frames + data_bytes / frame_bytes;
}

int32_t output_can_create(const std::string &path) {
  if (path == "-") return 0;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) && access(path.c_str(), W_OK) != 0 ? errno : 0;
    if (err != 0) last_error = strerror(err);
    return err == 0 ? 0 : -1;
  }
  if (errno != ENOENT) {
    last_error = strerror(errno);
    return -1;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int err = 0;
  if (stat(dir.c_str(), &st) != 0)
    err = errno;
  else if (!S_ISDIR(st.st_mode))
    err = ENOTDIR;
  else if (access(dir.c_str(), W_OK | X_OK) != 0)
    err = errno;
  if (err != 0) last_error = strerror(err);
  return err == 0 ? 0 : -1;
}

std::vector<uint8_t> output_wav_header(OUTPUT_KIND_T kind, uint32_t channels, uint32_t rate, uint64_t data_bytes,
                                       bool rewritable) {
  header_t h = build_header(kind, channels, rate, data_bytes, rewritable);
  return std::vector<uint8_t>(h.bytes.begin(), h.bytes.begin() + static_cast<long>(h.size));
}
