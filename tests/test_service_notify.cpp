// What the service tells systemd: the status line's text, and the messages on a notification
// socket of the test's own, as systemd would receive them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "service_harness.h"
#include "service_notify.h"
#include "stream_check.h"

namespace {

using Clock = std::chrono::steady_clock;

// A datagram socket bound at path, as systemd's notification socket is.
int notification_socket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// The next message on fd within timeout_ms, or "" when none came.
std::string next_message(int fd, int timeout_ms) {
  pollfd polled{fd, POLLIN, 0};
  if (poll(&polled, 1, timeout_ms) <= 0) return "";
  char message[512];
  ssize_t n = recv(fd, message, sizeof message, 0);
  return n > 0 ? std::string(message, static_cast<size_t>(n)) : "";
}

}  // namespace

TEST(ServiceStatusText, CountsClientsAndTellsTheCapture) {
  struct Case {
    int32_t clients;
    bool capture_open;
    size_t size;
    const char *text;
  };
  for (Case c : {Case{0, false, 64, "0 clients, capture closed"}, Case{1, true, 64, "1 client, capture open"},
                 Case{3, true, 64, "3 clients, capture open"}, Case{10, false, 64, "10 clients, capture closed"},
                 Case{3, true, 10, "3 clients"}}) {
    char text[64];
    std::memset(text, 'x', sizeof text);
    service_status_text(text, c.size, c.clients, c.capture_open);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(ServiceNotify, WithoutANotificationSocketNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(service_notify_ready(), 0);
  EXPECT_EQ(service_notify_status(3, true), 0);
}

// The service says it is ready only once port 30000 takes connections, and its status line
// follows the clients and the capture device.
TEST(ServiceNotify, TheServiceIsReadyOnceItListensAndTellsItsStatus) {
  MIC_REQUIRE_PRIVATE_NETWORK();
  mic_test::TempDir dir;
  const std::string path = dir.file("notify");
  int fd = notification_socket(path);
  ASSERT_GE(fd, 0) << strerror(errno);
  mic_test::ServiceOptions options = mic_test::on_simulated_array();
  options.env.push_back("NOTIFY_SOCKET=" + path);
  mic_test::Service service(options);
  ASSERT_EQ(next_message(fd, 20000), "READY=1") << service.out() << service.err();
  int client = mic_test::connect_loopback(30000, 0);
  ASSERT_GE(client, 0) << "ready before port 30000 listens";
  // Messages until `wanted` comes, or "" after 20 s.
  auto status_until = [&](const std::string &wanted) {
    for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;)
      if (next_message(fd, 100) == wanted) return wanted;
    return std::string();
  };
  EXPECT_EQ(status_until("STATUS=1 client, capture open"), "STATUS=1 client, capture open") << service.out();
  EXPECT_EQ(mic_test::receive_bytes(client, 1536, 20000).size(), 1536u);
  close(client);
  EXPECT_EQ(status_until("STATUS=0 clients, capture closed"), "STATUS=0 clients, capture closed") << service.out();
  close(fd);
}
