// The service on the simulated array as a test fixture, and its clients read together.
#include "service_on_array.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "stream_check.h"
#include "stream_format.h"

namespace mic_test {

void ServiceOnArray::SetUp() { MIC_REQUIRE_PRIVATE_NETWORK(); }

testing::AssertionResult ServiceOnArray::start(const std::string &variant, ServiceOptions options) {
  ServiceOptions on_array = on_simulated_array(variant);
  options.env.insert(options.env.end(), on_array.env.begin(), on_array.env.end());
  service.emplace(options);
  if (service->wait_ready()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the service did not get ready:\n" << service->out() << service->err();
}

Clients::~Clients() {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

void Clients::adopt(int fd) {
  fds.push_back(fd);
  received.emplace_back();
}

int Clients::connect_one() {
  adopt(connect_loopback(LISTENER_PORT));
  return fds.back();
}

bool Clients::connect(size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (connect_one() < 0) return false;
  return true;
}

bool Clients::connect_in_turn(Service &service, int n) {
  for (int i = 0; i < n; ++i) {
    int slot = static_cast<int>(fds.size());
    if (connect_one() < 0) return false;
    if (!pump_until(service, "services port : " + std::to_string(SERVICES_PORT_BASE + slot) + "\r\n")) return false;
  }
  return true;
}

void Clients::pump(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<char> chunk(65536);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});  // a closed one (-1) is skipped
    if (poll(polled.data(), polled.size(), std::max(ms_until(deadline), 0)) <= 0) continue;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i], chunk.data(), chunk.size());
      if (n > 0) received[i].append(chunk.data(), static_cast<size_t>(n));
      if (n == 0) {  // the client task has gone after an orderly leave
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
}

bool Clients::pump_until(Service &service, const std::string &needle, int times, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (count_of(service.out(), needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump(20);
  }
  return true;
}

void Clients::leave(size_t i) { shutdown(fds[i], SHUT_WR); }

}  // namespace mic_test
