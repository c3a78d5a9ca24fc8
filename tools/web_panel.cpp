// The browser panel's loop: it owns the link to the service and the takes, answers the
// requests that the HTTP threads hand over, and publishes the feed and the status.
#include "web_panel.h"

#include <malloc.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client_meter.h"
#include "monotonic_time.h"
#include "panel_events.h"
#include "panel_link.h"
#include "panel_routes.h"
#include "panel_takes.h"
#include "panel_text.h"
#include "stream_format.h"
#include "web_feed.h"

namespace {

constexpr int STATUS_EVERY_MS = 1000;
constexpr int SPARE_WORKERS = 8;

// 128 random bits in hex, or empty.
std::string random_token() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

const char *program = CLIENT_PROGRAM;

double mono_ms() { return static_cast<double>(monotonic_ms()); }

void handle(request_t &request) {
  switch (request.kind) {
    case REQUEST_FRAME:
      return panel_link_queue(request);
    case REQUEST_TAKE_START:
      request.reply.set_value(panel_take_start(panel_link_connected()));
      return panel_publish_link_status();
    case REQUEST_TAKE_STOP:
      if (!panel_take_running()) return request.reply.set_value({409, "no take is running"});
      request.reply.set_value({200, "{\"take\":" + panel_json_string(panel_take_name()) + "}"});
      panel_take_stop("done");
      return panel_publish_link_status();
    case REQUEST_SPECTRUM:
      feed_set_spectrum_channel(request.channel);
      request.reply.set_value({200, "{\"channel\":" + std::to_string(request.channel) + "}"});
      return panel_publish_link_status();
    case REQUEST_RECONNECT:
      return request.reply.set_value(panel_link_reconnect_now());
    case REQUEST_LISTEN: {
      feed_set_listen(request.channels);
      std::string list;
      for (unsigned c : request.channels) list += (list.empty() ? "" : ",") + std::to_string(c);
      request.reply.set_value({200, "{\"listen\":[" + list + "]}"});
      return panel_publish_link_status();
    }
  }
}

void stop_everything(httplib::Server &server, std::thread &http) {
  panel_take_stop("done");
  panel_events_stop();
  panel_link_stop();
  server.stop();
  http.join();
  panel_link_close();
}

void publish_due_update(double wall) {
  if (panel_link_connected() && feed_due_in(wall) == 0)
    panel_publish_update(
        feed_update_json(wall, (mono_ms() - panel_link_connected_ms()) / 1000, panel_link_bytes()));
}

}  // namespace

int32_t web_panel_parse_listen(const std::string &text, web_panel_options_t &into, std::string &why) {
  std::string host = into.listen_host;
  std::string port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) {
      why = "--web takes [ADDR:]PORT; the address before the colon is empty";
      return -1;
    }
  }
  char *end = nullptr;
  long number = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
    why = "--web takes [ADDR:]PORT with a PORT of 0 to 65535";
    return -1;
  }
  into.listen_host = host;
  into.listen_port = static_cast<int>(number);
  return 0;
}

int32_t web_panel_run(const web_panel_options_t &options, int signal_fd) {
  panel_set_quiet(options.quiet);
  struct stat st {};
  if (stat(options.takes_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(options.takes_dir.c_str(), W_OK | X_OK) != 0) {
    fprintf(stderr, "%s: the takes directory %s is not a writable directory\n", program, options.takes_dir.c_str());
    return -2;
  }
  char *absolute = realpath(options.takes_dir.c_str(), nullptr);
  panel_takes_set_dir(absolute ? absolute : options.takes_dir);
  free(absolute);
  int wake_fd = panel_events_open();

  bool loopback = panel_loopback_name(options.listen_host);
  std::string token = options.token;
  if (!loopback && token.empty()) token = random_token();
  if (!loopback && token.empty()) {
    fprintf(stderr, "%s: no random token for the panel: %s\n", program, strerror(errno));
    return -1;
  }
  httplib::Server server;
  // Each open page holds a worker; the spare ones keep the panel answering beside them and a
  // few slow connections, whatever the number of CPUs.
  server.new_task_queue = [] { return new httplib::ThreadPool(FEEDS_MAX + SPARE_WORKERS); };
  panel_routes_set_up(server, loopback, token, options.hosts);
  server.set_payload_max_length(BODY_MAX);
  // The library's default adds SO_REUSEPORT, which would let a second panel share the port.
  server.set_socket_options([](int sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.set_tcp_nodelay(true);
  // One request a connection: an idle kept-alive connection would cost a server thread that
  // polls it until the keep-alive timeout.
  server.set_keep_alive_max_count(1);
  int port = options.listen_port;
  errno = 0;
  bool bound = port == 0 ? (port = server.bind_to_any_port(options.listen_host)) > 0
                         : server.bind_to_port(options.listen_host, port);
  if (!bound) {
    fprintf(stderr, "%s: cannot serve the panel on %s:%d%s%s\n", program, options.listen_host.c_str(),
            options.listen_port, errno ? ": " : "", errno ? strerror(errno) : "");
    return -1;
  }
  std::thread http([&server] { server.listen_after_bind(); });
  std::string shown = options.listen_host.find(':') != std::string::npos ? "[" + options.listen_host + "]" : options.listen_host;
  if (loopback) {
    fprintf(stderr, "%s: panel at http://%s:%d/ (takes go to %s)\n", program, shown.c_str(), port,
            panel_takes_dir().c_str());
  } else {
    fprintf(stderr,
            "%s: warning: the panel is open to the network at %s: whoever has its address with the token can "
            "record and steer the service\n",
            program, shown.c_str());
    fprintf(stderr, "%s: panel at http://%s:%d/?token=%s (takes go to %s)\n", program, shown.c_str(), port,
            token.c_str(), panel_takes_dir().c_str());
  }

  meter_reset();
  feed_reset(panel_wall_ms());
  panel_link_start(options.service_host, options.service_port, options.commands);
  // A steady tick for what has no arrival to ride on: the update of a stalled stream, the status
  // once a second. While audio flows the loop waits without a timeout, as the terminal client does.
  int tick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec every_tick{{0, FEED_STALL_MS * 1000000L}, {0, FEED_STALL_MS * 1000000L}};
  timerfd_settime(tick_fd, 0, &every_tick, nullptr);
  double next_status_ms = mono_ms() + STATUS_EVERY_MS;
  for (;;) {
    double deadline = panel_link_deadline();
    double wait = deadline < 0 ? -1 : std::max(0.0, deadline - mono_ms());
    int timeout = wait < 0 ? -1 : static_cast<int>(wait) + 1;
    pollfd p[4] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {tick_fd, POLLIN, 0}, panel_link_pollfd()};
    int ready = poll(p, p[3].fd >= 0 ? 4 : 3, timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", program, strerror(errno));
      break;
    }
    if (ready > 0 && p[0].revents) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
    }
    if (ready > 0 && p[1].revents)
      for (request_t &request : panel_take_requests()) handle(request);
    if (ready > 0 && p[3].fd >= 0 && p[3].revents) {
      double arrival = panel_link_ready(p[3].revents);
      if (arrival > 0) publish_due_update(arrival);
    }
    panel_link_due();
    if (ready > 0 && p[2].revents) {
      uint64_t ticks;
      ssize_t ignored = read(tick_fd, &ticks, sizeof ticks);
      (void)ignored;
      publish_due_update(panel_wall_ms());
      // Full-rate samples go out only while a page is there to play them.
      if (!feed_listen_channels().empty() && panel_feeds_open() == 0) feed_set_listen({});
      if (panel_routes_trim_due()) malloc_trim(0);
      double now = mono_ms();
      if (now >= next_status_ms) {
        panel_take_sync();
        panel_publish_link_status();
        next_status_ms = now + STATUS_EVERY_MS;
      }
    }
  }
  close(tick_fd);
  stop_everything(server, http);
  // The summary covers all the audio that came while the panel ran, takes or not.
  std::string summary = meter_summary_text(meter_total(), STREAM_RATE);
  if (summary.compare(0, 9, "recorded ") == 0) summary.replace(0, 9, "received while the panel ran (takes or not): ");
  fputs(summary.c_str(), stderr);
  return 0;
}
