#include "client_output.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

OUTPUT_KIND_T open_kind = OUTPUT_NONE;
SNDFILE *wav = nullptr;
int raw_fd = -1;
bool raw_is_stdout = false;
// The file that output_open created, for output_discard.
std::string created_path;
uint32_t frame_samples = 0;
std::string last_error;

int32_t fail(const std::string &why) {
  last_error = why;
  return -1;
}

// A descriptor for path, created (or emptied, when it is there already); created_path names
// a file that was not there before.
int open_file(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    created_path = path;
    return fd;
  }
  if (errno == EEXIST) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(strerror(errno));
  return fd;
}

int32_t open_wav(const char *path, uint32_t channels, uint32_t rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  // RF64 with its downgrade: a file that stays below 4 GiB is closed as a plain RIFF WAV, a
  // longer one becomes RF64 in place (libsndfile reserves the room for that in the header).
  info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
  if (strcmp(path, "-") == 0) {
    // The header is rewritten at the end, which a pipe cannot take.
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
      return fail("a WAV file needs a seekable output; standard output is not a file (use --raw - for a pipe)");
    wav = sf_open_fd(STDOUT_FILENO, SFM_WRITE, &info, SF_FALSE);
  } else {
    int fd = open_file(path);
    if (fd < 0) return -1;
    wav = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  }
  if (wav == nullptr) return fail(sf_strerror(nullptr));
  sf_command(wav, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  return 0;
}

int32_t open_raw(const char *path) {
  if (strcmp(path, "-") == 0) {
    raw_fd = STDOUT_FILENO;
    raw_is_stdout = true;
    return 0;
  }
  raw_fd = open_file(path);
  if (raw_fd < 0) return -1;
  raw_is_stdout = false;
  return 0;
}

int32_t write_all(int fd, const void *data, size_t bytes) {
  const char *at = static_cast<const char *>(data);
  while (bytes > 0) {
    ssize_t n = write(fd, at, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      int32_t result = errno == EPIPE ? OUTPUT_READER_GONE : -1;
      fail(strerror(errno));
      return result;
    }
    at += n;
    bytes -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int32_t output_open(OUTPUT_KIND_T kind, const char *path, uint32_t channels, uint32_t rate) {
  frame_samples = channels;
  created_path.clear();
  int32_t result = 0;
  if (kind == OUTPUT_WAV) result = open_wav(path, channels, rate);
  if (kind == OUTPUT_RAW) result = open_raw(path);
  open_kind = result == 0 ? kind : OUTPUT_NONE;
  return result;
}

int32_t output_write(const int16_t *samples, size_t frames) {
  if (open_kind == OUTPUT_RAW) return write_all(raw_fd, samples, frames * frame_samples * sizeof(int16_t));
  if (open_kind == OUTPUT_WAV) {
    sf_count_t written = sf_writef_short(wav, samples, static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) return fail(sf_strerror(wav));
  }
  return 0;
}

int32_t output_sync(void) {
  if (open_kind == OUTPUT_WAV) sf_command(wav, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  return 0;
}

int32_t output_close(void) {
  int32_t result = 0;
  if (open_kind == OUTPUT_WAV) {
    // libsndfile finishes the header here; a failed final write shows only in its status.
    if (sf_close(wav) != 0) result = fail(sf_strerror(nullptr));
    wav = nullptr;
  }
  if (open_kind == OUTPUT_RAW && !raw_is_stdout && close(raw_fd) != 0) result = fail(strerror(errno));
  raw_fd = -1;
  open_kind = OUTPUT_NONE;
  return result;
}

void output_discard(void) {
  std::string created = created_path;
  created_path.clear();
  output_close();
  if (!created.empty()) unlink(created.c_str());
}

const std::string &output_error(void) { return last_error; }
