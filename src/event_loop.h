// The connection manager's wait: every descriptor the loop serves is a source, registered with
// the events it is watched for and the handler that runs when it is ready (the listener, each
// client task's pidfd and channel, the device, the log).
#pragma once

#include <poll.h>

#include <cstdint>

// Runs when fd is ready; revents as poll reports them (POLLIN, POLLOUT, POLLERR, POLLHUP).
using loop_handler_t = void (*)(int32_t fd, uint32_t revents, void *context);

// At most this many sources at once.
constexpr int32_t LOOP_MAX_SOURCES = 48;

// Registers fd, watched for events (POLLIN, POLLOUT; 0: registered but not watched now).
// 0, or -1 when fd is negative, registered already, or the table is full.
int32_t loop_add_source(int32_t fd, uint32_t events, loop_handler_t handler, void *context);
// Changes what a registered fd is watched for (0: not at all until watched again).
void loop_watch(int32_t fd, uint32_t events);
// Forgets fd; called before the descriptor is closed. Nothing for an fd not registered.
void loop_remove_source(int32_t fd);
// Waits up to timeout_ms (-1: until a source is ready), then runs the handler of every ready
// source once. The count of handlers run (0 on timeout or EINTR).
int32_t loop_wait(int32_t timeout_ms);

// For the tests: whether fd is watched now, how many descriptors are, and how many changes of
// the watched set (system calls) the loop has made so far.
bool loop_watches(int32_t fd);
int32_t loop_watched_count();
uint64_t loop_set_changes();
