// How the PC-side tools take in the service's stream: connection, whole-frame carry, command gap.
#include "stream_receive.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

void connected_socket(int fd) {
  // Without Nagle's delay a small command frame leaves at once instead of waiting for an earlier
  // one to be acknowledged.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int32_t stream_resolve(const std::string &host, const std::string &port, std::vector<stream_address_t> &into,
                       std::string &why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0) {
    why = gai_strerror(gai);
    return -1;
  }
  // Cleared only after the lookup succeeded: on failure the caller's earlier list is still there.
  into.clear();
  for (addrinfo *at = found; at != nullptr; at = at->ai_next) {
    stream_address_t a;
    memcpy(&a.addr, at->ai_addr, at->ai_addrlen);
    a.len = at->ai_addrlen;
    into.push_back(a);
  }
  freeaddrinfo(found);
  return 0;
}

int32_t stream_connect_begin(const stream_address_t &to, int &fd, std::string &why) {
  fd = socket(to.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = strerror(errno);
    return STREAM_CONNECT_FAILED;
  }
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to.addr), to.len) == 0) {
    connected_socket(fd);
    return STREAM_CONNECTED;
  }
  if (errno == EINPROGRESS) return STREAM_CONNECTING;
  // The reason is read before close, which may overwrite errno.
  why = strerror(errno);
  close(fd);
  fd = -1;
  return STREAM_CONNECT_FAILED;
}

int32_t stream_connect_finish(int &fd, bool timed_out, std::string &why) {
  // Preset for the timeout case, in which the socket is not asked at all. Otherwise SO_ERROR
  // replaces it, with 0 for a connection that was made.
  int err = ETIMEDOUT;
  socklen_t len = sizeof err;
  if (!timed_out && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    connected_socket(fd);
    return STREAM_CONNECTED;
  }
  why = strerror(err);
  close(fd);
  fd = -1;
  return STREAM_CONNECT_FAILED;
}

int stream_connect(const std::string &host, const std::string &port, std::string &why) {
  std::vector<stream_address_t> addresses;
  if (stream_resolve(host, port, addresses, why) != 0) return -1;
  // Stands if the list is empty; otherwise each failed attempt overwrites it, so the caller sees
  // the reason of the last address.
  why = "no address";
  for (const stream_address_t &a : addresses) {
    int fd = -1;
    int32_t state = stream_connect_begin(a, fd, why);
    if (state == STREAM_CONNECTING) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      while ((ready = poll(&p, 1, CONNECT_TIMEOUT_MS)) < 0 && errno == EINTR) {
      }
      // A failed attempt has closed its socket and set fd to -1 by now, so the loop can go on to
      // the next address without leaking one.
      state = stream_connect_finish(fd, ready == 0, why);
    }
    if (state == STREAM_CONNECTED) return fd;
  }
  return -2;
}

void stream_receiver_reset(stream_receiver_t &rx) {
  rx.whole = 0;
  rx.carry = 0;
}

ssize_t stream_receive(int fd, stream_receiver_t &rx, size_t most) {
  uint8_t *bytes = reinterpret_cast<uint8_t *>(rx.block.data());
  // The carried bytes lie behind the frames of the last read. With whole 3 and carry 10, ten bytes
  // move from offset 3 * STREAM_FRAME_BYTES to 0. With whole 0 they are at the front already. The
  // caller must be done with the old frames before this call.
  if (rx.whole > 0 && rx.carry > 0) memmove(bytes, bytes + rx.whole * STREAM_FRAME_BYTES, rx.carry);
  // Cleared before recv, so a failed or empty read offers no old frames again; carry is kept for
  // the next read.
  rx.whole = 0;
  // A carry is shorter than one frame and block has room for RECEIVE_BYTES plus one frame, so the
  // read cannot run past its end.
  ssize_t n = recv(fd, bytes + rx.carry, std::min(most, RECEIVE_BYTES), 0);
  if (n <= 0) return n;
  size_t have = rx.carry + static_cast<size_t>(n);
  rx.whole = have / STREAM_FRAME_BYTES;
  rx.carry = have % STREAM_FRAME_BYTES;
  return n;
}
