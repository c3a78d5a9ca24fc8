// The browser panel's takes: WAV files in the takes directory, one at a time.
#include "panel_takes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "client_meter.h"
#include "monotonic_time.h"
#include "client_output.h"
#include "panel_text.h"
#include "stream_format.h"

namespace {

// frames and state change while a take runs. For a file found at start, frames comes from its
// header and started from its modification time.
struct take_t {
  std::string name;
  uint64_t frames = 0;
  std::string state;
  time_t started = 0;
};

// A take starts at most this often: a page (or anyone with the token) cannot make thousands.
constexpr int64_t TAKE_EVERY_MS = 1000;

std::vector<take_t> takes;
int recording = -1;  // index into takes
std::string takes_dir;
uint64_t limit_bytes = UINT64_MAX;
uint64_t others_bytes = 0;  // the files of the other takes, when the running one started
int64_t last_start_ms = INT64_MIN / 2;
uint64_t head_bytes = 0;  // of a take's file, before its frames

uint64_t wav_head_bytes() {
  if (head_bytes == 0) head_bytes = output_wav_header(OUTPUT_WAV, METER_CHANNELS, STREAM_RATE, 0, true).size();
  return head_bytes;
}
// The names listed, for the HTTP threads that serve the files: only these are ever opened.
std::mutex names_lock;
std::set<std::string> listed_names;

void list_name(const std::string &name) {
  std::lock_guard<std::mutex> hold(names_lock);
  listed_names.insert(name);
}

// The top byte is widened to unsigned before its shift: as a plain int, a value of 0x80 or more
// shifted by 24 would run into the sign bit.
uint32_t le32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Frames of a WAV file of the stream's frame size: its data chunk's size, or what the file
// holds after the chunk's start when the size is not final (a take cut short, RF64).
uint64_t wav_frames(int fd, uint64_t file_size) {
  unsigned char head[12];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return 0;
  if ((memcmp(head, "RIFF", 4) != 0 && memcmp(head, "RF64", 4) != 0) || memcmp(head + 8, "WAVE", 4) != 0) return 0;
  uint64_t at = 12;
  // Walks the chunks until "data" is found. The limit of 64 bounds the work on a malformed file,
  // and the size test keeps the chunk header inside the file.
  for (int chunks = 0; chunks < 64 && at + 8 <= file_size; ++chunks) {
    unsigned char chunk[8];
    if (pread(fd, chunk, sizeof chunk, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof chunk)) return 0;
    uint64_t size = le32(chunk + 4);
    if (memcmp(chunk, "data", 4) == 0) {
      // Cannot wrap below zero: the loop condition has just established that at + 8 is within
      // file_size.
      uint64_t room = file_size - (at + 8);
      // The division drops a frame that was only partly written.
      return (size == 0xFFFFFFFFu || size > room ? room : size) / STREAM_FRAME_BYTES;
    }
    // RIFF pads a chunk of odd size to an even length: a chunk of 5 bytes moves the position by 8
    // + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return 0;
}

}  // namespace

void panel_takes_set_dir(const std::string &dir) {
  takes_dir = dir;
  // Takes of earlier runs: the WAV files that are there, oldest first.
  DIR *d = opendir(dir.c_str());
  // A directory that cannot be read just means no earlier takes; takes_dir is set all the same.
  if (d == nullptr) return;
  std::vector<take_t> found;
  for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
    std::string name = e->d_name;
    // At least one character must stand before the extension, so a file named just ".wav" is
    // passed over.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".wav") != 0) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO with a WAV name, and O_NOFOLLOW passes over
    // symbolic links. What kind of file it is gets checked on the open descriptor, so the answer
    // is about the file that is then read.
    int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      found.push_back({name, wav_frames(fd, static_cast<uint64_t>(st.st_size)), "earlier run", st.st_mtime});
    close(fd);
  }
  closedir(d);
  // Files with the same modification second are ordered by name, so the list does not depend on
  // the order readdir gives.
  std::sort(found.begin(), found.end(), [](const take_t &a, const take_t &b) {
    return a.started != b.started ? a.started < b.started : a.name < b.name;
  });
  for (const take_t &t : found) {
    takes.push_back(t);
    list_name(t.name);
  }
}

const std::string &panel_takes_dir() { return takes_dir; }

void panel_takes_set_limit(uint64_t bytes) { limit_bytes = bytes; }

namespace {

// What the listed takes hold on disk now (a file removed by hand counts no more).
uint64_t listed_bytes() {
  uint64_t total = 0;
  for (const take_t &t : takes) {
    struct stat st {};
    if (stat((takes_dir + "/" + t.name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

std::string in_mib(uint64_t bytes) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

void panel_take_stop(const std::string &state) {
  // With no take running this does nothing, so a caller need not ask first.
  if (recording < 0) return;
  take_t &take = takes[recording];
  take.state = state;
  // A close that fails replaces only "done"; a state that already tells why the take ended is kept
  // as the better reason.
  if (output_close() != 0 && state == "done") take.state = "failed: " + output_error();
  panel_say("take %s ended (%s): %llu frames, %.3f s", (takes_dir + "/" + take.name).c_str(), take.state.c_str(),
            static_cast<unsigned long long>(take.frames), static_cast<double>(take.frames) / STREAM_RATE);
  recording = -1;
}

reply_t panel_take_start(bool connected) {
  if (!connected) return {409, "not connected to the service; no take was started"};
  if (recording >= 0) return {409, "a take is already running: " + takes[recording].name};
  int64_t now_ms = monotonic_ms();
  if (now_ms - last_start_ms < TAKE_EVERY_MS) return {429, "a take starts at most once a second; no take was started"};
  others_bytes = listed_bytes();
  if (others_bytes + wav_head_bytes() >= limit_bytes)
    return {507, "the takes hold " + in_mib(others_bytes) + ", the limit is " + in_mib(limit_bytes) +
                     " (--web-max-takes-mb): delete takes in " + takes_dir + " to record more; no take was started"};
  last_start_ms = now_ms;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "take-%Y%m%d-%H%M%S", &local);
  // Created here, never opened over an existing file; a second take in the same second gets a
  // number.
  std::string name, path;
  int fd = -1;
  for (int n = 1; n < 100 && fd < 0; ++n) {
    name = std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") + ".wav";
    path = takes_dir + "/" + name;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return {500, "cannot create " + path + ": " + strerror(errno)};
  }
  if (fd < 0) return {500, "no free take name for " + std::string(stamp)};
  close(fd);
  if (output_open(OUTPUT_WAV, path.c_str(), METER_CHANNELS, STREAM_RATE) != 0) {
    unlink(path.c_str());
    return {500, "cannot write " + path + ": " + output_error()};
  }
  takes.push_back({name, 0, "recording", now});
  list_name(name);
  recording = static_cast<int>(takes.size()) - 1;
  panel_say("take %s started", path.c_str());
  return {200, "{\"take\":" + panel_json_string(name) + "}"};
}

bool panel_take_running() { return recording >= 0; }

const std::string &panel_take_name() {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string none;
  return recording >= 0 ? takes[recording].name : none;
}

int32_t panel_take_write(const int16_t *samples, size_t frames) {
  if (recording < 0) return 0;
  // The frames that still fit under the limit; the take ends there.
  uint64_t used = others_bytes + wav_head_bytes() + takes[recording].frames * STREAM_FRAME_BYTES;
  uint64_t room = used < limit_bytes ? (limit_bytes - used) / STREAM_FRAME_BYTES : 0;
  bool full = frames >= room;
  if (full) frames = static_cast<size_t>(room);
  if (frames > 0 && output_write(samples, frames) != 0) {
    panel_take_stop("failed: " + output_error());
    return -1;
  }
  takes[recording].frames += frames;
  if (full) {
    panel_take_stop("ended: the takes reached the limit of " + in_mib(limit_bytes) + " (--web-max-takes-mb)");
    return -1;
  }
  return 0;
}

void panel_take_sync() {
  if (recording >= 0) output_sync();
}

std::string panel_takes_json() {
  std::string json = "[";
  for (size_t i = 0; i < takes.size(); ++i) {
    char length[160];
    tm local{};
    localtime_r(&takes[i].started, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(length, sizeof length, ",\"frames\":%llu,\"seconds\":%.3f,\"date\":\"%s\",\"state\":",
             static_cast<unsigned long long>(takes[i].frames), static_cast<double>(takes[i].frames) / STREAM_RATE, date);
    json += std::string(i ? "," : "") + "{\"name\":" + panel_json_string(takes[i].name) + length +
            panel_json_string(takes[i].state) + "}";
  }
  return json + "]";
}

int panel_take_open(const std::string &name) {
  {
    std::lock_guard<std::mutex> hold(names_lock);
    // The lock covers just this lookup, not the open below. takes_dir is read without it, so the
    // directory has to be set before other threads call here.
    if (listed_names.count(name) == 0) return -1;
  }
  int fd = open((takes_dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // A listed name may have been replaced on disk since, so the file's kind is checked again.
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}
