// The browser panel's loop: it owns the link to the service and the takes, answers the
// requests that the HTTP threads hand over, and publishes the feed and the status.
#include "web_panel.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
constexpr int LISTEN_BACKLOG = 64;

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

void stop_everything() {
  panel_take_stop("done");
  panel_events_stop();
  panel_link_stop();
  panel_routes_stop();
  panel_link_close();
}

// A socket bound to host:port and listening (port 0: any free one, then set to it), or -1 with
// errno set.
int listen_on(const std::string &host, int &port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
  int on = 1;
  // SO_REUSEADDR only: a second panel must not share the port.
  if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                  bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, LISTEN_BACKLOG) != 0)) {
    int saved = errno;
    close(fd);
    fd = -1;
    errno = saved;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) == 0)
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  return fd;
}

std::string url_host(const std::string &host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// The addresses that reach a panel listening on `host`: the address itself, or for a wildcard
// every address of the machine's interfaces of its family (IPv6 link-local ones need a zone that a
// browser cannot take, so they are left out).
std::vector<std::string> reachable_addresses(const std::string &host) {
  in_addr v4{};
  in6_addr v6{};
  bool any4 = inet_pton(AF_INET, host.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY);
  bool any6 = inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
  if (!any4 && !any6) return {host};
  std::vector<std::string> found;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = "";
    int family = i->ifa_addr->sa_family;
    // A socket on :: takes IPv4 too, unless the system says otherwise; its IPv4 URLs are listed.
    if (family == AF_INET && (any4 || any6)) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (family == AF_INET6 && any6) {
      const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    if (text[0] != '\0' && std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  }
  freeifaddrs(list);
  return found;
}

// An update due before the stream's next batch is likely to come (half a batch from now) goes
// out with this one: the updates keep FEED_INTERVAL_MS on average.
void publish_due_update(double wall, double early_ms = 0) {
  if (panel_link_connected() && feed_due_in(wall) <= early_ms)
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
  // An empty port is tested for itself, because strtol reads it as 0 and leaves no rest. Port 0 is
  // allowed and lets the system choose one.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
    why = "--web takes [ADDR:]PORT with a PORT of 0 to 65535";
    return -1;
  }
  // Written only after both parts have passed, so a refused text leaves the options as they were.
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
  // A token always, loopback too: any other user of this machine reaches a loopback port.
  std::string token = options.token.empty() ? random_token() : options.token;
  if (token.empty()) {
    fprintf(stderr, "%s: no random token for the panel: %s\n", program, strerror(errno));
    return -1;
  }
  panel_takes_set_limit(options.max_takes_bytes);
  int port = options.listen_port;
  errno = 0;
  int listen_fd = listen_on(options.listen_host, port);
  if (listen_fd < 0 || panel_routes_start(listen_fd, loopback, token, options.hosts) != 0) {
    int saved = errno;
    if (listen_fd >= 0) close(listen_fd);
    fprintf(stderr, "%s: cannot serve the panel on %s:%d%s%s\n", program, options.listen_host.c_str(),
            options.listen_port, saved ? ": " : "", saved ? strerror(saved) : "");
    return -1;
  }
  std::vector<std::string> names = reachable_addresses(options.listen_host);
  if (!loopback) {
    fprintf(stderr,
            "%s: warning: the panel is open to the network at %s: whoever has its address with the token can "
            "record and steer the service\n",
            program, url_host(options.listen_host).c_str());
    names.insert(names.end(), options.hosts.begin(), options.hosts.end());
  }
  meter_reset();
  feed_reset(panel_wall_ms());
  // The first status is published (the link connecting) before the address is printed: a page
  // opened from it finds the takes listed.
  panel_link_start(options.service_host, options.service_port, options.commands);
  for (const std::string &name : names)
    fprintf(stderr, "%s: panel at http://%s:%d/?token=%s (takes go to %s)\n", program, url_host(name).c_str(), port,
            token.c_str(), panel_takes_dir().c_str());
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
      if (arrival > 0) publish_due_update(arrival, PANEL_READ_MS / 2);
    }
    panel_link_due();
    panel_routes_wake();
    if (ready > 0 && p[2].revents) {
      uint64_t ticks;
      ssize_t ignored = read(tick_fd, &ticks, sizeof ticks);
      (void)ignored;
      panel_link_drain();
      publish_due_update(panel_wall_ms());
      // Full-rate samples go out only while a page is there to play them.
      if (!feed_listen_channels().empty() && panel_feeds_open() == 0) feed_set_listen({});
      double now = mono_ms();
      if (now >= next_status_ms) {
        panel_take_sync();
        panel_publish_link_status();
        next_status_ms = now + STATUS_EVERY_MS;
      }
    }
  }
  close(tick_fd);
  stop_everything();  // the server closes listen_fd
  // The summary covers all the audio that came while the panel ran, takes or not.
  std::string summary = meter_summary_text(meter_total(), STREAM_RATE);
  if (summary.compare(0, 9, "recorded ") == 0) summary.replace(0, 9, "received while the panel ran (takes or not): ");
  fputs(summary.c_str(), stderr);
  return 0;
}
