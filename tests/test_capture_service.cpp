// The service's capture seen from outside, on the simulated array: the order in which clients are
// served within a period, and how read errors are told from a lost device.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "service_on_array.h"
#include "simarray_sample.h"
#include "stream_check.h"
#include "stream_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using mic_test::count_of;
using mic_test::Service;

using mic_test::PERIOD_BYTES;

// A client whose connection stamps each arriving segment with the kernel's receive time.
struct StampedClient {
  int fd = -1;
  size_t offset = 0;  // bytes received so far
  std::string period;  // the bytes of the period being received
  ~StampedClient() {
    if (fd >= 0) close(fd);
  }
  bool connect() {
    fd = mic_test::connect_loopback(LISTENER_PORT);
    int on = 1;
    return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  }
  // Reads up to the end of the current period. When that completes a period whose last bytes
  // were the newest in the queue (so no later segment was merged into theirs), stores the time
  // they arrived under the period's number.
  bool read_some(std::map<uint32_t, timespec> &arrivals) {
    char bytes[PERIOD_BYTES];
    char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{bytes, PERIOD_BYTES - offset % PERIOD_BYTES};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && errno == EAGAIN;
    offset += static_cast<size_t>(n);
    period.append(bytes, static_cast<size_t>(n));
    if (offset % PERIOD_BYTES != 0) return true;
    int queued = -1;
    ioctl(fd, FIONREAD, &queued);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || queued != 0) continue;
      timespec at;
      memcpy(&at, CMSG_DATA(c), sizeof at);
      auto word = [&](unsigned i) {
        return static_cast<uint16_t>(static_cast<uint8_t>(period[2 * i]) | (static_cast<uint8_t>(period[2 * i + 1]) << 8));
      };
      if (at.tv_sec != 0) arrivals[simarray_frame_number(word(0), word(1), word(2)) / STREAM_PERIOD_FRAMES] = at;
    }
    period.clear();
    return true;
  }
};

bool earlier(const timespec &a, const timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

class ServiceOrder : public mic_test::ServiceOnArray {};

// Within each period the service sends to one client after the other, and the first one served
// moves on from period to period, so that no slot is always the last. With clients in slots 0
// and 9 only, slot 9 is served before slot 0 in most periods; a first served that never moves on
// serves slot 0 first in every period. The kernel's receive stamps show the order.
TEST_F(ServiceOrder, TheFirstClientServedMovesOnFromPeriodToPeriod) {
  ASSERT_TRUE(start());
  std::vector<StampedClient> clients(CLIENT_TASK_SLOTS);
  for (int32_t slot = 0; slot < CLIENT_TASK_SLOTS; ++slot) {
    ASSERT_TRUE(clients[slot].connect()) << slot;
    ASSERT_TRUE(service->wait_out("services port : " + std::to_string(SERVICES_PORT_BASE + slot) + "\r\n")) << service->out();
  }
  // Slots 1 to 8 leave; 0 and 9 stay.
  for (int32_t slot = 1; slot < CLIENT_TASK_SLOTS - 1; ++slot) {
    close(clients[slot].fd);
    clients[slot].fd = -1;
  }
  ASSERT_TRUE(service->wait_out("pid task exit exit code", 20000, CLIENT_TASK_SLOTS - 2)) << service->out();

  StampedClient &first = clients[0];
  StampedClient &last = clients[CLIENT_TASK_SLOTS - 1];
  std::map<uint32_t, timespec> first_arrivals, last_arrivals;
  // What queued up while the others left, then periods that both clients received one by one.
  size_t compared = 0, last_ahead = 0;
  auto deadline = Clock::now() + std::chrono::seconds(40);
  bool draining = true;
  auto drained_at = Clock::now() + std::chrono::milliseconds(500);
  while (compared < 300 && Clock::now() < deadline) {
    pollfd polled[2] = {{first.fd, POLLIN, 0}, {last.fd, POLLIN, 0}};
    if (poll(polled, 2, 100) <= 0) continue;
    if (polled[0].revents) {
      ASSERT_TRUE(first.read_some(first_arrivals)) << "slot 0's connection ended";
    }
    if (polled[1].revents) {
      ASSERT_TRUE(last.read_some(last_arrivals)) << "slot 9's connection ended";
    }
    if (draining) {
      if (Clock::now() < drained_at) continue;
      draining = false;
      first_arrivals.clear();
      last_arrivals.clear();
    }
    for (auto at = first_arrivals.begin(); at != first_arrivals.end();) {
      auto other = last_arrivals.find(at->first);
      if (other == last_arrivals.end()) {
        ++at;
        continue;
      }
      ++compared;
      if (earlier(other->second, at->second)) ++last_ahead;
      last_arrivals.erase(other);
      at = first_arrivals.erase(at);
    }
  }
  ASSERT_GE(compared, 100u) << "periods that both clients received stamped";
  std::printf("slot 9 served before slot 0 in %zu of %zu periods\n", last_ahead, compared);
  EXPECT_GE(last_ahead * 4, compared) << "slot 9 before slot 0 in " << last_ahead << " of " << compared << " periods";
}

}  // namespace
