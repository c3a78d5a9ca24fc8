// Ending a process from any of its threads. exit() may run only once per process: a second
// call while the first runs the exit handlers is undefined, and a client task has two threads
// (and a SIGINT waiter) that can each decide to end it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

// 1 once a thread of this process has started exit_process.
inline std::atomic<int32_t> process_exit_claimed{0};

// Ends the process with status; a thread that comes second waits for the first one's exit.
[[noreturn]] inline void exit_process(int status) {
  if (process_exit_claimed.exchange(1) == 0) exit(status);
  for (;;) pause();
}

// True when this thread may end the process: it claims the exit for itself (for a thread that
// must print before it exits, so that the loser prints nothing).
inline bool claim_process_exit() { return process_exit_claimed.exchange(1) == 0; }
