// How the PC-side tools take in the service's stream: the connection with its timeout, the
// whole-frame carry of what arrives, the pause between command frames, and the watch over a
// live stream's arrival (gaps, a service that stops sending or sends too slowly).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <array>
#include <string>
#include <vector>

#include "stream_format.h"

// A connection attempt to one address that has not completed by then fails with ETIMEDOUT.
constexpr int CONNECT_TIMEOUT_MS = 5000;
// A service that predates frame reassembly parses each read of its connection as one frame:
// this pause between two frames keeps them from arriving in one read there.
constexpr int COMMAND_GAP_MS = 100;
// At most this many bytes are taken by one read.
constexpr size_t RECEIVE_BYTES = 64 * 1024;

struct stream_address_t {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of host:port, in the resolver's order: 0, or -1 with the resolver's text in why.
int32_t stream_resolve(const std::string &host, const std::string &port, std::vector<stream_address_t> &into,
                       std::string &why);

enum STREAM_CONNECT_T : int32_t { STREAM_CONNECTED = 0, STREAM_CONNECTING = 1, STREAM_CONNECT_FAILED = -1 };

// Starts a non-blocking connection to one address. STREAM_CONNECTED (fd set), STREAM_CONNECTING
// (fd set: wait for POLLOUT at most CONNECT_TIMEOUT_MS, then stream_connect_finish), or
// STREAM_CONNECT_FAILED with the reason in why (fd -1).
int32_t stream_connect_begin(const stream_address_t &to, int &fd, std::string &why);
// Ends an attempt in progress (timed_out: the wait ran out): STREAM_CONNECTED, or
// STREAM_CONNECT_FAILED with fd closed and -1 and the reason in why.
int32_t stream_connect_finish(int &fd, bool timed_out, std::string &why);
// Connects to the first address of host:port that answers, waiting at most CONNECT_TIMEOUT_MS
// for each: the socket (non-blocking, TCP_NODELAY); -1 when the host has no address, -2 when
// nothing answers, with the reason in why.
int stream_connect(const std::string &host, const std::string &port, std::string &why);

// What one connection has taken in: after each read, `whole` frames lie at the start of block
// and `carry` bytes of a frame begun after them; the next read moves those to the front first.
struct stream_receiver_t {
  // int16_t storage keeps the samples aligned.
  std::vector<int16_t> block = std::vector<int16_t>((RECEIVE_BYTES + STREAM_FRAME_BYTES) / sizeof(int16_t));
  size_t whole = 0;
  size_t carry = 0;
};

// Forgets a frame begun (a new connection).
void stream_receiver_reset(stream_receiver_t &rx);
// Reads at most `most` bytes (at most RECEIVE_BYTES) behind the carried part of a frame: recv's
// result, errno set when negative. whole is 0 unless bytes came.
ssize_t stream_receive(int fd, stream_receiver_t &rx, size_t most = RECEIVE_BYTES);

// A live stream runs at STREAM_RATE frames a second from its first audio on: whatever falls
// short of that for good did not arrive. The watch takes the clock (monotonic milliseconds)
// from its caller, so that it is a function of what it is told.
// No byte for this long after the first audio: the service stopped sending.
constexpr int64_t WATCH_SILENCE_MS = 5000;
// Less than half the stream's rate over this window, while the client waited for it: the
// stream is too slow to be recorded.
constexpr int64_t WATCH_RATE_WINDOW_MS = 10000;
// A shortfall beyond this many frames (two periods) that stays is a gap.
constexpr double WATCH_GAP_FRAMES = 2.0 * STREAM_PERIOD_FRAMES;

struct stream_watch_t {
  bool started = false;
  int64_t first_ms = 0;
  int64_t last_byte_ms = 0;
  uint64_t bytes = 0;
  int64_t waited_ms = 0;  // spent waiting for the stream (in poll), since the first audio
  // The smallest lag (frames behind the clock) seen since the last tick, at a read that
  // emptied the socket; the floors of the last ticks in a row that had one.
  bool tick_has_lag = false;
  double tick_lag = 0;
  std::array<double, 3> floors{};
  size_t floor_count = 0;
  bool settled = false;
  double settled_floor = 0;
  // Gaps found, and their frames.
  uint32_t gaps = 0;
  double lost_frames = 0;
  // The bytes and the waiting at each tick of the last window.
  struct tick_t {
    int64_t ms;
    uint64_t bytes;
    int64_t waited_ms;
  };
  std::array<tick_t, 16> ticks{};
  size_t tick_count = 0;
};

enum STREAM_WATCH_T : int32_t {
  WATCH_FLOWING = 0,
  WATCH_GAP = 1,     // a new gap: *frames holds its size
  WATCH_SLOW = 2,    // *percent holds the rate over the window, as a percentage
  WATCH_SILENT = 3,  // no byte for WATCH_SILENCE_MS
};

// The first audio arrived at now_ms with `bytes` bytes.
void stream_watch_begin(stream_watch_t &w, int64_t now_ms, uint64_t bytes);
// `bytes` have arrived in all by now_ms; drained: the read emptied the socket (the lag is
// then the stream's own, not a backlog still to be read).
void stream_watch_bytes(stream_watch_t &w, int64_t now_ms, uint64_t bytes, bool drained);
// The client waited this long for the stream (a poll that found nothing to read).
void stream_watch_waited(stream_watch_t &w, int64_t ms);
// The client itself was stopped and goes on (SIGCONT): the silence and the rate are measured
// afresh from now on; a gap that the stop caused is still found.
void stream_watch_resumed(stream_watch_t &w, int64_t now_ms);
// Once a second: WATCH_FLOWING, WATCH_GAP (with *frames), or WATCH_SLOW (with *percent).
int32_t stream_watch_tick(stream_watch_t &w, int64_t now_ms, double *frames, int32_t *percent);
// How long a poll may wait before stream_watch_silent must be asked (-1 before the first audio).
int stream_watch_timeout_ms(const stream_watch_t &w, int64_t now_ms);
// No byte for WATCH_SILENCE_MS.
bool stream_watch_silent(const stream_watch_t &w, int64_t now_ms);
