// The exit signals (SIGINT, SIGPIPE), the waiter that ends the process, and the exit rule.
#include "exit_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "app_task_mic_dev.h"
#include "process_exit.h"
#include "service_log.h"

namespace {

// How long the waiter waits for a full log to take its line before it ends the process without
// it: a SIGINT ends the service within a second whatever the log does.
constexpr int EXIT_LINE_WAIT_MS = 300;

// SIGINT is turned into one byte on this pipe; a normal thread, the waiter, prints and exits,
// since neither stdio nor exit() may run inside a handler. Every process (the service and each
// client task) has a pipe and a waiter of its own, or a SIGINT to a client task could end the
// service instead.
std::atomic<int32_t> exit_signal_read_fd{-1};
std::atomic<int32_t> exit_signal_write_fd{-1};

void sig_proccess(int signo) {
  (void)signo;
  int saved_errno = errno;
  char byte = 1;
  // Non-blocking: a handler never waits, and one byte already waiting is enough.
  ssize_t ignored = write(exit_signal_write_fd.load(), &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

// Set once the log itself is a pipe without a reader: the report would raise SIGPIPE again, and
// each report the next one, for ever.
volatile sig_atomic_t log_pipe_broken = 0;

void sig_pipe(int sign) {
  (void)sign;
  static constexpr char line[] = "Catch a SIGPIPE signal\n";
  int saved_errno = errno;
  // A client task's line goes to the service's intake, with a send that never waits.
  if (process_is_client_task != 0)
    service_say_text(STDOUT_FILENO, line);
  else if (log_pipe_broken == 0 && write(STDOUT_FILENO, line, sizeof line - 1) < 0 && errno == EPIPE) log_pipe_broken = 1;
  errno = saved_errno;
}

// The exit line, when standard output takes it within EXIT_LINE_WAIT_MS.
void say_exit_line() {
  static constexpr char line[] = "Catch a exit signal\n";
  if (process_is_client_task != 0) {
    service_say_text(STDOUT_FILENO, line);
    return;
  }
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, EXIT_LINE_WAIT_MS) != 1 || (out.revents & POLLOUT) == 0) return;
  // Whole lines that another thread printed come first.
  fflush(stdout);
  service_log_flush();
  ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
  (void)ignored;
}

void *exit_signal_waiter(void *args) {
  (void)args;
  char byte;
  ssize_t n;
  while ((n = read(exit_signal_read_fd.load(), &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && claim_process_exit()) {
    hold_library_call_guard();
    say_exit_line();
    end_claimed_process(0);
  }
  for (;;) pause();  // another thread is ending the process already (or the pipe failed)
}

// A fresh pipe (its write end non-blocking) and a detached waiter thread reading it.
bool start_exit_signal_waiter() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    service_say(STDERR_FILENO, "exit signal pipe: %s\n", strerror(errno));
    return false;
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  exit_signal_read_fd.store(fds[0]);
  exit_signal_write_fd.store(fds[1]);
  pthread_t waiter;
  int err = pthread_create(&waiter, nullptr, exit_signal_waiter, nullptr);
  if (err != 0) {
    errno = err;
    service_say(STDERR_FILENO, "exit signal waiter: %s\n", strerror(errno));
    return false;
  }
  pthread_detach(waiter);
  return true;
}

}  // namespace

int32_t install_signal_handlers() {
  if (!start_exit_signal_waiter()) return -1;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = sig_proccess;
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = sig_pipe;
  sigaction(SIGPIPE, &action, nullptr);
  return 0;
}

void exit_signal_hold_for_fork(sigset_t *before) {
  sigset_t exit_signal;
  sigemptyset(&exit_signal);
  sigaddset(&exit_signal, SIGINT);
  pthread_sigmask(SIG_BLOCK, &exit_signal, before);
}

void exit_signal_release_after_fork(const sigset_t *before) { pthread_sigmask(SIG_SETMASK, before, nullptr); }

bool exit_signal_start_in_child(const sigset_t *before) {
  // The child holds only the forking thread: no other thread of it is ending it.
  process_exit_claimed.store(0);
  int32_t read_fd = exit_signal_read_fd.exchange(-1);
  int32_t write_fd = exit_signal_write_fd.exchange(-1);
  if (read_fd >= 0) close(read_fd);
  if (write_fd >= 0) close(write_fd);
  // A child without a working SIGINT would outlive every stop of the service.
  if (!start_exit_signal_waiter()) return false;
  pthread_sigmask(SIG_SETMASK, before, nullptr);
  return true;
}

void exit_signal_descriptors(int32_t fds[2]) {
  fds[0] = exit_signal_read_fd.load();
  fds[1] = exit_signal_write_fd.load();
}
