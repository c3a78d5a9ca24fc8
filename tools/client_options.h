// Command line of the client: the options table (getopt_long), what a run is asked to do, the
// command frames that steer the service, and the exit statuses that --help lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_commands.h"
#include "client_output.h"
#include "stream_format.h"
#include "web_panel.h"

enum CLIENT_EXIT_T : int32_t {
  CLIENT_EXIT_DONE = 0,
  CLIENT_EXIT_USAGE = 1,
  CLIENT_EXIT_NO_SERVICE = 2,
  CLIENT_EXIT_CLOSED_BEFORE_AUDIO = 3,
  CLIENT_EXIT_DROPPED = 4,
  CLIENT_EXIT_UNKNOWN_MODEL = 5,
  CLIENT_EXIT_PATH_TOO_LONG = 6,
  CLIENT_EXIT_OUTPUT = 7,
  CLIENT_EXIT_PARTIAL_FRAME = 8,
  CLIENT_EXIT_PANEL_ADDRESS = 9,
};

// client_options_parse's result when the run goes on.
constexpr int32_t CLIENT_OPTIONS_RUN = -1;
// client_options_t::frames when the recording lasts until a stop signal or the end of the stream.
constexpr int64_t CLIENT_FRAMES_UNTIL_STOPPED = -1;

// The stream as the client records it.
constexpr uint32_t CLIENT_STREAM_CHANNELS = STREAM_CHANNELS;
constexpr uint32_t CLIENT_STREAM_RATE = STREAM_RATE;
constexpr uint32_t CLIENT_FRAME_BYTES = STREAM_FRAME_BYTES;

struct client_options_t {
  // From HOST, HOST:PORT, [IPv6]:PORT or tcp://HOST:PORT, and --port.
  std::string host = "127.0.0.1";
  std::string port = std::to_string(LISTENER_PORT);
  // Frames to record: CLIENT_FRAMES_UNTIL_STOPPED, 0 (send the commands only) or a count.
  int64_t frames = CLIENT_FRAMES_UNTIL_STOPPED;
  OUTPUT_KIND_T kind = OUTPUT_NONE;  // OUTPUT_WAVEX for --wav with --wavex
  std::string path;                  // of the output; "-" is standard output
  // --channels (the file's channels, in the order given) and --max-file-time (frames per file).
  output_layout_t layout;
  bool quiet = false;
  std::vector<client_command_t> commands;  // in the order given
  // --web: serve the browser panel instead of recording; its address and takes directory.
  bool web = false;
  web_panel_options_t panel;
};

// Fills *options from the command line. CLIENT_OPTIONS_RUN to go on; otherwise the exit status
// to end with at once, its message already printed: CLIENT_EXIT_DONE after --help or --version,
// CLIENT_EXIT_USAGE, CLIENT_EXIT_UNKNOWN_MODEL or CLIENT_EXIT_PATH_TOO_LONG.
// May be called again: it starts getopt_long afresh.
int32_t client_options_parse(int argc, char **argv, client_options_t *options);

// The --help text.
std::string client_options_usage(void);

// Splits an address as people write it: HOST, HOST:PORT, [IPv6] or [IPv6]:PORT, each also after
// "tcp://"; a bare IPv6 address (two colons or more) is a host. *port stays empty without one.
// 0, or -1 with the reason.
int32_t client_parse_address(const std::string &text, std::string *host, std::string *port, std::string *why);
// A channel list such as "0,1" or "0-3,8", in the order given: each index 0 to channels-1, none
// twice. 0, or -1 with the reason.
int32_t client_parse_channels(const std::string &text, uint32_t channels, std::vector<uint32_t> *list,
                              std::string *why);
