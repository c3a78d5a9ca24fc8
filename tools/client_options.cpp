// The client's command line: options, what a run is asked to do, commands, exit statuses.
#include "client_options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_program.h"
#include "pro_cmd_manage.h"

namespace {

// Upper bound for both --seconds and --max-file-time. At the stream's 16000 Hz it comes to
// 160000000000 frames: too many for 32 bits, but far inside the 64-bit range that std::llround and
// the frame counters use.
constexpr double MAX_SECONDS = 1e7;

// Returns the status it stands for, so a caller can print and leave with one return statement. The
// text goes to standard error, since standard output may be where the recording goes.
int32_t usage_error(const std::string &why) {
  fprintf(stderr, "%s: %s\n(%s --help lists the options)\n", CLIENT_PROGRAM, why.c_str(), CLIENT_PROGRAM);
  return CLIENT_EXIT_USAGE;
}

// Like the other handlers below, it returns CLIENT_OPTIONS_RUN to go on, or an exit status once
// its message is printed. Models, download paths and requests are all appended to the one commands
// vector, so their order on the command line is the order of that vector, across the three
// options.
int32_t add_model(const char *name, client_options_t *options) {
  client_command_t command;
  if (command_model(name, command) != 0) {
    // Printed here instead of through usage_error, because an unknown model ends with a status of
    // its own (5, not 1) and the message lists the names that would work.
    fprintf(stderr, "%s: unknown model \"%s\"; the models are: %s\n", CLIENT_PROGRAM, name,
            command_model_list().c_str());
    return CLIENT_EXIT_UNKNOWN_MODEL;
  }
  options->commands.push_back(std::move(command));
  return CLIENT_OPTIONS_RUN;
}

int32_t add_download_path(const char *path, client_options_t *options) {
  size_t len = strlen(path);
  std::string why = command_path_refusal(path, len);
  client_command_t command;
  // An empty reason lets the path through. The || then runs command_download_path, which fills
  // command; after a refusal it is not called at all.
  if (!why.empty() || command_download_path(path, len, command) != 0) {
    fprintf(stderr, "%s: %s (nothing was sent)\n", CLIENT_PROGRAM, why.c_str());
    return CLIENT_EXIT_PATH_TOO_LONG;
  }
  options->commands.push_back(std::move(command));
  return CLIENT_OPTIONS_RUN;
}

// The word must match exactly, in lower case: "data" and "version" pass, "Data" is refused.
int32_t add_request(const char *what, client_options_t *options) {
  bool version = strcmp(what, "version") == 0;
  if (!version && strcmp(what, "data") != 0)
    return usage_error(std::string("--request takes data or version, not \"") + what + "\"");
  client_command_t command;
  command_request(version, command);
  options->commands.push_back(std::move(command));
  return CLIENT_OPTIONS_RUN;
}

int32_t set_web(const char *text, client_options_t *options) {
  std::string why;
  // The web flag is set only once the address has been read. client_options_parse tests this flag,
  // not the panel's address, when it looks for options that exclude each other.
  if (web_panel_parse_listen(text, options->panel, why) != 0) return usage_error(why);
  options->web = true;
  return CLIENT_OPTIONS_RUN;
}

// A token that a URL carries as it is.
bool plain_token(const std::string &text) {
  // Both limits are inclusive. The result of the length test also steers the loop: with a wrong
  // length plain starts false and no character is looked at, and the first unfit character ends
  // the loop.
  bool plain = text.size() >= 16 && text.size() <= 128;
  // The cast matters: a byte above 127 may be a negative char, and isalnum is undefined for
  // negative values other than EOF.
  for (size_t i = 0; i < text.size() && plain; ++i)
    plain = isalnum(static_cast<unsigned char>(text[i])) || strchr("-_.~", text[i]);
  return plain;
}

// This and set_web_token_file write the same field, so when both options are given, the later one
// on the command line decides. The warning does not stop the run.
int32_t set_web_token(const char *text, client_options_t *options) {
  if (!plain_token(text)) return usage_error("--web-token takes 16 to 128 letters, digits, '-', '_', '.' or '~'");
  fprintf(stderr,
          "%s: warning: --web-token shows the token to every user of this machine (in the process list); "
          "--web-token-file FILE keeps it private\n",
          CLIENT_PROGRAM);
  options->panel.token = text;
  return CLIENT_OPTIONS_RUN;
}

// The token from a file that only its owner may read or write (read once, here).
int32_t set_web_token_file(const char *path, client_options_t *options) {
  // O_NOCTTY keeps a terminal device named as the file from becoming the controlling terminal, and
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st {};
  // fstat asks about the descriptor already open, not about the path again, so the type and mode
  // tested below belong to the very file that is read, even if the name is moved to another file
  // meanwhile.
  if (fd < 0 || fstat(fd, &st) != 0) {
    // The reason is taken before close, which may overwrite errno. The descriptor is still open
    // here when open worked and fstat failed.
    std::string why = strerror(errno);
    if (fd >= 0) close(fd);
    return usage_error(std::string("cannot read the token file ") + path + ": " + why);
  }
  // Longer than the longest token (128) and its line end on purpose: a file with 150 letters
  // yields a text of 150, which plain_token refuses. A buffer of just 128 bytes would cut it to a
  // token that looks valid.
  char text[160];
  // The mask 066 is the read and write bits of group and others. Mode 0640 gives 040 and is
  // refused, 0600 gives 0 and passes; execute bits do not count, so 0711 passes too. When either
  // test fails, nothing is read and n stays 0.
  ssize_t n = S_ISREG(st.st_mode) && (st.st_mode & 066) == 0 ? read(fd, text, sizeof text) : 0;
  close(fd);
  // The descriptor is closed by now, so the returns from here on need no cleanup. The type comes
  // before the mode, so a directory is reported as not being a regular file, whatever its
  // permissions are.
  if (!S_ISREG(st.st_mode)) return usage_error(std::string("the token file ") + path + " is not a regular file");
  if ((st.st_mode & 066) != 0) {
    char mode[8];
    // 07777 drops the file type bits that st_mode also holds, so a regular file of mode 0644 shows
    // as "0644".
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return usage_error(std::string("the token file ") + path + " has mode " + mode +
                       ": others may read or change it; make it 0600 (chmod 600)");
  }
  // A failed read (-1) must not be cast to size_t, where it would become a huge length. It gives
  // an empty token instead, like an empty file, and plain_token refuses that for its length.
  std::string token(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  // Only line ends at the very end were removed. One in the middle is still there and fails the
  // test, so a file with two lines is refused.
  if (!plain_token(token))
    return usage_error(std::string("the token file ") + path +
                       " must hold one line of 16 to 128 letters, digits, '-', '_', '.' or '~'");
  options->panel.token = token;
  return CLIENT_OPTIONS_RUN;
}

int32_t set_max_takes(const char *text, client_options_t *options) {
  char *end = nullptr;
  unsigned long long mb = strtoull(text, &end, 10);
  // strtoull itself would skip leading blanks and take a sign, even turning "-1" into a huge
  // number, so the first character must be a digit. "64k" fails because end stops at the k, and a
  // number too large for 64 bits comes back as the largest value, which is above the limit.
  if (*text < '0' || *text > '9' || *end != '\0' || mb < 1 || mb > (1ull << 24))
    return usage_error(std::string("--web-max-takes-mb takes 1 to 16777216 (MiB), not \"") + text + "\"");
  // MiB to bytes: 2048 becomes 2147483648. The largest value accepted, 2^24 MiB, gives 2^44 bytes,
  // so the shift cannot overflow.
  options->panel.max_takes_bytes = mb << 20;
  return CLIENT_OPTIONS_RUN;
}

// 0 (commands only), or a positive time rounded to whole frames: at least one.
int32_t set_seconds(const char *text, client_options_t *options) {
  char *end = nullptr;
  double seconds = strtod(text, &end);
  // strtod also reads "inf" and "nan", and gives infinity for "1e999"; isfinite turns these away.
  // The two character tests demand that the text is not empty and is a number to its end.
  bool number = *text != '\0' && *end == '\0' && std::isfinite(seconds);
  // Zero is a request of its own, so it leaves before the range test below, which takes only
  // values above zero.
  if (number && seconds == 0) {
    options->frames = 0;
    return CLIENT_OPTIONS_RUN;
  }
  if (!number || !(seconds > 0) || seconds > MAX_SECONDS)
    return usage_error(std::string("--seconds takes 0 (commands only) or more, up to 10000000, not \"") + text + "\"");
  // A tiny time must not round down to 0, which would mean "commands only": 0.00001 s is 0.16
  // frames, rounds to 0 and is raised to 1. A time of 2.5 s gives 40000 frames.
  options->frames = std::max(1LL, std::llround(seconds * CLIENT_STREAM_RATE));
  return CLIENT_OPTIONS_RUN;
}

// Serves both --port and the port inside an address, so the two follow the same rules.
bool valid_port(const std::string &text) {
  char *end = nullptr;
  long port = strtol(text.c_str(), &end, 10);
  // strtol would accept "+80", hence the tests for a sign. Digits too many for a long give its
  // largest or smallest value, which the range refuses.
  return !text.empty() && text[0] != '+' && text[0] != '-' && *end == '\0' && port >= 1 && port <= 65535;
}

int32_t set_port(const char *text, client_options_t *options) {
  if (!valid_port(text)) return usage_error(std::string("--port takes 1 to 65535, not \"") + text + "\"");
  // The port is kept as text, as it was typed, and so may have leading zeros.
  options->port = text;
  return CLIENT_OPTIONS_RUN;
}

// --max-file-time: at least one frame a file, as --seconds rounds.
int32_t set_max_file_time(const char *text, client_options_t *options) {
  char *end = nullptr;
  double seconds = strtod(text, &end);
  bool number = *text != '\0' && *end == '\0' && std::isfinite(seconds) && seconds > 0 && seconds <= MAX_SECONDS;
  // A text that is no valid number becomes 0 frames, so the one test below covers both cases. A
  // time too short is refused here, not raised as in set_seconds: 0.00001 s rounds to 0 frames,
  // and a 0 in frames_per_file would mean that the recording is not divided.
  long long frames = number ? std::llround(seconds * CLIENT_STREAM_RATE) : 0;
  if (frames < 1)
    return usage_error(std::string("--max-file-time takes 0.0000625 (one frame) to 10000000 seconds, not \"") + text +
                       "\"");
  options->layout.frames_per_file = static_cast<uint64_t>(frames);
  return CLIENT_OPTIONS_RUN;
}

// client_parse_channels clears the list before it fills it, so a second --channels replaces the
// first instead of adding to it.
int32_t set_channels(const char *text, client_options_t *options) {
  std::string why;
  if (client_parse_channels(text, CLIENT_STREAM_CHANNELS, &options->layout.channels, &why) != 0)
    return usage_error("--channels " + std::string(text) + ": " + why);
  return CLIENT_OPTIONS_RUN;
}

// During the option loop kind is only OUTPUT_NONE, OUTPUT_WAV or OUTPUT_RAW, as OUTPUT_WAVEX is
// put in after the loop. That is why comparing the kinds finds an option given twice, and why two
// names are enough for the messages.
int32_t set_output(OUTPUT_KIND_T kind, const char *path, client_options_t *options) {
  auto name = [](OUTPUT_KIND_T k) { return k == OUTPUT_RAW ? "--raw" : "--wav"; };
  if (options->kind == kind) return usage_error(std::string(name(kind)) + " given twice (one output per run)");
  if (options->kind != OUTPUT_NONE)
    return usage_error(std::string(name(kind)) + " and " + name(options->kind) + " given (one output per run)");
  options->kind = kind;
  options->path = path;
  return CLIENT_OPTIONS_RUN;
}

// A channel index, 0 to channels-1, that fills all of text.
bool parse_index(const std::string &text, uint32_t channels, uint32_t *index) {
  // With one to three digits and nothing else, std::stoul cannot throw and the value is at most
  // 999. Leading zeros are allowed: "007" is channel 7.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *index = static_cast<uint32_t>(std::stoul(text));
  // *index has been written even when this is false, so callers use it only after true.
  return *index < channels;
}

}  // namespace

// Strips the scheme and one closing slash, takes host and port apart by brackets or by the only
// colon, and then checks both. *host and *port may already be changed when it returns -1.
int32_t client_parse_address(const std::string &text, std::string *host, std::string *port, std::string *why) {
  std::string rest = text;
  // compare works on a text shorter than six characters too: it compares what is there and finds
  // it different.
  if (rest.compare(0, 6, "tcp://") == 0) rest = rest.substr(6);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  port->clear();
  // Tells "mic" from "mic:". Both leave *port empty, but a separator with nothing after it is an
  // error, whereas no separator means that the caller's port stands.
  bool port_separator = false;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      *why = "\"" + text + "\" opens a [ for an IPv6 address but does not close it";
      return -1;
    }
    *host = rest.substr(1, close - 1);
    // "[::1]:30000" gives the host "::1" and leaves ":30000" here; "[::1]" leaves nothing, and the
    // port stays empty.
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *why = "\"" + text + "\": after ] comes :PORT or nothing";
        return -1;
      }
      *port = after.substr(1);
      port_separator = true;
    }
  } else {
    // Exactly one colon separates a port. With two or more the whole text is taken as an IPv6
    // address, so "fe80::1:30000" is all host, and a port after such an address needs the
    // brackets.
    size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
      *host = rest.substr(0, colon);
      *port = rest.substr(colon + 1);
      port_separator = true;
    } else {
      *host = rest;  // no colon, or an IPv6 address without brackets
    }
  }
  if (host->empty()) {
    *why = "\"" + text + "\" names no host";
    return -1;
  }
  // rest is searched as well as the host, because a slash may stand in the port's part, as in
  // "mic:30000/live".
  if (host->find_first_of("/[]") != std::string::npos || (rest.find('/') != std::string::npos)) {
    *why = "\"" + text + "\" is no HOST, HOST:PORT, [IPv6]:PORT or tcp://HOST:PORT";
    return -1;
  }
  if (port_separator && !valid_port(*port)) {
    *why = "the port in \"" + text + "\" is not 1 to 65535";
    return -1;
  }
  return 0;
}

// Goes through the items between commas, treats a single index as a range of one, and appends each
// range's channels, so "8,0-2" gives 8, 0, 1, 2. channels must be at least 1, since channels - 1
// would wrap at 0. After -1 the list may hold the channels of the items before the bad one.
int32_t client_parse_channels(const std::string &text, uint32_t channels, std::vector<uint32_t> *list,
                              std::string *why) {
  list->clear();
  std::vector<bool> taken(channels, false);
  const std::string range = "0-" + std::to_string(channels - 1);
  size_t at = 0;
  for (;;) {
    // An empty text and a closing comma, as in "0,1,", both lead to an empty item, which is
    // refused. In the second case at equals the text's length, which substr still accepts.
    size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t dash = item.find('-');
    uint32_t first = 0, last = 0;
    // The comma expression copies first to last only after the index was read, and yields true. In
    // a range, "-3" fails on its empty first half, "1-2-3" on the dash left in its second half,
    // and "3-1" because it falls.
    bool ok = dash == std::string::npos ? parse_index(item, channels, &first) && (last = first, true)
                                        : parse_index(item.substr(0, dash), channels, &first) &&
                                              parse_index(item.substr(dash + 1), channels, &last) && first <= last;
    if (!ok) {
      *why = item.empty() ? std::string("an empty item; the list is indexes ") + range + " such as 0,1 or 0-3,8"
                          : "\"" + item + "\" is no channel " + range + " nor a rising range of them (0-3)";
      return -1;
    }
    for (uint32_t c = first; c <= last; ++c) {
      // Ranges count as well: "0-3,2" fails at its second 2. The list therefore never grows longer
      // than channels.
      if (taken[c]) {
        *why = "channel " + std::to_string(c) + " is named twice";
        return -1;
      }
      taken[c] = true;
      list->push_back(c);
    }
    if (comma == std::string::npos) return 0;
    at = comma + 1;
  }
}

std::string client_options_usage(void) {
  // snprintf cuts whatever does not fit, without an error, so a longer help text may need a larger
  // array. The arguments after the text must stay in the order of its % fields.
  char text[5120];
  snprintf(text, sizeof text,
           "usage: %s [ADDRESS] [options]\n"
           "Records the stream of the microphone array service at ADDRESS: HOST,\n"
           "HOST:PORT, [IPv6]:PORT or tcp://HOST:PORT (default 127.0.0.1, port 30000):\n"
           "12 channels, S16_LE, 16000 Hz. Shows each channel's level once a second on\n"
           "standard error.\n"
           "\n"
           "  -d, --seconds N        record N seconds (default: until Ctrl-C or the end of\n"
           "                         the stream); 0 sends the commands and records nothing\n"
           "      --wav FILE         write a WAV file (RF64 past 4 GiB); - for stdout\n"
           "      --wavex            the WAV file with a WAVE_FORMAT_EXTENSIBLE header\n"
           "                         instead of the plain PCM one\n"
           "      --raw FILE         write the stream's bytes as they arrive; - for stdout\n"
           "      --channels LIST    keep only these channels in the file, in this order:\n"
           "                         0,1 or 0-3,8 (indexes 0 to 11; the meters show all)\n"
           "      --max-file-time N  go on into a new file every N seconds: FILE-01.wav,\n"
           "                         FILE-02.wav ... (not with standard output)\n"
           "  -q, --quiet            print nothing but errors\n"
           "      --port N           port of the service (default 30000; an ADDRESS with\n"
           "                         another port is refused)\n"
           "      --model NAME       select the service's AI model: face, traffic, qr,\n"
           "                         recognition, classify, gesture, car, toy\n"
           "      --download-path PATH\n"
           "                         hand the service a download path (at most %u bytes,\n"
           "                         no control characters)\n"
           "      --request data|version\n"
           "                         send a data or a version request\n"
           "      --web [ADDR:]PORT  serve the control panel in the browser at\n"
           "                         http://ADDR:PORT/ instead of recording; ADDR defaults\n"
           "                         to 127.0.0.1, so only this machine reaches the panel\n"
           "                         unless another address is given; PORT 0: any free one\n"
           "      --web-dir DIR      where the panel's takes go (default: the current\n"
           "                         directory)\n"
           "      --web-token-file FILE\n"
           "                         the token that every request to the panel carries,\n"
           "                         read from FILE (mode 0600; default: a random one);\n"
           "                         the panel's printed address holds it\n"
           "      --web-token TOKEN  the same, given here (other users see it)\n"
           "      --web-max-takes-mb N\n"
           "                         the takes together stop at N MiB (default 2048)\n"
           "      --web-host NAME    off loopback: a host name that the panel answers to\n"
           "                         besides its IP addresses (may be repeated)\n"
           "  -h, --help             this text\n"
           "      --version          the version of %s\n"
           "\n"
           "The commands go out in the order given, before the recording; the service\n"
           "answers none of them. Ctrl-C, SIGTERM or SIGHUP ends the recording; the file\n"
           "keeps everything that arrived. Audio that did not arrive (this client fell\n"
           "behind) is told when seen and in the summary.\n"
           "\n"
           "The panel (--web) shows each channel's level, a spectrogram and the waveforms,\n"
           "records WAV takes named take-YYYYMMDD-HHMMSS.wav by its Record and Stop\n"
           "buttons, and sends the commands of its controls (those given here go first on\n"
           "every connection). It reconnects by itself when the service goes away, after\n"
           "1 s, then 2, 4 ... up to 30 s while no audio comes. Ctrl-C or SIGTERM ends it\n"
           "and a running take with a whole file.\n"
           "\n"
           "Exit status:\n"
           "  %d  recorded (with --seconds 0: the commands were sent)\n"
           "  %d  wrong usage\n"
           "  %d  nothing listens at HOST:PORT (or HOST is unknown)\n"
           "  %d  no audio arrived: the service closed the connection first, or a stop\n"
           "     signal came first\n"
           "  %d  the connection dropped, or the stream stopped (5 s) or came at under\n"
           "     half its rate (10 s), during the recording (the file keeps what arrived)\n"
           "  %d  unknown model name\n"
           "  %d  download path longer than %u bytes, or with a control character\n"
           "  %d  the output file cannot be created or written (a full disk: the file\n"
           "     keeps its whole frames)\n"
           "  %d  the stream ended inside a frame (the file keeps the whole frames)\n"
           "  %d  the panel's address cannot be served (--web)\n",
           CLIENT_PROGRAM, DOWNLOAD_PATH_SIZE - 1, CLIENT_PROGRAM, CLIENT_EXIT_DONE, CLIENT_EXIT_USAGE,
           CLIENT_EXIT_NO_SERVICE, CLIENT_EXIT_CLOSED_BEFORE_AUDIO, CLIENT_EXIT_DROPPED, CLIENT_EXIT_UNKNOWN_MODEL,
           CLIENT_EXIT_PATH_TOO_LONG, DOWNLOAD_PATH_SIZE - 1, CLIENT_EXIT_OUTPUT, CLIENT_EXIT_PARTIAL_FRAME,
           CLIENT_EXIT_PANEL_ADDRESS);
  return text;
}

// The loop takes the options one by one and stops at the first refusal. Rules between options are
// tested only after it, when all are known, so the order in which they were typed does not matter
// for those rules.
int32_t client_options_parse(int argc, char **argv, client_options_t *options) {
  enum {
    // Starts above every character value, so an option that has only a long name cannot be
    // mistaken for 'd', 'q', 'h' or the '?' that getopt_long returns for an error.
    OPT_PORT = 256,
    OPT_WAV,
    OPT_WAVEX,
    OPT_RAW,
    OPT_MODEL,
    OPT_PATH,
    OPT_REQUEST,
    OPT_VERSION,
    OPT_WEB,
    OPT_WEB_DIR,
    OPT_CHANNELS,
    OPT_MAX_FILE_TIME,
    OPT_WEB_TOKEN,
    OPT_WEB_HOST,
    OPT_WEB_TOKEN_FILE,
    OPT_WEB_MAX_TAKES,
  };
  static const option long_options[] = {
      {"seconds", required_argument, nullptr, 'd'},
      {"wav", required_argument, nullptr, OPT_WAV},
      {"wavex", no_argument, nullptr, OPT_WAVEX},
      {"raw", required_argument, nullptr, OPT_RAW},
      {"channels", required_argument, nullptr, OPT_CHANNELS},
      {"max-file-time", required_argument, nullptr, OPT_MAX_FILE_TIME},
      {"quiet", no_argument, nullptr, 'q'},
      {"port", required_argument, nullptr, OPT_PORT},
      {"model", required_argument, nullptr, OPT_MODEL},
      {"download-path", required_argument, nullptr, OPT_PATH},
      {"request", required_argument, nullptr, OPT_REQUEST},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"web", required_argument, nullptr, OPT_WEB},
      {"web-dir", required_argument, nullptr, OPT_WEB_DIR},
      {"web-token", required_argument, nullptr, OPT_WEB_TOKEN},
      {"web-host", required_argument, nullptr, OPT_WEB_HOST},
      {"web-token-file", required_argument, nullptr, OPT_WEB_TOKEN_FILE},
      {"web-max-takes-mb", required_argument, nullptr, OPT_WEB_MAX_TAKES},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long prints its own messages ("option '--seconds' requires an argument") after
  // argv[0]: the program's name instead of the path it was started by. It also reorders the
  // arguments, so it works on a copy.
  std::vector<char *> args(argv, argv + argc);
  // Gives the copy the null pointer that ends a real argv. argc stays as it was, as it does not
  // count that entry.
  args.push_back(nullptr);
  // The cast only fits getopt_long's parameter type: it moves the pointers about but does not
  // write into the strings.
  args[0] = const_cast<char *>(CLIENT_PROGRAM);
  optind = 0;  // glibc: start afresh
  opterr = 1;
  *options = client_options_t{};
  // Remembered apart from kind, because --wavex may come before the --wav that it belongs to.
  bool wavex = false;
  // options->port starts with the default, so its value alone cannot show whether --port was
  // given.
  bool port_option_given = false;
  for (;;) {
    int opt = getopt_long(argc, args.data(), "d:qh", long_options, nullptr);
    // By now getopt_long has moved the arguments that are no options to the end of args, starting
    // at optind.
    if (opt == -1) break;
    int32_t result = CLIENT_OPTIONS_RUN;
    switch (opt) {
      case 'd': result = set_seconds(optarg, options); break;
      case OPT_WAV: result = set_output(OUTPUT_WAV, optarg, options); break;
      case OPT_WAVEX: wavex = true; break;
      case OPT_RAW: result = set_output(OUTPUT_RAW, optarg, options); break;
      case OPT_CHANNELS: result = set_channels(optarg, options); break;
      case OPT_MAX_FILE_TIME: result = set_max_file_time(optarg, options); break;
      case 'q': options->quiet = true; break;
      case OPT_PORT:
        result = set_port(optarg, options);
        port_option_given = true;
        break;
      case OPT_MODEL: result = add_model(optarg, options); break;
      case OPT_PATH: result = add_download_path(optarg, options); break;
      case OPT_REQUEST: result = add_request(optarg, options); break;
      case OPT_WEB: result = set_web(optarg, options); break;
      case OPT_WEB_DIR: options->panel.takes_dir = optarg; break;
      case OPT_WEB_TOKEN: result = set_web_token(optarg, options); break;
      case OPT_WEB_HOST: options->panel.hosts.push_back(optarg); break;
      case OPT_WEB_TOKEN_FILE: result = set_web_token_file(optarg, options); break;
      case OPT_WEB_MAX_TAKES: result = set_max_takes(optarg, options); break;
      // Ends the run at once: a wrong option before --help has already been refused, and whatever
      // follows it is not looked at. The text was asked for, so it goes to standard output.
      case 'h':
        fputs(client_options_usage().c_str(), stdout);
        return CLIENT_EXIT_DONE;
      case OPT_VERSION:
        printf("%s %s\n", CLIENT_PROGRAM, MIC_VERSION);
        return CLIENT_EXIT_DONE;
      default:  // getopt_long has said what is wrong
        fprintf(stderr, "(%s --help lists the options)\n", CLIENT_PROGRAM);
        return CLIENT_EXIT_USAGE;
    }
    if (result != CLIENT_OPTIONS_RUN) return result;
  }
  // Tested while kind still says OUTPUT_WAV; the line after it then changes the kind. With --raw,
  // or with no output at all, --wavex is refused.
  if (wavex && options->kind != OUTPUT_WAV) return usage_error("--wavex goes with --wav FILE");
  if (wavex) options->kind = OUTPUT_WAVEX;
  if (optind < argc) {
    // The increment leaves optind at the argument after the address, so the test further down
    // finds a second one and names it.
    std::string address = args[optind++], port, why;
    if (client_parse_address(address, &options->host, &port, &why) != 0) return usage_error(why);
    // Compared as numbers, so "030000" and "30000" agree and giving both is accepted. std::stol
    // cannot throw here, because valid_port has passed both texts.
    if (!port.empty() && port_option_given && std::stol(port) != std::stol(options->port))
      return usage_error("the address says port " + port + ", --port " + options->port + ": give one of them");
    // An address without a port leaves the one from --port, or the default.
    if (!port.empty()) options->port = port;
  }
  if (optind < argc) return usage_error(std::string("unexpected argument \"") + args[optind] + "\"");
  const bool has_output = options->kind != OUTPUT_NONE;
  // An empty list means that --channels was not given, since client_parse_channels never succeeds
  // with one.
  if (!options->layout.channels.empty() && !has_output)
    return usage_error("--channels chooses the channels of the file: it goes with --wav FILE or --raw FILE");
  // 0 frames per file means no division. Standard output is one stream without a name to number,
  // so it is refused here, before output_open would refuse it.
  if (options->layout.frames_per_file > 0 && (!has_output || options->path == "-"))
    return usage_error("--max-file-time cuts the recording into numbered files: it goes with --wav FILE or "
                       "--raw FILE, not standard output");
  if (options->web && options->kind != OUTPUT_NONE)
    return usage_error("--web records by the panel's Record button; give no --wav or --raw with it");
  // --seconds 0 is refused too, because 0 differs from the -1 that stands for "until stopped".
  // Commands such as --model remain allowed with --web.
  if (options->web && options->frames != CLIENT_FRAMES_UNTIL_STOPPED)
    return usage_error("--web runs until Ctrl-C; give no --seconds with it");
  return CLIENT_OPTIONS_RUN;
}
