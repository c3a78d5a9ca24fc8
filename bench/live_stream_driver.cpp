// Benchmark driver for the live capture stream: "serve PORT" runs the stream onto the first
// client of a loopback port, as a client task does; "count PORT SECONDS" is that client, and
// checks what it receives against the simulated array's sample formula; "accept PORT SECONDS"
// is the same client for a sender that connects (socat TCP:...): it prints "listening" once it
// listens, then takes one connection. When SIMARRAY_STAMP names the file in which the simulated
// array stamps the start of each run, the client also reports the latency from the moment each
// period became ready on the device to the moment its last byte arrived (p50 and p99).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "record.h"
#include "simarray_sample.h"

namespace {

constexpr size_t FRAME_BYTES = 24;

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// The first connection on a loopback port, or -1.
int accept_one(uint16_t port, bool say_listening) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0) {
    perror("listen");
    return -1;
  }
  if (say_listening) puts("listening");
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) perror("accept");
  close(listener);
  return fd;
}

int serve(uint16_t port) {
  int fd = accept_one(port, false);
  if (fd < 0) return 2;
  signal(SIGPIPE, SIG_IGN);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  alsa_mic_data_services(fd, "./test.pcm");
  return 1;
}

// Connects, retrying while the server does not listen yet; -1 after 10 s.
int connect_to(uint16_t port) {
  int fd = -1;
  double give_up = now_s() + 10;
  while (fd < 0 && now_s() < give_up) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      fd = -1;
      usleep(20000);  // the server is still starting
    }
  }
  if (fd < 0) fprintf(stderr, "no server on port %u\n", port);
  return fd;
}

struct run_start {
  uint64_t first_frame;
  double at;  // CLOCK_MONOTONIC seconds
};

std::vector<run_start> read_run_starts(const char *path) {
  std::vector<run_start> starts;
  std::ifstream in(path);
  std::string word;
  run_start start{};
  while (in >> word >> start.first_frame >> start.at)
    if (word == "start") starts.push_back(start);
  return starts;
}

// The moment the period ending with frame `last` became ready: whole periods are ready when the
// device clock has passed their last frame.
double ready_at(const std::vector<run_start> &starts, uint64_t last) {
  const run_start *run = nullptr;
  for (const run_start &s : starts)
    if (s.first_frame <= last) run = &s;
  if (run == nullptr) return -1;
  return run->at + static_cast<double>(last - run->first_frame + 1) / 16000.0;
}

// Reads fd for `seconds` from the first byte and checks every frame: prints bytes, the rate,
// frames lost, frames that break the formula and the number of the first frame. Then holds the
// connection until killed.
int count(int fd, double seconds) {
  if (fd < 0) return 2;
  std::vector<unsigned char> block(1 << 16);
  std::string carry;
  uint64_t bytes = 0, frames = 0, bad = 0, lost = 0;
  int64_t last = -1, first_number = -1;
  double first = 0, end = 0;
  const char *stamps = getenv("SIMARRAY_STAMP");
  // Last frame numbers of whole periods with the time their last byte arrived.
  std::vector<std::pair<uint64_t, double>> arrivals;
  for (;;) {
    int timeout = -1;
    if (first > 0) {
      double left = end - now_s();
      if (left <= 0) break;
      timeout = static_cast<int>(left * 1000) + 1;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout) <= 0) continue;
    ssize_t n = read(fd, block.data(), block.size());
    if (n <= 0) break;
    if (first == 0) {
      first = now_s();
      end = first + seconds;
    }
    bytes += static_cast<uint64_t>(n);
    double arrived = now_s();
    carry.append(reinterpret_cast<char *>(block.data()), static_cast<size_t>(n));
    size_t at = 0;
    for (; at + FRAME_BYTES <= carry.size(); at += FRAME_BYTES) {
      auto word = [&](unsigned c) {
        return static_cast<uint16_t>(static_cast<uint8_t>(carry[at + 2 * c]) |
                                     (static_cast<uint8_t>(carry[at + 2 * c + 1]) << 8));
      };
      uint32_t number = simarray_frame_number(word(0), word(1), word(2));
      bool whole = true;
      for (unsigned c = 0; c < 12; ++c) whole = whole && word(c) == simarray_sample_word(number, c);
      ++frames;
      if (!whole) {
        ++bad;
        continue;
      }
      if (first_number < 0) first_number = number;
      if (last >= 0 && number > last + 1) lost += number - last - 1;
      last = number;
      if (stamps != nullptr && number % 64 == 63) arrivals.emplace_back(number, arrived);
    }
    carry.erase(0, at);
  }
  double took = (first > 0 ? now_s() - first : 0);
  std::string latency;
  if (stamps != nullptr) {
    std::vector<run_start> starts = read_run_starts(stamps);
    std::vector<double> latencies;
    for (const auto &[number, arrived] : arrivals) {
      double ready = ready_at(starts, number);
      if (ready > 0) latencies.push_back(arrived - ready);
    }
    std::sort(latencies.begin(), latencies.end());
    auto us_at = [&](double q) {
      return latencies.empty() ? -1.0 : 1e6 * latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    char text[128];
    snprintf(text, sizeof text, " latency_periods %zu p50_us %.0f p99_us %.0f", latencies.size(), us_at(0.5),
             us_at(0.99));
    latency = text;
  }
  printf("bytes %llu seconds %.3f rate %.0f B/s expected 384000 B/s (%.2f %%) frames %llu "
         "lost %llu misaligned %llu first %lld%s\n",
         static_cast<unsigned long long>(bytes), took, took > 0 ? bytes / took : 0.0,
         took > 0 ? 100.0 * bytes / took / 384000.0 : 0.0, static_cast<unsigned long long>(frames),
         static_cast<unsigned long long>(lost), static_cast<unsigned long long>(bad),
         static_cast<long long>(first_number), latency.c_str());
  // The connection stays open until the caller ends this process: a pipeline's socat would end
  // with it, and the caller still has to read the CPU time of the server side.
  for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(static_cast<uint16_t>(atoi(argv[2])));
  if (argc == 4 && strcmp(argv[1], "count") == 0)
    return count(connect_to(static_cast<uint16_t>(atoi(argv[2]))), atof(argv[3]));
  if (argc == 4 && strcmp(argv[1], "accept") == 0)
    return count(accept_one(static_cast<uint16_t>(atoi(argv[2])), true), atof(argv[3]));
  fprintf(stderr, "usage: %s serve PORT | count PORT SECONDS | accept PORT SECONDS\n", argv[0]);
  return 2;
}
