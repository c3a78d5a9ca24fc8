// mic_client: the PC side of the microphone array service. Connects to the service, steers it
// with command frames, receives its raw 12-channel stream into a WAV or raw file, and shows the
// level of each channel while it records.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_meter.h"
#include "client_options.h"
#include "client_output.h"
#include "client_program.h"
#include "monotonic_time.h"
#include "stream_receive.h"

namespace {

// Messages that are not errors: --quiet silences them.
bool quiet = false;

void note(const char *format, const std::string &text) {
  if (quiet) return;
  fprintf(stderr, format, text.c_str());
}

std::string output_name(const client_options_t &options) {
  return options.path == "-" ? std::string("standard output") : options.path;
}

// Connected socket, or -1 after the message for a service that cannot be reached.
int connect_to_service(const client_options_t &options) {
  std::string why;
  int fd = stream_connect(options.host, options.port, why);
  // An IPv6 address in brackets, so that its port stands apart.
  std::string host = options.host.find(':') == std::string::npos ? options.host : "[" + options.host + "]";
  if (fd == -1)
    fprintf(stderr, "%s: cannot find host %s: %s (an address is HOST, HOST:PORT, [IPv6]:PORT or tcp://HOST:PORT)\n",
            CLIENT_PROGRAM, options.host.c_str(), why.c_str());
  else if (fd < 0)
    fprintf(stderr, "%s: nothing listens at %s:%s (%s); is the service running?\n", CLIENT_PROGRAM, host.c_str(),
            options.port.c_str(), why.c_str());
  return fd < 0 ? -1 : fd;
}

// Signals that end the recording, read from a descriptor so the loop can wait on them.
int open_stop_signals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed output or connection shows as EPIPE instead
  return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool stop_signal_pending(int signal_fd) {
  signalfd_siginfo info;
  return read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

enum STEER_RESULT_T : int32_t { STEER_SENT = 0, STEER_STOPPED = 1, STEER_DROPPED = -1 };

// Sends the command frames one by one, each followed by its "sent: ..." line. STEER_STOPPED
// when a stop signal cut the sending short, STEER_DROPPED (errno set) when the connection went.
int32_t steer(int socket_fd, int signal_fd, const std::vector<client_command_t> &commands) {
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) {
      pollfd p{signal_fd, POLLIN, 0};
      if (poll(&p, 1, COMMAND_GAP_MS) > 0 && stop_signal_pending(signal_fd)) return STEER_STOPPED;
    }
    const std::vector<uint8_t> &frame = commands[i].bytes;
    size_t sent = 0;
    while (sent < frame.size()) {
      pollfd p{socket_fd, POLLOUT, 0};
      poll(&p, 1, -1);
      ssize_t n = send(socket_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return STEER_DROPPED;
      sent += static_cast<size_t>(n);
    }
    note("sent: %s\n", commands[i].what);
  }
  return STEER_SENT;
}

double now_s() { return static_cast<double>(monotonic_ms()) / 1000; }

// What the receive loop has taken in so far, and how it ended.
struct recording_t {
  uint64_t bytes = 0;   // received from the service
  uint64_t frames = 0;  // whole frames written
  size_t carry = 0;     // bytes of a frame begun but not yet whole
  double started = 0;   // the first audio's arrival: the clock counts no wait for a slot
  bool progress_in_place = false;
  bool progress_shown = false;
  bool waiting_noted = false;
  int32_t status = CLIENT_EXIT_DONE;
  std::string why;      // the message of an end that is not the one asked for
  bool reader_gone = false;
};

void show_progress(recording_t &rec) {
  meter_levels_t interval = meter_take_interval();
  std::string text =
      meter_progress_text(interval, now_s() - rec.started, rec.bytes, rec.progress_in_place, !rec.progress_shown);
  fputs(text.c_str(), stderr);
  rec.progress_shown = true;
}

std::string closed_before_audio(const std::string &how) {
  return "the service " + how +
         " before any audio arrived: it could not open its capture device (missing, or held by another "
         "program) or its client task failed; the service's log says which";
}

// A connection that ended on the service's side: what the recording then is.
void connection_ended(recording_t &rec, ssize_t n, bool commands_only) {
  std::string how = n == 0 ? std::string("closed the connection") : std::string("dropped (") + strerror(errno) + ")";
  char why[320];
  if (commands_only && n == 0) {
    rec.status = CLIENT_EXIT_DONE;  // the service has read the commands and the end
  } else if (commands_only && rec.bytes > 0) {
    // A reset: the client task ended with bytes of ours unread.
    rec.status = CLIENT_EXIT_DROPPED;
    rec.why = "the service " + how + " before it had read the commands; they may not have reached it";
  } else if (rec.bytes == 0) {
    rec.status = CLIENT_EXIT_CLOSED_BEFORE_AUDIO;
    rec.why = closed_before_audio(how);
  } else if (rec.carry != 0) {
    snprintf(why, sizeof why, "the stream ended %zu bytes into a frame after %.3f s; the file keeps the %llu whole frames",
             rec.carry, static_cast<double>(rec.frames) / CLIENT_STREAM_RATE,
             static_cast<unsigned long long>(rec.frames));
    rec.status = CLIENT_EXIT_PARTIAL_FRAME;
    rec.why = why;
  } else {
    snprintf(why, sizeof why,
             "the service %s after %.3f s of audio (it may have lost its capture device: see its log); the file "
             "keeps the %llu frames that arrived",
             how.c_str(), static_cast<double>(rec.frames) / CLIENT_STREAM_RATE,
             static_cast<unsigned long long>(rec.frames));
    rec.status = CLIENT_EXIT_DROPPED;
    rec.why = why;
  }
}

// Receives the stream until options.frames frames arrived, a stop signal, or the end of the
// connection. Only whole frames reach the meter and the output: the part of a frame that a read
// splits off waits in front of the next read. With options.frames 0 nothing is kept: the loop
// only waits for the service to close the connection once it has read the commands.
void receive(int socket_fd, int signal_fd, int timer_fd, const client_options_t &options, recording_t &rec) {
  const bool commands_only = options.frames == 0;
  const uint64_t limit_bytes = options.frames > 0 ? static_cast<uint64_t>(options.frames) * CLIENT_FRAME_BYTES
                                                  : UINT64_MAX;
  if (commands_only) shutdown(socket_fd, SHUT_WR);
  rec.progress_in_place = isatty(STDERR_FILENO) == 1;

  stream_receiver_t rx;
  for (;;) {
    pollfd p[3] = {{socket_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      rec.status = CLIENT_EXIT_DROPPED;
      rec.why = std::string("poll: ") + strerror(errno);
      return;
    }
    if (p[1].revents && stop_signal_pending(signal_fd)) {
      // The terminal echoed ^C at the start of the line below the meter.
      if (rec.progress_in_place && rec.progress_shown && !quiet) fputs("\n", stderr);
      return;
    }
    if (p[2].revents) {
      uint64_t ticks;
      if (read(timer_fd, &ticks, sizeof ticks) == sizeof ticks) {
        output_sync();
        if (rec.bytes == 0 && !rec.waiting_noted) {
          // A service with all its client slots taken keeps a new connection waiting, silent.
          note("%s", "connected, no audio yet: the service may be serving ten clients already\n");
          rec.waiting_noted = true;
        } else if (rec.bytes > 0 && !quiet && !commands_only) {
          show_progress(rec);
        }
      }
    }
    if (!p[0].revents) continue;
    size_t want = RECEIVE_BYTES;
    if (limit_bytes - rec.bytes < want) want = static_cast<size_t>(limit_bytes - rec.bytes);
    ssize_t n = stream_receive(socket_fd, rx, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      connection_ended(rec, n, commands_only);
      return;
    }
    if (rec.bytes == 0 && !commands_only) {
      // The clock starts with the audio; the progress ticks count from here too.
      rec.started = now_s();
      itimerspec every_second{{1, 0}, {1, 0}};
      timerfd_settime(timer_fd, 0, &every_second, nullptr);
    }
    rec.bytes += static_cast<uint64_t>(n);
    if (commands_only) continue;
    size_t whole = rx.whole;
    meter_add(rx.block.data(), whole);
    int32_t written = output_write(rx.block.data(), whole);
    if (written != 0) {
      rec.carry = 0;
      rec.reader_gone = written == OUTPUT_READER_GONE;
      rec.status = CLIENT_EXIT_OUTPUT;
      rec.why = "cannot write " + output_name(options) + ": " + output_error();
      return;
    }
    rec.frames += whole;
    rec.carry = rx.carry;
    if (rec.bytes == limit_bytes) return;
  }
}

// Ends the run: the output finished (or, when nothing was recorded, removed), the reason of an
// end that was not asked for, and the summary.
[[noreturn]] void finish(const client_options_t &options, const recording_t &rec) {
  int32_t status = rec.status;
  int32_t closed = 0;
  if (rec.frames == 0)
    output_discard();
  else
    closed = output_close();  // writes the frames that wait
  if (rec.reader_gone || closed == OUTPUT_READER_GONE) {
    // The reader of the output went away (`| head -c 1000`): end as cat does there, silently.
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  if (closed != 0 && status == CLIENT_EXIT_DONE) {
    fprintf(stderr, "%s: cannot finish %s: %s\n", CLIENT_PROGRAM, output_name(options).c_str(), output_error().c_str());
    status = CLIENT_EXIT_OUTPUT;
  }
  if (!rec.why.empty()) fprintf(stderr, "%s: %s\n", CLIENT_PROGRAM, rec.why.c_str());
  if (!quiet && options.frames != 0 && (rec.frames > 0 || rec.status == CLIENT_EXIT_DONE)) {
    fputs(meter_summary_text(meter_total(), CLIENT_STREAM_RATE).c_str(), stderr);
    if (options.kind != OUTPUT_NONE && options.path != "-" && rec.frames > 0) {
      uint32_t files = output_file_count();
      std::string where = options.layout.frames_per_file == 0 ? options.path
                          : files == 1 ? output_file_name(options.path, 1)
                                       : output_file_name(options.path, 1) + " to " +
                                             output_file_name(options.path, files) + " (" + std::to_string(files) +
                                             " files)";
      fprintf(stderr, "%s: %llu frames in %s\n", CLIENT_PROGRAM, static_cast<unsigned long long>(rec.frames),
              where.c_str());
    }
  }
  exit(status);
}

}  // namespace

int main(int argc, char **argv) {
  client_options_t options;
  int32_t parsed = client_options_parse(argc, argv, &options);
  if (parsed != CLIENT_OPTIONS_RUN) return parsed;
  quiet = options.quiet;
  int signal_fd = open_stop_signals();
  if (options.web) {
    options.panel.service_host = options.host;
    options.panel.service_port = options.port;
    options.panel.commands = options.commands;
    options.panel.quiet = options.quiet;
    int32_t served = web_panel_run(options.panel, signal_fd);
    return served == 0 ? CLIENT_EXIT_DONE : served == -1 ? CLIENT_EXIT_PANEL_ADDRESS : CLIENT_EXIT_OUTPUT;
  }

  if (options.frames == 0 && options.kind != OUTPUT_NONE) {
    note("--seconds 0 records nothing: %s is not written\n", output_name(options));
    options.kind = OUTPUT_NONE;
  }
  if (options.kind == OUTPUT_NONE && options.frames != 0)
    note("%s", "nothing is saved (levels only): --wav FILE or --raw FILE keeps the audio\n");
  if (options.kind != OUTPUT_NONE &&
      output_open(options.kind, options.path.c_str(), CLIENT_STREAM_CHANNELS, CLIENT_STREAM_RATE,
                  options.frames > 0 ? static_cast<uint64_t>(options.frames) : 0, options.layout) != 0) {
    fprintf(stderr, "%s: cannot create %s: %s\n", CLIENT_PROGRAM, output_name(options).c_str(), output_error().c_str());
    return CLIENT_EXIT_OUTPUT;
  }
  int socket_fd = connect_to_service(options);
  if (socket_fd < 0) {
    output_discard();
    return CLIENT_EXIT_NO_SERVICE;
  }

  // From the connection on: the first tick tells of a service that keeps the connection waiting.
  int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec every_second{{1, 0}, {1, 0}};
  timerfd_settime(timer_fd, 0, &every_second, nullptr);

  recording_t rec;
  int32_t steered = steer(socket_fd, signal_fd, options.commands);
  if (steered == STEER_DROPPED) {
    rec.status = CLIENT_EXIT_CLOSED_BEFORE_AUDIO;
    rec.why = closed_before_audio(std::string("dropped the connection (") + strerror(errno) + ")");
  } else if (steered == STEER_SENT) {
    receive(socket_fd, signal_fd, timer_fd, options, rec);
  }
  finish(options, rec);
}
