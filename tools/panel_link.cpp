// The browser panel's connection to the service, the stream it receives and its frame queue.
#include "panel_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "client_frequencies.h"
#include "monotonic_time.h"
#include "panel_takes.h"
#include "panel_text.h"
#include "stream_receive.h"
#include "web_feed.h"

namespace {

// Pause before the next connection attempt: doubles after each attempt that brought no audio,
// so that a service without its device is not flooded with connections.
constexpr int FIRST_RETRY_S = 1;
constexpr int LAST_RETRY_S = 30;
constexpr size_t FRAMES_WAITING_MAX = 8;

constexpr size_t SENT_KEPT = 20;

enum LINK_STATE_T : int32_t {
  LINK_WAITING = 0,
  LINK_CONNECTING = 1,
  LINK_CONNECTED = 2,
};

// While fd is -1 there is no socket. deadline_ms and connected_ms are monotonic times.
struct link_t {
  LINK_STATE_T state = LINK_WAITING;
  int fd = -1;
  std::vector<stream_address_t> candidates;
  size_t next_candidate = 0;
  std::string why_failed;  // of the last candidate tried
  double deadline_ms = 0;  // of the connection attempt, or of the next one
  // The length of the next pause, already doubled while waiting_s still holds the one now running.
  int retry_s = FIRST_RETRY_S;
  int waiting_s = 0;      // the pause now running
  std::string detail;     // the state in words
  uint64_t count = 0;     // connections made
  double connected_ms = 0;
  uint64_t bytes = 0;
  // Set by the first bytes of a connection, which also bring the pause back to its shortest.
  bool audio = false;
};

struct outgoing_t {
  std::vector<uint8_t> frame;
  size_t offset = 0;
  std::string what;
  bool answered = false;  // a request waits for the reply
  std::promise<reply_t> reply;
  std::string choice;  // of the page, kept once sent
  std::string value;
};

// A choice of the page (the model, the download path) as last sent.
struct choice_t {
  std::string name;
  std::vector<uint8_t> frame;
  std::string what;
  std::string value;  // the model's name or the path
};

// connection is conn.count at the time of sending, so the list can span several connections.
struct sent_t {
  double wall_ms;
  std::string what;
  std::string hex;
  uint64_t connection;
};

std::string service_host;
std::string service_port;
std::string service_name;  // HOST:PORT
std::vector<client_command_t> first_commands;
link_t conn;
stream_receiver_t rx;
std::deque<outgoing_t> outgoing;
// The earliest monotonic time at which the front frame may be sent.
double next_frame_ms = 0;
bool send_blocked = false;  // the socket took only part of a frame
std::deque<sent_t> sent;
// One entry per name: a later choice overwrites the frame in place, and connected() sends the
// entries again.
std::vector<choice_t> choices;

double mono_ms() { return static_cast<double>(monotonic_ms()); }

// Every waiting request gets its 409 before the queue is emptied. send_blocked is cleared too,
// since the half-sent frame it spoke of is gone.
void fail_outgoing(const std::string &why) {
  for (outgoing_t &o : outgoing)
    if (o.answered) o.reply.set_value({409, why});
  outgoing.clear();
  send_blocked = false;
}

void wait_before_retry(const std::string &why) {
  conn.state = LINK_WAITING;
  conn.detail = why;
  conn.waiting_s = conn.retry_s;
  conn.deadline_ms = mono_ms() + conn.retry_s * 1000.0;
  int pause_s = conn.retry_s;
  conn.retry_s = std::min(conn.retry_s * 2, LAST_RETRY_S);
  // Published before it is said: whoever reads the line finds the status that goes with it.
  panel_publish_link_status();
  panel_say("%s; reconnecting in %d s", why.c_str(), pause_s);
}

// The status goes out last, from wait_before_retry, when the socket, the take and the queue are
// already settled. The caller must not touch a queue entry afterwards, because the queue has been
// emptied.
void connection_lost(const std::string &why) {
  if (conn.fd >= 0) close(conn.fd);
  conn.fd = -1;
  panel_take_stop("ended: connection lost");
  fail_outgoing("the connection to the service was lost before the frame went out");
  wait_before_retry(why);
}

void connected() {
  conn.state = LINK_CONNECTED;
  ++conn.count;
  conn.connected_ms = mono_ms();
  conn.bytes = 0;
  stream_receiver_reset(rx);
  conn.audio = false;
  conn.detail = "connected to " + service_name;
  // The socket is readable once PANEL_READ_PERIODS have come (the loop's tick takes what a
  // pause leaves short of that).
  int batch = static_cast<int>(PANEL_READ_PERIODS * STREAM_PERIOD_FRAMES * STREAM_FRAME_BYTES);
  setsockopt(conn.fd, SOL_SOCKET, SO_RCVLOWAT, &batch, sizeof batch);
  feed_reset(panel_wall_ms());
  for (const client_command_t &command : first_commands)
    outgoing.push_back({command.bytes, 0, command.what, false, {}, "", ""});
  // The page's choices, as the service of the last connection had them.
  for (const choice_t &c : choices) outgoing.push_back({c.frame, 0, c.what, false, {}, "", ""});
  next_frame_ms = mono_ms();
  panel_publish_link_status();
  panel_say("%s", conn.detail.c_str());
}

// Walks the address list until one connects or is in progress. An attempt in progress leaves
// through the return; finish_connect comes back here for the next address if it fails. When the
// list runs out, the last failure becomes the reason shown during the pause.
void try_next_candidate() {
  while (conn.next_candidate < conn.candidates.size()) {
    const stream_address_t &c = conn.candidates[conn.next_candidate++];
    int32_t state = stream_connect_begin(c, conn.fd, conn.why_failed);
    if (state == STREAM_CONNECTED) return connected();
    if (state == STREAM_CONNECTING) {
      conn.state = LINK_CONNECTING;
      conn.deadline_ms = mono_ms() + CONNECT_TIMEOUT_MS;
      return;
    }
  }
  wait_before_retry("nothing listens at " + service_name + " (" + conn.why_failed + ")");
}

void start_attempt() {
  std::string why;
  // The name is resolved anew for each attempt, so a changed address is picked up without a
  // restart.
  if (stream_resolve(service_host, service_port, conn.candidates, why) != 0)
    return wait_before_retry("cannot find host " + service_host + ": " + why);
  conn.next_candidate = 0;
  // Shown if the lookup succeeds but yields an empty list, as no candidate then supplies a reason.
  conn.why_failed = "no address";
  conn.state = LINK_CONNECTING;
  conn.detail = "connecting to " + service_name;
  panel_publish_link_status();
  try_next_candidate();
}

void finish_connect(bool timed_out) {
  if (stream_connect_finish(conn.fd, timed_out, conn.why_failed) == STREAM_CONNECTED) return connected();
  try_next_candidate();
}

// Reads what arrived; its arrival time (CLOCK_REALTIME ms), or 0 when nothing came.
double receive() {
  ssize_t n = stream_receive(conn.fd, rx);
  // Nothing to read yet is not a loss; the loop simply polls again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) {
    // The error text is built before connection_lost runs, because its close() may overwrite
    // errno.
    if (n < 0) connection_lost(std::string("the connection dropped (") + strerror(errno) + ")");
    else if (!conn.audio)
      connection_lost("the service closed the connection before any audio: the capture device may be busy "
                      "with another client or missing");
    else
      connection_lost("the service closed the connection");
    return 0;
  }
  double arrival = panel_wall_ms();
  conn.bytes += static_cast<uint64_t>(n);
  // Runs once per connection, so the status is not published for each block that arrives.
  if (!conn.audio) {
    conn.audio = true;
    conn.retry_s = FIRST_RETRY_S;
    panel_publish_link_status();
  }
  // conn.bytes counts what the socket delivered, while the feed and the take both get the rx.whole
  // bytes at the start of the block.
  feed_add(rx.block.data(), rx.whole, arrival);
  if (panel_take_write(rx.block.data(), rx.whole) != 0) panel_publish_link_status();
  return arrival;
}

// Sends the next waiting frame when its turn has come (or the rest of it, once the socket takes
// more: send_blocked has the loop wait for that).
void send_due_frame() {
  if (outgoing.empty() || conn.state != LINK_CONNECTED || mono_ms() < next_frame_ms) return;
  outgoing_t &o = outgoing.front();
  ssize_t n = send(conn.fd, o.frame.data() + o.offset, o.frame.size() - o.offset, MSG_NOSIGNAL);
  send_blocked = (n < 0 && (errno == EINTR || errno == EAGAIN)) || (n >= 0 && o.offset + static_cast<size_t>(n) < o.frame.size());
  if (n < 0 && !send_blocked) return connection_lost(std::string("the connection dropped (") + strerror(errno) + ")");
  if (n > 0) o.offset += static_cast<size_t>(n);
  if (o.offset < o.frame.size()) return;
  std::string hex = command_hex(o.frame);
  sent.push_back({panel_wall_ms(), o.what, hex, conn.count});
  if (sent.size() > SENT_KEPT) sent.pop_front();
  panel_say("sent %s: %s", o.what.c_str(), hex.c_str());
  if (!o.choice.empty()) {
    auto same = std::find_if(choices.begin(), choices.end(), [&](const choice_t &c) { return c.name == o.choice; });
    if (same == choices.end()) same = choices.insert(choices.end(), {o.choice, {}, "", ""});
    same->frame = o.frame;
    same->what = o.what;
    same->value = o.value;
  }
  if (o.answered)
    o.reply.set_value({200, "{\"what\":" + panel_json_string(o.what) + ",\"sent\":" + panel_json_string(hex) + "}"});
  outgoing.pop_front();
  next_frame_ms = mono_ms() + COMMAND_GAP_MS;
  panel_publish_link_status();
}

// The model or the path ("model", "path") that every new connection leaves the service with: the
// page's choice, sent last, or else the last one of the command line; JSON null for none.
std::string resent_json(const char *choice) {
  const std::string *value = nullptr;
  for (const client_command_t &command : first_commands)
    if (command.choice == choice) value = &command.value;
  for (const choice_t &c : choices)
    if (c.name == choice) value = &c.value;
  return value ? panel_json_string(*value) : "null";
}

}  // namespace

void panel_link_start(const std::string &host, const std::string &port, const std::vector<client_command_t> &commands) {
  service_host = host;
  service_port = port;
  service_name = host + ":" + port;
  first_commands = commands;
  start_attempt();
}

pollfd panel_link_pollfd() {
  pollfd p{conn.fd, 0, 0};
  if (conn.state == LINK_CONNECTING) p.events = POLLOUT;
  // POLLOUT is asked for only with a frame cut short: an idle socket is nearly always writable,
  // and poll would return at once again and again.
  if (conn.state == LINK_CONNECTED) p.events = static_cast<short>(POLLIN | (send_blocked ? POLLOUT : 0));
  return p;
}

// With a frame cut short there is no deadline, since POLLOUT wakes the loop instead.
double panel_link_deadline() {
  return conn.state != LINK_CONNECTED         ? conn.deadline_ms
         : !outgoing.empty() && !send_blocked ? next_frame_ms
                                              : -1;
}

double panel_link_ready(short revents) {
  if (conn.fd < 0 || revents == 0) return 0;
  if (conn.state == LINK_CONNECTING) {
    finish_connect(false);
  } else if (conn.state == LINK_CONNECTED && (revents & (POLLIN | POLLHUP | POLLERR))) {
    // A hangup or error is also left to the read, which takes data still buffered and then reports
    // the end or the error.
    return receive();
  }
  return 0;
}

double panel_link_drain() {
  if (conn.state != LINK_CONNECTED || conn.fd < 0) return 0;
  return receive();
}

void panel_link_due() {
  if (conn.state == LINK_CONNECTED && outgoing.empty()) return;
  double now = mono_ms();
  // If this was the last address, the new pause ends at least a second after now, so the next test
  // does not start another attempt in the same call.
  if (conn.state == LINK_CONNECTING && now >= conn.deadline_ms) finish_connect(true);
  if (conn.state == LINK_WAITING && now >= conn.deadline_ms) start_attempt();
  send_due_frame();
}

bool panel_link_connected() { return conn.state == LINK_CONNECTED; }
// This and the byte count keep the values of the last connection until the next one is made.
double panel_link_connected_ms() { return conn.connected_ms; }
uint64_t panel_link_bytes() { return conn.bytes; }

void panel_link_queue(request_t &request) {
  if (conn.state != LINK_CONNECTED)
    return request.reply.set_value({409, "not connected to the service (" + conn.detail + "); nothing was sent"});
  if (outgoing.size() >= FRAMES_WAITING_MAX)
    return request.reply.set_value(
        {429, std::to_string(outgoing.size()) + " frames are waiting to go out; this one was not queued"});
  outgoing.push_back(
      {std::move(request.frame), 0, request.what, true, std::move(request.reply), request.choice, request.value});
  send_due_frame();
}

// The doubling is not reset: cutting short a pause of 4 s leaves 8 s for the next one if this
// attempt fails too. The 200 says that the attempt began, not that it connected.
reply_t panel_link_reconnect_now() {
  if (conn.state != LINK_WAITING) return {409, "the panel is " + conn.detail + "; there is no pause to cut short"};
  panel_say("reconnecting now, as the page asked");
  conn.deadline_ms = mono_ms();
  start_attempt();
  return {200, "{\"reconnect\":true}"};
}

std::string panel_status_json() {
  const char *state = conn.state == LINK_CONNECTED ? "connected" : conn.state == LINK_CONNECTING ? "connecting" : "waiting";
  double now = mono_ms();
  char numbers[256];
  snprintf(numbers, sizeof numbers,
           "\"retry_in\":%.1f,\"pause\":%d,\"connection\":%llu,\"elapsed\":%.3f,\"bytes\":%llu,\"audio\":%s,"
           "\"recording\":%s,\"spectrum_channel\":%u,",
           conn.state == LINK_WAITING ? std::max(0.0, (conn.deadline_ms - now) / 1000) : 0.0, conn.waiting_s,
           static_cast<unsigned long long>(conn.count),
           conn.state == LINK_CONNECTED ? (now - conn.connected_ms) / 1000 : 0.0,
           static_cast<unsigned long long>(conn.bytes), conn.audio ? "true" : "false",
           panel_take_running() ? "true" : "false", spectrum_channel());
  std::string json = "{\"state\":\"" + std::string(state) + "\",\"detail\":" + panel_json_string(conn.detail) +
                     ",\"service\":" + panel_json_string(service_name) + ",\"model\":" + resent_json("model") +
                     ",\"download_path\":" + resent_json("path") + "," + numbers +
                     "\"takes_dir\":" + panel_json_string(panel_takes_dir()) + ",\"takes\":" + panel_takes_json() +
                     ",\"listen\":[";
  for (size_t i = 0; i < feed_listen_channels().size(); ++i)
    json += (i ? "," : "") + std::to_string(feed_listen_channels()[i]);
  json += "],\"sent\":[";
  for (size_t i = 0; i < sent.size(); ++i) {
    char head[96];
    snprintf(head, sizeof head, "{\"ms\":%.3f,\"connection\":%llu,\"what\":", sent[i].wall_ms,
             static_cast<unsigned long long>(sent[i].connection));
    json += std::string(i ? "," : "") + head + panel_json_string(sent[i].what) + ",\"hex\":" +
            panel_json_string(sent[i].hex) + "}";
  }
  return json + "]}";
}

void panel_publish_link_status() { panel_publish_status(panel_status_json()); }

// Answers the waiting requests so that their threads can finish; the socket stays open until
// panel_link_close.
void panel_link_stop() {
  fail_outgoing("the panel stopped before the frame went out");
}

// Setting fd to -1 makes a second call harmless and has panel_link_ready ignore later events.
void panel_link_close() {
  if (conn.fd >= 0) close(conn.fd);
  conn.fd = -1;
}
