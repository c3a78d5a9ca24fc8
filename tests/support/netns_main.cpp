// Test main: each test process gets a network namespace of its own before any thread exists, so
// the fixed ports of the service never meet the host's or another test's.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "service_harness.h"

namespace {

bool write_file(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// An ordinary user may still get a namespace through a user namespace that maps it to root.
bool enter_user_and_network_namespace() {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

bool bring_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  bool isolated = unshare(CLONE_NEWNET) == 0 || enter_user_and_network_namespace();
  if (isolated && !bring_loopback_up()) isolated = false;
  if (!isolated)
    mic_test::no_private_network_reason = std::string("no private network namespace: ") + std::strerror(errno);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
