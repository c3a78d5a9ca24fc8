// How the PC-side tools take in the service's stream: connection, whole-frame carry, command gap,
// and the watch over a live stream's arrival.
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

void stream_watch_begin(stream_watch_t &w, int64_t now_ms, uint64_t bytes) {
  w = stream_watch_t{};
  w.started = true;
  w.first_ms = now_ms;
  w.last_byte_ms = now_ms;
  w.ticks[0] = {now_ms, 0, 0};
  w.tick_count = 1;
  stream_watch_bytes(w, now_ms, bytes, true);
}

void stream_watch_bytes(stream_watch_t &w, int64_t now_ms, uint64_t bytes, bool drained) {
  if (!w.started) return;
  if (bytes > w.bytes) w.last_byte_ms = now_ms;
  w.bytes = bytes;
  if (!drained) return;
  // Frames behind the clock: what a live stream has sent by now less what came. Only its
  // smallest value in a second counts, so that a late delivery that catches up is no gap.
  double lag = static_cast<double>(now_ms - w.first_ms) * STREAM_RATE / 1000.0 -
               static_cast<double>(bytes) / STREAM_FRAME_BYTES;
  if (!w.tick_has_lag || lag < w.tick_lag) w.tick_lag = lag;
  w.tick_has_lag = true;
}

void stream_watch_waited(stream_watch_t &w, int64_t ms) { w.waited_ms += ms; }

void stream_watch_resumed(stream_watch_t &w, int64_t now_ms) {
  if (!w.started) return;
  w.last_byte_ms = now_ms;
  w.ticks[0] = {now_ms, w.bytes, w.waited_ms};
  w.tick_count = 1;
}

int32_t stream_watch_tick(stream_watch_t &w, int64_t now_ms, double *frames, int32_t *percent) {
  if (!w.started) return WATCH_FLOWING;
  int32_t verdict = WATCH_FLOWING;

  // A gap: the floor of the lag has risen by more than two periods and stays there (three
  // ticks in a row within two periods of each other). A backlog being read, or a stream that
  // is late and catches up, moves the floor and so is not taken for one; a slow drift of the
  // two clocks is followed.
  if (w.tick_has_lag) {
    if (w.floor_count == w.floors.size()) {
      for (size_t i = 1; i < w.floors.size(); ++i) w.floors[i - 1] = w.floors[i];
      --w.floor_count;
    }
    w.floors[w.floor_count++] = w.tick_lag;
  } else {
    w.floor_count = 0;
  }
  w.tick_has_lag = false;
  if (!w.settled && w.floor_count > 0) {
    // The first second's floor: the stream starts live, with no backlog.
    w.settled = true;
    w.settled_floor = w.floors[0];
  }
  if (w.floor_count == w.floors.size()) {
    double low = w.floors[0], high = w.floors[0];
    for (double f : w.floors) {
      low = f < low ? f : low;
      high = f > high ? f : high;
    }
    if (high - low <= WATCH_GAP_FRAMES) {
      if (low - w.settled_floor > WATCH_GAP_FRAMES) {
        *frames = low - w.settled_floor;
        w.lost_frames += *frames;
        ++w.gaps;
        verdict = WATCH_GAP;
      }
      w.settled_floor = low;
    }
  }

  // The rate over the last window, judged only when the client spent at least half of it
  // waiting for the stream: a client that was busy (a slow disk) did not ask for more.
  const stream_watch_t::tick_t *from = nullptr;
  for (size_t i = 0; i < w.tick_count; ++i)
    if (now_ms - w.ticks[i].ms >= WATCH_RATE_WINDOW_MS) from = &w.ticks[i];
  if (from != nullptr && verdict == WATCH_FLOWING) {
    int64_t window = now_ms - from->ms;
    double expected = static_cast<double>(window) * STREAM_BYTES_PER_SECOND / 1000.0;
    double came = static_cast<double>(w.bytes - from->bytes);
    if (2 * (w.waited_ms - from->waited_ms) >= window && 2 * came < expected) {
      *percent = static_cast<int32_t>(100.0 * came / expected);
      verdict = WATCH_SLOW;
    }
  }
  if (w.tick_count == w.ticks.size()) {
    for (size_t i = 1; i < w.ticks.size(); ++i) w.ticks[i - 1] = w.ticks[i];
    --w.tick_count;
  }
  w.ticks[w.tick_count++] = {now_ms, w.bytes, w.waited_ms};
  return verdict;
}

int stream_watch_timeout_ms(const stream_watch_t &w, int64_t now_ms) {
  if (!w.started) return -1;
  int64_t left = w.last_byte_ms + WATCH_SILENCE_MS - now_ms;
  return left < 0 ? 0 : static_cast<int>(left);
}

bool stream_watch_silent(const stream_watch_t &w, int64_t now_ms) {
  return w.started && now_ms - w.last_byte_ms >= WATCH_SILENCE_MS;
}
