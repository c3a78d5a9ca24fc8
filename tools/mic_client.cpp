// mic_client: the PC side of the microphone array service. Connects to the service, steers it
// with command frames, receives its raw 12-channel stream into a WAV or raw file, and shows the
// level of each channel while it records.
#include <getopt.h>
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

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_meter.h"
#include "client_output.h"
#include "pro_cmd_manage.h"
#include "web_panel.h"

namespace {

constexpr uint32_t STREAM_CHANNELS = METER_CHANNELS;
constexpr uint32_t STREAM_RATE = 16000;
constexpr uint32_t FRAME_BYTES = STREAM_CHANNELS * sizeof(int16_t);
constexpr const char *DEFAULT_HOST = "127.0.0.1";
constexpr const char *DEFAULT_PORT = "30000";
constexpr int CONNECT_TIMEOUT_MS = 5000;
// The service parses each read as one frame: a pause between frames keeps two of them from
// arriving in one read.
constexpr int COMMAND_GAP_MS = 100;
constexpr size_t RECEIVE_BYTES = 64 * 1024;

enum EXIT_STATUS_T : int {
  EXIT_DONE = 0,
  EXIT_USAGE = 1,
  EXIT_NO_SERVICE = 2,
  EXIT_CLOSED_BEFORE_AUDIO = 3,
  EXIT_DROPPED = 4,
  EXIT_UNKNOWN_MODEL = 5,
  EXIT_PATH_TOO_LONG = 6,
  EXIT_OUTPUT = 7,
  EXIT_PARTIAL_FRAME = 8,
  EXIT_PANEL_ADDRESS = 9,
};

// The models a configuration frame can select, by the names of the protocol's enumeration.
struct ModelName {
  const char *name;
  CMD_AI_CONTENT_T value;
};
constexpr std::array<ModelName, 8> model_names = {{
    {"face", AI_MODEL_FACE},
    {"traffic", AI_MODEL_TRAFFIC},
    {"qr", AI_MODEL_QR},
    {"recognition", AI_MODEL_RECOGNITION},
    {"classify", AI_MODEL_CLASSIFY},
    {"gesture", AI_MODEL_GESTURE},
    {"car", AI_MODEL_CAR},
    {"toy", AI_MODEL_TOY},
}};

struct Options {
  std::string host = DEFAULT_HOST;
  std::string port = DEFAULT_PORT;
  double seconds = 0;  // 0: until Ctrl-C or the end of the stream
  OUTPUT_KIND_T kind = OUTPUT_NONE;
  std::string path;
  bool quiet = false;
  std::vector<std::vector<uint8_t>> frames;  // command frames, in the order given
  bool web = false;
  web_panel_options_t panel;
};

const char *program = "mic_client";

std::string model_list() {
  std::string models;
  for (const ModelName &m : model_names) models += std::string(models.empty() ? "" : ", ") + m.name;
  return models;
}

void print_usage(FILE *to) {
  std::string models = model_list();
  fprintf(to,
          "usage: %s [HOST] [options]\n"
          "Records the microphone array service's stream (12 channels, S16_LE, 16000 Hz) from HOST\n"
          "(default %s) and shows the level of each channel once a second on standard error.\n"
          "\n"
          "  --port N              port of the service (default %s)\n"
          "  --seconds N           record N seconds of audio (default: until Ctrl-C or the end of the stream)\n"
          "  --wav FILE            write a 12-channel WAV file (RF64 past 4 GiB); - for standard output\n"
          "                        when it is a file\n"
          "  --raw FILE            write the stream's bytes as they arrive; - for standard output\n"
          "  --quiet               no level meter\n"
          "  --model NAME          select the service's AI model first: %s\n"
          "  --download-path PATH  hand the service a download path first (at most %u bytes)\n"
          "  --request data|version  send a data or version request first (may be repeated)\n"
          "  --web [ADDR:]PORT     serve the control panel in the browser at http://ADDR:PORT/ instead of\n"
          "                        recording (ADDR default 127.0.0.1: other machines reach the panel only\n"
          "                        when a non-loopback ADDR is given; PORT 0 takes a free port)\n"
          "  --web-dir DIR         where the panel's takes go (default: the current directory)\n"
          "  --help                this text\n"
          "Command frames go out in the order given, before the recording starts (with --web: first on\n"
          "every connection).\n"
          "Ctrl-C or SIGTERM ends the recording; the file keeps everything that arrived.\n"
          "\n"
          "The panel shows the twelve channels' levels, a spectrogram and the waveforms, records WAV\n"
          "takes (named take-YYYYMMDD-HHMMSS.wav) by its Record and Stop buttons and sends the command\n"
          "frames; it reconnects by itself when the service goes away, after 1 s, then 2, 4 ... 30 s.\n"
          "\n"
          "Exit status:\n"
          "  %d  recorded\n"
          "  %d  wrong usage\n"
          "  %d  nothing listens at HOST:PORT (or HOST is unknown)\n"
          "  %d  the service closed the connection before any audio arrived\n"
          "  %d  the connection dropped during the recording (the file keeps what arrived)\n"
          "  %d  unknown model name\n"
          "  %d  download path longer than %u bytes\n"
          "  %d  the output file cannot be written\n"
          "  %d  the stream ended inside a frame (the file keeps the whole frames)\n"
          "  %d  the panel's address cannot be served (--web)\n",
          program, DEFAULT_HOST, DEFAULT_PORT, models.c_str(), DOWNLOAD_PATH_SIZE - 1, EXIT_DONE, EXIT_USAGE,
          EXIT_NO_SERVICE, EXIT_CLOSED_BEFORE_AUDIO, EXIT_DROPPED, EXIT_UNKNOWN_MODEL, EXIT_PATH_TOO_LONG,
          DOWNLOAD_PATH_SIZE - 1, EXIT_OUTPUT, EXIT_PARTIAL_FRAME, EXIT_PANEL_ADDRESS);
}

[[noreturn]] void usage_error(const std::string &why) {
  fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", program, why.c_str(), program);
  exit(EXIT_USAGE);
}

std::vector<uint8_t> command_frame(uint8_t cmd, uint8_t sub, const uint8_t *data, uint32_t data_len) {
  std::vector<uint8_t> frame(CMD_FRAME_MAX_LEN);
  int32_t len = pack_cmd_msg(frame.data(), static_cast<uint32_t>(frame.size()), cmd, sub, data, data_len);
  frame.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return frame;
}

std::vector<uint8_t> model_frame(const char *name) {
  for (const ModelName &m : model_names) {
    if (strcmp(name, m.name) != 0) continue;
    uint8_t echo = m.value;  // the first data byte repeats the model
    return command_frame(CMD_CONFIG_MSG, m.value, &echo, 1);
  }
  fprintf(stderr, "%s: unknown model \"%s\"; the models are: %s\n", program, name, model_list().c_str());
  exit(EXIT_UNKNOWN_MODEL);
}

std::vector<uint8_t> path_frame(const char *path) {
  size_t len = strlen(path);
  if (len > DOWNLOAD_PATH_SIZE - 1) {
    fprintf(stderr, "%s: the download path has %zu bytes; the service takes at most %u (nothing was sent)\n", program,
            len, DOWNLOAD_PATH_SIZE - 1);
    exit(EXIT_PATH_TOO_LONG);
  }
  return command_frame(CMD_PARAM_MSG, PARAM_SUB_DOWNLOAD_PATH, reinterpret_cast<const uint8_t *>(path),
                       static_cast<uint32_t>(len));
}

Options parse_options(int argc, char **argv) {
  enum {
    OPT_PORT = 256, OPT_SECONDS, OPT_WAV, OPT_RAW, OPT_QUIET, OPT_MODEL, OPT_PATH, OPT_REQUEST, OPT_HELP, OPT_WEB,
    OPT_WEB_DIR
  };
  static const option long_options[] = {
      {"port", required_argument, nullptr, OPT_PORT},
      {"seconds", required_argument, nullptr, OPT_SECONDS},
      {"wav", required_argument, nullptr, OPT_WAV},
      {"raw", required_argument, nullptr, OPT_RAW},
      {"quiet", no_argument, nullptr, OPT_QUIET},
      {"model", required_argument, nullptr, OPT_MODEL},
      {"download-path", required_argument, nullptr, OPT_PATH},
      {"request", required_argument, nullptr, OPT_REQUEST},
      {"help", no_argument, nullptr, OPT_HELP},
      {"web", required_argument, nullptr, OPT_WEB},
      {"web-dir", required_argument, nullptr, OPT_WEB_DIR},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  opterr = 0;
  for (;;) {
    int option_index = 0;
    int opt = getopt_long(argc, argv, "", long_options, &option_index);
    if (opt == -1) break;
    char *end = nullptr;
    switch (opt) {
      case OPT_PORT: {
        long port = strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || port < 1 || port > 65535) usage_error("--port takes 1 to 65535");
        options.port = optarg;
        break;
      }
      case OPT_SECONDS:
        options.seconds = strtod(optarg, &end);
        if (*optarg == '\0' || *end != '\0' || !(options.seconds > 0) || options.seconds > 1e7)
          usage_error("--seconds takes a positive number");
        break;
      case OPT_WAV:
      case OPT_RAW:
        if (options.kind != OUTPUT_NONE) usage_error("give one of --wav and --raw");
        options.kind = opt == OPT_WAV ? OUTPUT_WAV : OUTPUT_RAW;
        options.path = optarg;
        break;
      case OPT_QUIET:
        options.quiet = true;
        break;
      case OPT_MODEL:
        options.frames.push_back(model_frame(optarg));
        break;
      case OPT_PATH:
        options.frames.push_back(path_frame(optarg));
        break;
      case OPT_REQUEST:
        if (strcmp(optarg, "data") == 0)
          options.frames.push_back(command_frame(CMD_REQUEST_MSG, REQUEST_SUB_DATA, nullptr, 0));
        else if (strcmp(optarg, "version") == 0)
          options.frames.push_back(command_frame(CMD_REQUEST_MSG, REQUEST_SUB_VERSION, nullptr, 0));
        else
          usage_error("--request takes data or version");
        break;
      case OPT_HELP:
        print_usage(stdout);
        exit(EXIT_DONE);
      case OPT_WEB: {
        std::string why;
        if (web_panel_parse_listen(optarg, options.panel, why) != 0) usage_error(why);
        options.web = true;
        break;
      }
      case OPT_WEB_DIR:
        options.panel.takes_dir = optarg;
        break;
      default:
        usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) options.host = argv[optind++];
  if (optind < argc) usage_error(std::string("unexpected argument ") + argv[optind]);
  if (options.web && options.kind != OUTPUT_NONE)
    usage_error("--web records by the panel's Record button; give no --wav or --raw with it");
  if (options.web && options.seconds > 0) usage_error("--web runs until Ctrl-C; give no --seconds with it");
  return options;
}

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Connected socket, or the exit for a service that cannot be reached.
int connect_to_service(const Options &options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  int gai = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (gai != 0) {
    fprintf(stderr, "%s: cannot find host %s: %s\n", program, options.host.c_str(), gai_strerror(gai));
    exit(EXIT_NO_SERVICE);
  }
  std::string why = "no address";
  for (addrinfo *at = found; at != nullptr; at = at->ai_next) {
    int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) {
      why = strerror(errno);
      continue;
    }
    int err = connect(fd, at->ai_addr, at->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      while ((ready = poll(&p, 1, CONNECT_TIMEOUT_MS)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (ready == 0)
        err = ETIMEDOUT;
      else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    }
    if (err == 0) {
      freeaddrinfo(found);
      int flags = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof flags);
      return fd;
    }
    why = strerror(err);
    close(fd);
  }
  freeaddrinfo(found);
  fprintf(stderr, "%s: nothing listens at %s:%s (%s); is the service running?\n", program, options.host.c_str(),
          options.port.c_str(), why.c_str());
  exit(EXIT_NO_SERVICE);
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

// Sends the frames one by one; false when the connection is gone, true also when a stop signal
// cut the sending short (*stopped).
bool send_frames(int socket_fd, int signal_fd, const std::vector<std::vector<uint8_t>> &frames, bool *stopped) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      pollfd p{signal_fd, POLLIN, 0};
      if (poll(&p, 1, COMMAND_GAP_MS) > 0 && stop_signal_pending(signal_fd)) {
        *stopped = true;
        return true;
      }
    }
    size_t sent = 0;
    while (sent < frames[i].size()) {
      pollfd p{socket_fd, POLLOUT, 0};
      poll(&p, 1, -1);
      ssize_t n = send(socket_fd, frames[i].data() + sent, frames[i].size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return false;
      sent += static_cast<size_t>(n);
    }
  }
  return true;
}

struct Recording {
  uint64_t bytes = 0;       // received from the service
  uint64_t frames = 0;      // whole frames written
  size_t carry = 0;         // bytes of a frame begun but not yet whole
  double started = 0;
  bool progress_in_place = false;
  bool progress_shown = false;
};

void show_progress(Recording &rec) {
  meter_levels_t interval = meter_take_interval();
  std::string text =
      meter_progress_text(interval, now_s() - rec.started, rec.bytes, rec.progress_in_place, !rec.progress_shown);
  fputs(text.c_str(), stderr);
  rec.progress_shown = true;
}

[[noreturn]] void finish(int status, const Options &options, const Recording &rec, const std::string &why) {
  int result = status;
  if (output_close() != 0 && result == EXIT_DONE) {
    fprintf(stderr, "%s: cannot finish %s: %s\n", program, options.path.c_str(), output_error().c_str());
    result = EXIT_OUTPUT;
  }
  if (!why.empty()) fprintf(stderr, "%s: %s\n", program, why.c_str());
  if (rec.frames > 0 || status == EXIT_DONE) fputs(meter_summary_text(meter_total(), STREAM_RATE).c_str(), stderr);
  if (options.kind != OUTPUT_NONE && options.path != "-")
    fprintf(stderr, "%s: %llu frames in %s\n", program, static_cast<unsigned long long>(rec.frames),
            options.path.c_str());
  exit(result);
}

[[noreturn]] void finish_before_audio(const Options &options, const Recording &rec, const std::string &how) {
  finish(EXIT_CLOSED_BEFORE_AUDIO, options, rec,
         "the service " + how + " before any audio arrived: the capture device may be busy with another client or "
         "missing");
}

}  // namespace

int main(int argc, char **argv) {
  Options options = parse_options(argc, argv);
  int signal_fd = open_stop_signals();
  if (options.web) {
    options.panel.service_host = options.host;
    options.panel.service_port = options.port;
    options.panel.frames = options.frames;
    options.panel.quiet = options.quiet;
    int32_t result = web_panel_run(options.panel, signal_fd);
    exit(result == 0 ? EXIT_DONE : result == -1 ? EXIT_PANEL_ADDRESS : EXIT_OUTPUT);
  }
  int socket_fd = connect_to_service(options);
  Recording rec;

  if (options.kind != OUTPUT_NONE &&
      output_open(options.kind, options.path.c_str(), STREAM_CHANNELS, STREAM_RATE) != 0) {
    fprintf(stderr, "%s: cannot write %s: %s\n", program, options.path.c_str(), output_error().c_str());
    exit(EXIT_OUTPUT);
  }
  bool stopped = false;
  if (!send_frames(socket_fd, signal_fd, options.frames, &stopped))
    finish_before_audio(options, rec, std::string("dropped the connection (") + strerror(errno) + ")");
  if (stopped) finish(EXIT_DONE, options, rec, "");

  const uint64_t limit_bytes = options.seconds > 0
                                   ? static_cast<uint64_t>(std::llround(options.seconds * STREAM_RATE)) * FRAME_BYTES
                                   : UINT64_MAX;
  rec.started = now_s();
  rec.progress_in_place = isatty(STDERR_FILENO) == 1;
  int timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec every_second{{1, 0}, {1, 0}};
  timerfd_settime(timer_fd, 0, &every_second, nullptr);

  // int16_t storage keeps the samples aligned; the carried part of a frame sits in front.
  std::vector<int16_t> block((RECEIVE_BYTES + FRAME_BYTES) / sizeof(int16_t));
  uint8_t *bytes = reinterpret_cast<uint8_t *>(block.data());
  for (;;) {
    pollfd p[3] = {{socket_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {timer_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      finish(EXIT_DROPPED, options, rec, std::string("poll: ") + strerror(errno));
    }
    if (p[1].revents && stop_signal_pending(signal_fd)) {
      // The terminal echoed ^C at the start of the line below the meter.
      if (rec.progress_in_place) fputs("\n", stderr);
      finish(EXIT_DONE, options, rec, "");
    }
    if (p[2].revents) {
      uint64_t ticks;
      if (read(timer_fd, &ticks, sizeof ticks) == sizeof ticks) {
        output_sync();
        if (!options.quiet) show_progress(rec);
      }
    }
    if (!p[0].revents) continue;
    size_t want = RECEIVE_BYTES;
    if (limit_bytes - rec.bytes < want) want = static_cast<size_t>(limit_bytes - rec.bytes);
    ssize_t n = recv(socket_fd, bytes + rec.carry, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      std::string how = n == 0 ? std::string("closed the connection") : std::string("dropped (") + strerror(errno) + ")";
      if (rec.bytes == 0) finish_before_audio(options, rec, how);
      char why[256];
      if (rec.carry != 0) {
        snprintf(why, sizeof why, "the stream ended %zu bytes into a frame after %.3f s; the file keeps the %llu whole frames",
                 rec.carry, static_cast<double>(rec.frames) / STREAM_RATE, static_cast<unsigned long long>(rec.frames));
        finish(EXIT_PARTIAL_FRAME, options, rec, why);
      }
      snprintf(why, sizeof why, "the service %s after %.3f s of audio; the file keeps the %llu frames that arrived",
               how.c_str(), static_cast<double>(rec.frames) / STREAM_RATE, static_cast<unsigned long long>(rec.frames));
      finish(EXIT_DROPPED, options, rec, why);
    }
    rec.bytes += static_cast<uint64_t>(n);
    size_t have = rec.carry + static_cast<size_t>(n);
    size_t whole = have / FRAME_BYTES;
    meter_add(block.data(), whole);
    if (output_write(block.data(), whole) != 0) {
      rec.carry = 0;
      finish(EXIT_OUTPUT, options, rec, "cannot write " + options.path + ": " + output_error());
    }
    rec.frames += whole;
    rec.carry = have % FRAME_BYTES;
    if (rec.carry) memmove(bytes, bytes + whole * FRAME_BYTES, rec.carry);
    if (rec.bytes == limit_bytes) finish(EXIT_DONE, options, rec, "");
  }
}
