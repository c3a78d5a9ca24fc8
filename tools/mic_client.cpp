// mic_client: the PC side of the microphone array service. Connects to the service, steers it
// with command frames, receives its raw 12-channel stream into a WAV or raw file, and shows the
// level of each channel while it records.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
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
  const bool ipv6 = options.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + options.host + "]" : options.host;
  if (fd == -1)
    fprintf(stderr, "%s: cannot find host %s: %s (an address is HOST, HOST:PORT, [IPv6]:PORT or tcp://HOST:PORT)\n",
            CLIENT_PROGRAM, options.host.c_str(), why.c_str());
  else if (fd < 0)
    fprintf(stderr, "%s: nothing listens at %s:%s (%s); is the service running?%s\n", CLIENT_PROGRAM, host.c_str(),
            options.port.c_str(), why.c_str(), ipv6 ? " (the service listens on IPv4 only)" : "");
  return fd < 0 ? -1 : fd;
}

// Signals read from a descriptor, so that the loop can wait on them: SIGINT and SIGTERM (the
// panel's set), and for a recording also SIGHUP (the terminal went: an end as SIGTERM), SIGTSTP
// and SIGCONT (the meter steps aside for the shell and comes back) and SIGWINCH.
int open_signals(bool recording) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (recording) {
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a closed output or connection shows as EPIPE instead
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The next signal waiting on the descriptor, or 0.
int next_signal(int signal_fd) {
  signalfd_siginfo info;
  return read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo)
                                                                                 : 0;
}

bool is_stop_signal(int signo) { return signo == SIGINT || signo == SIGTERM || signo == SIGHUP; }

const char *signal_name(int signo) {
  return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : signo == SIGHUP ? "SIGHUP" : "a signal";
}

// Stops this process as SIGTSTP's default would, once the caller has tidied the terminal.
void stop_now() {
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);  // returns once continued
  sigprocmask(SIG_BLOCK, &tstp, nullptr);
}

enum STEER_RESULT_T : int32_t { STEER_SENT = 0, STEER_STOPPED = 1, STEER_DROPPED = -1 };

// Sends the command frames one by one, each followed by its "sent: ..." line. STEER_STOPPED
// when a stop signal cut the sending short (*stopped_by names it), STEER_DROPPED (errno set)
// when the connection went.
int32_t steer(int socket_fd, int signal_fd, const std::vector<client_command_t> &commands, int *stopped_by) {
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) {
      pollfd p{signal_fd, POLLIN, 0};
      if (poll(&p, 1, COMMAND_GAP_MS) > 0) {
        for (int signo; (signo = next_signal(signal_fd)) != 0;) {
          if (signo == SIGTSTP) stop_now();
          if (is_stop_signal(signo)) {
            *stopped_by = signo;
            return STEER_STOPPED;
          }
        }
      }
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

enum METER_DRAWN_T : int32_t { DRAWN_NOTHING = 0, DRAWN_BLOCK = 1, DRAWN_LINE = 2 };

// The progress on standard error: on a terminal drawn in place (a block of lines, or one line
// in a terminal too short for it), with what it last showed so that it can be drawn again.
struct meter_screen_t {
  bool in_place = false;
  bool shown = false;      // a progress has been printed
  int32_t drawn = DRAWN_NOTHING;
  unsigned short rows = 0;  // 0: not known
  unsigned short columns = 0;
  meter_levels_t levels;
  double elapsed = 0;
  uint64_t bytes = 0;
};

void query_size(meter_screen_t &screen) {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) {
    screen.rows = size.ws_row;
    screen.columns = size.ws_col;
  }
}

// What takes the drawn meter off the screen, leaving the cursor where it began.
std::string erase_text(const meter_screen_t &screen) {
  if (screen.drawn == DRAWN_BLOCK) return "\x1b[" + std::to_string(METER_BLOCK_LINES) + "A\x1b[J";
  if (screen.drawn == DRAWN_LINE) return "\r\x1b[K";
  return "";
}

// Draws the last progress again. fresh: over whatever the meter showed (or below the cursor
// when it shows nothing); otherwise as the next of a row of draws.
void draw_meter(meter_screen_t &screen, bool fresh) {
  std::string text;
  if (!screen.in_place) {
    text = meter_progress_text(screen.levels, screen.elapsed, screen.bytes, false, true);
  } else if (screen.rows != 0 && screen.rows <= METER_BLOCK_LINES) {
    // Too short for the block: one line, cut to the width so that it never wraps.
    std::string line = meter_progress_line(screen.levels, screen.elapsed, screen.bytes);
    if (screen.columns > 1 && line.size() >= screen.columns) line.resize(screen.columns - 1u);
    text = (screen.drawn == DRAWN_BLOCK ? erase_text(screen) : std::string("\r")) + line + "\x1b[K";
    screen.drawn = DRAWN_LINE;
  } else if (screen.drawn == DRAWN_BLOCK && !fresh) {
    text = meter_progress_text(screen.levels, screen.elapsed, screen.bytes, true, false);
  } else {
    text = erase_text(screen) + meter_progress_text(screen.levels, screen.elapsed, screen.bytes, true, true);
    screen.drawn = DRAWN_BLOCK;
  }
  fputs(text.c_str(), stderr);
  screen.shown = true;
}

// Takes the meter off the screen (a message goes there, or the shell takes the terminal).
void erase_meter(meter_screen_t &screen) {
  if (!screen.in_place || screen.drawn == DRAWN_NOTHING) return;
  fputs(erase_text(screen).c_str(), stderr);
  screen.drawn = DRAWN_NOTHING;
}

// A line of its own below the meter's last state: the one-line meter ends its line first.
void end_meter_line(meter_screen_t &screen) {
  if (screen.drawn == DRAWN_LINE) fputs("\n", stderr);
  screen.drawn = DRAWN_NOTHING;
}

// What the receive loop has taken in so far, and how it ended.
struct recording_t {
  uint64_t bytes = 0;   // received from the service
  uint64_t frames = 0;  // whole frames received
  size_t carry = 0;     // bytes of a frame begun but not yet whole
  double started = 0;   // the first audio's arrival: the clock counts no wait for a slot
  bool output_opened = false;
  meter_screen_t screen;
  stream_watch_t watch;
  bool waiting_noted = false;
  int32_t status = CLIENT_EXIT_DONE;
  std::string why;      // the message of an end that is not the one asked for
  bool reader_gone = false;
};

void show_progress(recording_t &rec) {
  rec.screen.levels = meter_take_interval();
  rec.screen.elapsed = now_s() - rec.started;
  rec.screen.bytes = rec.bytes;
  draw_meter(rec.screen, false);
}

// A message while the meter runs: above it, and the meter drawn again below.
void say_during_meter(recording_t &rec, const std::string &line) {
  bool had = rec.screen.in_place && rec.screen.drawn != DRAWN_NOTHING;
  erase_meter(rec.screen);
  fprintf(stderr, "%s: %s\n", CLIENT_PROGRAM, line.c_str());
  if (had) draw_meter(rec.screen, true);
}

std::string closed_before_audio(const std::string &how) {
  return "the service " + how +
         " before any audio arrived: it could not open its capture device (missing, or held by another "
         "program) or its client task failed; the service's log says which";
}

std::string frames_kept(const recording_t &rec) {
  return "the file keeps the " + std::to_string(rec.frames) + " frames that arrived";
}

// A connection that ended on the service's side: what the recording then is.
void connection_ended(recording_t &rec, ssize_t n, bool commands_only) {
  std::string how = n == 0 ? std::string("closed the connection") : std::string("dropped (") + strerror(errno) + ")";
  char why[480];
  if (commands_only && n == 0) {
    rec.status = CLIENT_EXIT_DONE;  // the service has read the commands and the end
  } else if (commands_only && rec.bytes > 0) {
    // A reset: the client task ended with bytes of ours unread.
    rec.status = CLIENT_EXIT_DROPPED;
    rec.why = "the service " + how + " before it had read the commands; they may not have reached it";
  } else if (rec.frames == 0 && rec.carry == 0) {
    rec.status = CLIENT_EXIT_CLOSED_BEFORE_AUDIO;
    rec.why = closed_before_audio(how);
  } else if (rec.carry != 0) {
    snprintf(why, sizeof why, "the stream ended %zu bytes into a frame after %.3f s; the file keeps the %llu whole frames",
             rec.carry, static_cast<double>(rec.frames) / CLIENT_STREAM_RATE,
             static_cast<unsigned long long>(rec.frames));
    rec.status = CLIENT_EXIT_PARTIAL_FRAME;
    rec.why = why;
  } else {
    // The service ends a client that takes no audio for a while as it ends every client when
    // it loses its device: the client cannot tell the two apart.
    snprintf(why, sizeof why,
             "the service %s after %.3f s of audio: either this client did not take the audio (paused, a slow "
             "link or disk) or the service lost its capture device (or was stopped); the service's log says "
             "which; %s",
             how.c_str(), static_cast<double>(rec.frames) / CLIENT_STREAM_RATE, frames_kept(rec).c_str());
    rec.status = CLIENT_EXIT_DROPPED;
    rec.why = why;
  }
}

// The output opens with the first whole frame: a run that records nothing leaves a file that
// was there as it was. 0, or -1 with the end set.
int32_t open_output(const client_options_t &options, recording_t &rec) {
  rec.output_opened = true;
  if (options.kind == OUTPUT_NONE) return 0;
  if (output_open(options.kind, options.path.c_str(), CLIENT_STREAM_CHANNELS, CLIENT_STREAM_RATE,
                  options.frames > 0 ? static_cast<uint64_t>(options.frames) : 0, options.layout) == 0)
    return 0;
  rec.status = CLIENT_EXIT_OUTPUT;
  rec.why = "cannot create " + output_name(options) + ": " + output_error();
  return -1;
}

// What a signal does to the recording: true when it ends it.
bool take_signal(recording_t &rec, int signo, bool commands_only) {
  meter_screen_t &screen = rec.screen;
  if (is_stop_signal(signo)) {
    if (screen.in_place && screen.drawn == DRAWN_BLOCK && !quiet) fputs("\n", stderr);  // below an echoed ^C
    end_meter_line(screen);
    if (rec.frames == 0 && !commands_only) {
      rec.status = CLIENT_EXIT_CLOSED_BEFORE_AUDIO;
      rec.why = std::string("stopped by ") + signal_name(signo) + ": no audio arrived, nothing was recorded";
    }
    return true;
  }
  if (signo == SIGTSTP) {
    // Ctrl-Z: the shell's lines come where the meter was; it is drawn anew on SIGCONT.
    erase_meter(screen);
    fflush(stderr);
    stop_now();
  } else if (signo == SIGCONT) {
    stream_watch_resumed(rec.watch, monotonic_ms());
    if (screen.in_place && screen.shown) draw_meter(screen, true);
  } else if (signo == SIGWINCH) {
    query_size(screen);
    if (screen.in_place && screen.shown) draw_meter(screen, true);
  }
  return false;
}

// Once a second: the header brought up to date, the progress, and the watch's verdict. True
// when the recording ends.
bool take_tick(recording_t &rec, bool commands_only) {
  output_sync();
  if (rec.bytes == 0 && !rec.waiting_noted) {
    // A service with all its client slots taken keeps a new connection waiting, silent.
    note("%s", "connected, no audio yet: the service may be serving ten clients already\n");
    rec.waiting_noted = true;
    return false;
  }
  if (rec.bytes == 0 || commands_only) return false;
  if (!quiet) show_progress(rec);
  double frames = 0;
  int32_t percent = 0;
  int32_t verdict = stream_watch_tick(rec.watch, monotonic_ms(), &frames, &percent);
  if (verdict == WATCH_GAP) {
    char line[200];
    snprintf(line, sizeof line,
             "about %.1f s of audio did not arrive: this client fell behind the stream (paused, a slow link or disk)",
             frames / CLIENT_STREAM_RATE);
    say_during_meter(rec, line);
  } else if (verdict == WATCH_SLOW) {
    end_meter_line(rec.screen);
    rec.status = CLIENT_EXIT_DROPPED;
    rec.why = "the stream came at " + std::to_string(percent) + " % of its rate for " +
              std::to_string(WATCH_RATE_WINDOW_MS / 1000) + " s; " + frames_kept(rec);
    return true;
  }
  return false;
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

  stream_receiver_t rx;
  for (;;) {
    pollfd p[3] = {{socket_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}};
    int64_t before = monotonic_ms();
    int timeout = commands_only ? -1 : stream_watch_timeout_ms(rec.watch, before);
    int ready = poll(p, 3, timeout);
    int64_t after = monotonic_ms();
    if (ready < 0 && errno != EINTR) {
      rec.status = CLIENT_EXIT_DROPPED;
      rec.why = std::string("poll: ") + strerror(errno);
      return;
    }
    // A poll that comes back a second or more past its timeout: this process did not run
    // meanwhile (stopped, its SIGCONT not seen yet): no silence of the service's.
    if (timeout >= 0 && after - before > timeout + 1000)
      stream_watch_resumed(rec.watch, after);
    else
      stream_watch_waited(rec.watch, after - before);
    if (ready < 0) continue;
    if (p[1].revents) {
      for (int signo; (signo = next_signal(signal_fd)) != 0;)
        if (take_signal(rec, signo, commands_only)) return;
    }
    if (p[2].revents) {
      uint64_t ticks;
      if (read(timer_fd, &ticks, sizeof ticks) == sizeof ticks && take_tick(rec, commands_only)) return;
    }
    if (!p[0].revents) {
      if (!commands_only && stream_watch_silent(rec.watch, monotonic_ms())) {
        end_meter_line(rec.screen);
        rec.status = CLIENT_EXIT_DROPPED;
        rec.why = "the service stopped sending (no audio for " + std::to_string(WATCH_SILENCE_MS / 1000) + " s); " +
                  frames_kept(rec);
        return;
      }
      continue;
    }
    size_t want = RECEIVE_BYTES;
    if (limit_bytes - rec.bytes < want) want = static_cast<size_t>(limit_bytes - rec.bytes);
    ssize_t n = stream_receive(socket_fd, rx, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      end_meter_line(rec.screen);
      connection_ended(rec, n, commands_only);
      return;
    }
    int64_t now = monotonic_ms();
    rec.bytes += static_cast<uint64_t>(n);
    if (commands_only) continue;
    if (!rec.watch.started) {
      // The clock starts with the audio; the progress ticks count from here too.
      rec.started = static_cast<double>(now) / 1000;
      stream_watch_begin(rec.watch, now, rec.bytes);
      itimerspec every_second{{1, 0}, {1, 0}};
      timerfd_settime(timer_fd, 0, &every_second, nullptr);
    } else {
      // A read that took less than it could emptied the socket.
      stream_watch_bytes(rec.watch, now, rec.bytes, static_cast<size_t>(n) < want);
    }
    size_t whole = rx.whole;
    if (whole > 0 && !rec.output_opened && open_output(options, rec) != 0) return;
    meter_add(rx.block.data(), whole);
    int32_t written = output_write(rx.block.data(), whole);
    if (written != 0) {
      end_meter_line(rec.screen);
      rec.carry = 0;
      rec.reader_gone = written == OUTPUT_READER_GONE;
      rec.status = CLIENT_EXIT_OUTPUT;
      rec.why = "cannot write " + output_name(options) + ": " + output_error();
      return;
    }
    rec.frames += whole;
    rec.carry = rx.carry;
    if (rec.bytes == limit_bytes) {
      end_meter_line(rec.screen);
      return;
    }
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
  // After a failed write, what the files hold rather than what arrived.
  uint64_t in_files = output_frames_written();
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
  // With --seconds 0 no frame is taken: no summary.
  if (!quiet && rec.frames > 0) {
    fputs(meter_summary_text(meter_total(), CLIENT_STREAM_RATE).c_str(), stderr);
    if (rec.watch.gaps > 0)
      fprintf(stderr, "lost: about %.1f s in %u gap%s\n", rec.watch.lost_frames / CLIENT_STREAM_RATE, rec.watch.gaps,
              rec.watch.gaps == 1 ? "" : "s");
    if (options.kind != OUTPUT_NONE && options.path != "-" && in_files > 0) {
      uint32_t files = output_file_count();
      std::string where = options.layout.frames_per_file == 0 ? options.path
                          : files == 1 ? output_file_name(options.path, 1)
                                       : output_file_name(options.path, 1) + " to " +
                                             output_file_name(options.path, files) + " (" + std::to_string(files) +
                                             " files)";
      fprintf(stderr, "%s: %llu frames in %s\n", CLIENT_PROGRAM, static_cast<unsigned long long>(in_files), where.c_str());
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
  int signal_fd = open_signals(!options.web);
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
  // The file itself is opened with the first audio; what can be told without touching it is
  // told before connecting.
  std::string first_file = options.layout.frames_per_file > 0 ? output_file_name(options.path, 1) : options.path;
  if (options.kind != OUTPUT_NONE && output_can_create(first_file) != 0) {
    fprintf(stderr, "%s: cannot create %s: %s\n", CLIENT_PROGRAM, options.path == "-" ? "standard output" : first_file.c_str(),
            output_error().c_str());
    return CLIENT_EXIT_OUTPUT;
  }
  int socket_fd = connect_to_service(options);
  if (socket_fd < 0) return CLIENT_EXIT_NO_SERVICE;

  // From the connection on: the first tick tells of a service that keeps the connection waiting.
  int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec every_second{{1, 0}, {1, 0}};
  timerfd_settime(timer_fd, 0, &every_second, nullptr);

  recording_t rec;
  rec.screen.in_place = isatty(STDERR_FILENO) == 1;
  if (rec.screen.in_place) query_size(rec.screen);
  int stopped_by = 0;
  int32_t steered = steer(socket_fd, signal_fd, options.commands, &stopped_by);
  if (steered == STEER_DROPPED) {
    rec.status = CLIENT_EXIT_CLOSED_BEFORE_AUDIO;
    rec.why = closed_before_audio(std::string("dropped the connection (") + strerror(errno) + ")");
  } else if (steered == STEER_STOPPED) {
    take_signal(rec, stopped_by, options.frames == 0);
  } else {
    receive(socket_fd, signal_fd, timer_fd, options, rec);
  }
  finish(options, rec);
}
