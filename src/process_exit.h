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
// while it holds the guard. The listener holds it across each fork, so a client task never
// inherits the library in the middle of a call.
inline std::mutex library_call_guard;
// 1 while a thread of this process may hold the guard (the hub runs here). A forked child has
// only the forking thread and clears it: it may have inherited the guard held.
inline std::atomic<int32_t> library_call_guard_used{0};

// Taken by the thread that ends the process, for good.
inline void hold_library_call_guard() {
  if (library_call_guard_used.load() != 0) library_call_guard.lock();
}

// What a forked child must run once fork() has returned, before anything else (its own SIGINT
// waiter, when the signal handlers are installed); null when there is nothing.
inline std::atomic<void (*)()> child_after_fork{nullptr};
inline void run_child_after_fork() {
  if (void (*run)() = child_after_fork.load()) run();
}

// Ends the process with status; a thread that comes second waits for the first one's exit.
[[noreturn]] inline void exit_process(int status) {
  if (process_exit_claimed.exchange(1) == 0) {
    hold_library_call_guard();
    exit(status);
  }
  for (;;) pause();
}

// True when this thread may end the process: it claims the exit for itself (for a thread that
// must print before it exits, so that the loser prints nothing). It then calls
// hold_library_call_guard before it exits.
inline bool claim_process_exit() { return process_exit_claimed.exchange(1) == 0; }
