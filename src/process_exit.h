// Ending a process from any of its threads. exit() may run only once per process: a second
// call while the first runs the exit handlers is undefined, and a client task has two threads
// (and a SIGINT waiter) that can each decide to end it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// 1 once a thread of this process has started exit_process.
inline std::atomic<int32_t> process_exit_claimed{0};

// 1 in a client task forked from the service. It ends with _exit once its output is flushed:
// exit handlers (the leak check of a sanitized build among them) belong to the service, whose
// threads the task only knows of by inheritance.
inline int32_t process_is_client_task = 0;

// Held by the connection manager's loop around its libasound calls, which exit() tears down
// (the library's configuration and plugins). The thread that ends the process waits for it a
// short while, so that no such call is under way while the exit runs; the loop's calls never
// block, and a loop that does not let go does not keep the process from ending.
inline std::timed_mutex library_call_guard;
constexpr int32_t LIBRARY_CALL_WAIT_MS = 300;

// Taken by the thread that ends the process, for good.
inline void hold_library_call_guard() {
  (void)library_call_guard.try_lock_for(std::chrono::milliseconds(LIBRARY_CALL_WAIT_MS));
}

// The end itself, once claimed and the guard taken.
[[noreturn]] inline void end_claimed_process(int status) {
  if (process_is_client_task != 0) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  exit(status);
}

// Ends the process with status; a thread that comes second waits for the first one's exit.
[[noreturn]] inline void exit_process(int status) {
  if (process_exit_claimed.exchange(1) == 0) {
    hold_library_call_guard();
    end_claimed_process(status);
  }
  for (;;) pause();
}

// True when this thread may end the process: it claims the exit for itself (for a thread that
// must print before it exits, so that the loser prints nothing). It then calls
// hold_library_call_guard and end_claimed_process.
inline bool claim_process_exit() { return process_exit_claimed.exchange(1) == 0; }
