// Ending a process from any of its threads. exit() may run only once per process: a second
// call while the first runs the exit handlers is undefined, and a client task has two threads
// (and a SIGINT waiter) that can each decide to end it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

// 1 once a thread of this process has started exit_process.
inline std::atomic<int32_t> process_exit_claimed{0};

// Held by a thread while it is inside a library call that exit() tears down (libasound, whose
// configuration and plugins are released by the exit: the capture hub holds it around its
// calls). The thread that ends the process takes it first and never lets go: no such call is
// under way while the exit runs, and none starts after it. A thread must not call exit_process
// while it holds the guard. (A fork does not take it: under AddressSanitizer the fork holds the
// allocator's lock before the fork handlers run, and a hub waiting for memory would deadlock.)
inline std::mutex library_call_guard;

// Ends the process with status; a thread that comes second waits for the first one's exit.
[[noreturn]] inline void exit_process(int status) {
  if (process_exit_claimed.exchange(1) == 0) {
    library_call_guard.lock();
    exit(status);
  }
  for (;;) pause();
}

// True when this thread may end the process: it claims the exit for itself (for a thread that
// must print before it exits, so that the loser prints nothing). It then takes
// library_call_guard before it exits.
inline bool claim_process_exit() { return process_exit_claimed.exchange(1) == 0; }
