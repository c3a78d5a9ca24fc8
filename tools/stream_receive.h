// How the PC-side tools take in the service's stream: the connection with its timeout, the
// whole-frame carry of what arrives, and the pause between command frames.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
