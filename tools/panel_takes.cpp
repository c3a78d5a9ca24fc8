// The browser panel's takes: WAV files in the takes directory, one at a time.
#include "panel_takes.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client_meter.h"
#include "client_output.h"
#include "panel_text.h"
#include "stream_format.h"

namespace {

struct take_t {
  std::string name;
  uint64_t frames = 0;
  std::string state;
};

std::vector<take_t> takes;
int recording = -1;  // index into takes
std::string takes_dir;

}  // namespace

void panel_takes_set_dir(const std::string &dir) { takes_dir = dir; }

const std::string &panel_takes_dir() { return takes_dir; }

void panel_take_stop(const std::string &state) {
  if (recording < 0) return;
  take_t &take = takes[recording];
  take.state = state;
  if (output_close() != 0 && state == "done") take.state = "failed: " + output_error();
  panel_say("take %s ended (%s): %llu frames, %.3f s", (takes_dir + "/" + take.name).c_str(), take.state.c_str(),
            static_cast<unsigned long long>(take.frames), static_cast<double>(take.frames) / STREAM_RATE);
  recording = -1;
}

reply_t panel_take_start(bool connected) {
  if (!connected) return {409, "not connected to the service; no take was started"};
  if (recording >= 0) return {409, "a take is already running: " + takes[recording].name};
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
  takes.push_back({name, 0, "recording"});
  recording = static_cast<int>(takes.size()) - 1;
  panel_say("take %s started", path.c_str());
  return {200, "{\"take\":" + panel_json_string(name) + "}"};
}

bool panel_take_running() { return recording >= 0; }

const std::string &panel_take_name() {
  static const std::string none;
  return recording >= 0 ? takes[recording].name : none;
}

int32_t panel_take_write(const int16_t *samples, size_t frames) {
  if (recording < 0) return 0;
  if (output_write(samples, frames) != 0) {
    panel_take_stop("failed: " + output_error());
    return -1;
  }
  takes[recording].frames += frames;
  return 0;
}

void panel_take_sync() {
  if (recording >= 0) output_sync();
}

std::string panel_takes_json() {
  std::string json = "[";
  for (size_t i = 0; i < takes.size(); ++i) {
    char length[96];
    snprintf(length, sizeof length, ",\"frames\":%llu,\"seconds\":%.3f,\"state\":",
             static_cast<unsigned long long>(takes[i].frames), static_cast<double>(takes[i].frames) / STREAM_RATE);
    json += std::string(i ? "," : "") + "{\"name\":" + panel_json_string(takes[i].name) + length +
            panel_json_string(takes[i].state) + "}";
  }
  return json + "]";
}
