// The control panel in the browser (mic_client --web): an HTTP server on the PC that serves one
// page and its live feed, with one connection to the service behind it that comes back by
// itself after a loss, WAV takes started and stopped from the page, and the command frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client_commands.h"

struct web_panel_options_t {
  std::string service_host;
  std::string service_port;
  std::string listen_host = "127.0.0.1";
  int listen_port = 0;  // 0: any free port
  std::string takes_dir = ".";
  // Sent first on every connection, 100 ms apart (the command-line steering options).
  std::vector<client_command_t> commands;
  bool quiet = false;  // no line on standard error for each event
  // The token that every request must carry (a random one when empty); off loopback, the names
  // besides IP literals that Host may give.
  std::string token;
  std::vector<std::string> hosts;
  // The takes together stop growing at this size.
  uint64_t max_takes_bytes = 2048ull << 20;
};

// Reads "[ADDR:]PORT" (ADDR an IPv4 address, a [bracketed] IPv6 address or a name; PORT 0 to
// 65535) into options; 0, or -1 with the reason in why.
int32_t web_panel_parse_listen(const std::string &text, web_panel_options_t &options, std::string &why);

// Serves the panel until SIGINT or SIGTERM arrives on signal_fd (a signalfd for both). A take
// that runs then is finished as a whole file. 0 after a stop; -1 when the panel's address
// cannot be bound, -2 when the takes directory is not a writable directory (both said on
// standard error).
int32_t web_panel_run(const web_panel_options_t &options, int signal_fd);
