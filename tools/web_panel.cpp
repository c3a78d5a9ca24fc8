/*
 * Serves a browser panel for an audio stream received over TCP. One poll loop owns the connection,
 * the takes and the queue of command frames; its state has no lock and must stay on that thread.
 * HTTP threads check a request, queue it under shared_lock, wake the loop through an eventfd and
 * wait for the answer in the request's promise. The other way, the loop publishes status and feed
 * updates as finished JSON, which every open page follows with a cursor of its own. Stopping must
 * release the waiting threads before the server thread is joined.
 */
#include "web_panel.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "client_commands.h"
#include "client_meter.h"
#include "client_output.h"
#include "client_frequencies.h"
#include "web_assets.h"
#include "web_feed.h"

namespace {

// Frames per second: it goes into the WAV header and turns frame counts into seconds, so 48000
// frames are shown as 3.000 s.
constexpr uint32_t STREAM_RATE = 16000;
constexpr size_t FRAME_BYTES = METER_CHANNELS * sizeof(int16_t);
constexpr size_t RECEIVE_BYTES = 64 * 1024;
// Counts for one address, not for the whole attempt: a host with three silent addresses takes up
// to 15 s before the retry pause begins.
constexpr int CONNECT_TIMEOUT_MS = 5000;
// The service parses each read as one frame: a pause between frames keeps two of them from
// arriving in one read.
constexpr int COMMAND_GAP_MS = 100;
// Pause before the next connection attempt: doubles after each attempt that brought no audio,
// so that a service without its device is not flooded with connections.
constexpr int FIRST_RETRY_S = 1;
// The pauses run 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to this limit.
constexpr int LAST_RETRY_S = 30;
constexpr size_t BODY_MAX = 4096;
// Limits the frames that requests may queue. The start-up commands queued by connected() are not
// held to it, but they count towards it.
constexpr size_t FRAMES_WAITING_MAX = 8;
// Feed updates kept for the pages; a page that falls further behind skips to the newest.
constexpr size_t UPDATES_KEPT = 32;
constexpr size_t SENT_KEPT = 20;
// Each open page holds one of the HTTP server's threads; the rest stay free for requests.
constexpr int FEEDS_MAX = 8;
// The longest that an HTTP thread waits for the loop before it answers 503 itself.
constexpr int REPLY_TIMEOUT_MS = 10000;
constexpr int STATUS_EVERY_MS = 1000;
// A feed with nothing new writes a comment this often, so a closed page is noticed.
constexpr int FEED_IDLE_MS = 15000;
constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char *JSON_TYPE = "application/json";

const char *program = "mic_client";

// ---------------------------------------------------------------------------------------------
// Shared by the HTTP server's threads and the panel's loop, under shared_lock.

struct reply_t {
  int status = 200;
  std::string body;  // JSON for a success, a one-line reason otherwise
};

enum REQUEST_KIND_T : int32_t {
  REQUEST_FRAME = 0,
  REQUEST_TAKE_START = 1,
  REQUEST_TAKE_STOP = 2,
  REQUEST_SPECTRUM = 3,
};

// Movable but not copyable because of the promise. Whoever holds the request must set the reply
// exactly once: a second set_value throws, and a promise destroyed unset makes the waiting
// thread's get() throw.
struct request_t {
  REQUEST_KIND_T kind = REQUEST_FRAME;
  std::vector<uint8_t> frame;
  std::string what;  // the frame in words, for the page and the log
  unsigned channel = 0;
  std::promise<reply_t> reply;
};

// How far one page has read. status_seen starts at 0, so a new page gets the current status at
// once, while the /events route sets update_seen so that old updates are not replayed.
struct feed_cursor_t {
  uint64_t status_seen = 0;
  uint64_t update_seen = 0;
  bool first = true;
};

std::mutex shared_lock;
std::condition_variable shared_changed;
std::deque<request_t> requests;
std::deque<std::pair<uint64_t, std::string>> updates;
// Number of the newest update; it only rises, and the cursors are compared with it.
uint64_t updates_seq = 0;
std::string status_text = "{}";
uint64_t status_seq = 0;
bool stopping = false;
int feeds_open = 0;
// An eventfd that the loop polls. A thread that has queued a request writes to it, since a
// condition variable could not end the loop's poll.
int wake_fd = -1;
bool listen_is_loopback = true;
std::string page_html;

// ---------------------------------------------------------------------------------------------
// Owned by the panel's loop.

enum LINK_STATE_T : int32_t {
  LINK_WAITING = 0,
  LINK_CONNECTING = 1,
  LINK_CONNECTED = 2,
};

struct candidate_t {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

struct link_t {
  LINK_STATE_T state = LINK_WAITING;
  int fd = -1;
  std::vector<candidate_t> candidates;
  size_t next_candidate = 0;
  std::string why_failed;  // of the last candidate tried
  double deadline_ms = 0;  // of the connection attempt, or of the next one
  int retry_s = FIRST_RETRY_S;
  int waiting_s = 0;      // the pause now running
  std::string detail;     // the state in words
  uint64_t count = 0;     // connections made
  double connected_ms = 0;
  uint64_t bytes = 0;
  size_t carry = 0;  // bytes of a frame begun but not yet whole
  bool audio = false;
};

// A frame on its way out. offset tells how much the socket has taken, so a partial send goes on
// where it stopped. The start-up commands have answered false and their promise is never used.
struct outgoing_t {
  std::vector<uint8_t> frame;
  size_t offset = 0;
  std::string what;
  bool answered = false;  // a request waits for the reply
  std::promise<reply_t> reply;
};

// connection is the number of the connection that carried the frame, so the page can tell frames
// of an earlier connection from those of the current one.
struct sent_t {
  double wall_ms;
  std::string what;
  std::string hex;
  uint64_t connection;
};

struct take_t {
  std::string name;
  uint64_t frames = 0;
  std::string state;
};

web_panel_options_t options;
std::string service_name;  // HOST:PORT
link_t conn;
std::deque<outgoing_t> outgoing;
// Earliest time for the next frame, on the monotonic clock.
double next_frame_ms = 0;
bool send_blocked = false;  // the socket took only part of a frame
std::deque<sent_t> sent;
std::vector<take_t> takes;
int recording = -1;  // index into takes
std::string takes_dir;

double clock_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + ts.tv_nsec / 1e6;
}
// For deadlines and durations: this clock does not jump when the system's time is set. Times shown
// to the page come from wall_ms instead, and the two must not be mixed.
double mono_ms() { return clock_ms(CLOCK_MONOTONIC); }
double wall_ms() { return clock_ms(CLOCK_REALTIME); }

// The attribute lets the compiler check the arguments against the format, as it does for printf.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  if (options.quiet) return;
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", program);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Quotes, backslashes and control bytes are escaped. This also keeps the feed intact: a bare
    // newline in a text would end the "data:" line of its event. Bytes from 0x80 up pass
    // unchanged.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Text from a request, fit to quote in a one-line reason.
std::string cited(const std::string &text, size_t most = 40) {
  std::string out;
  for (unsigned char c : text.substr(0, most)) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  return "\"" + out + (text.size() > most ? "...\"" : "\"");
}

// ---------------------------------------------------------------------------------------------
// Feed and status for the pages.

std::string status_json() {
  // Reads the loop's own state without a lock, so this may run on the loop's thread only; the HTTP
  // threads get the finished text from status_text.
  const char *state = conn.state == LINK_CONNECTED ? "connected" : conn.state == LINK_CONNECTING ? "connecting" : "waiting";
  double now = mono_ms();
  char numbers[256];
  snprintf(numbers, sizeof numbers,
           "\"retry_in\":%.1f,\"pause\":%d,\"connection\":%llu,\"elapsed\":%.3f,\"bytes\":%llu,\"audio\":%s,"
           "\"recording\":%s,\"spectrum_channel\":%u,",
           conn.state == LINK_WAITING ? std::max(0.0, (conn.deadline_ms - now) / 1000) : 0.0, conn.waiting_s,
           static_cast<unsigned long long>(conn.count),
           conn.state == LINK_CONNECTED ? (now - conn.connected_ms) / 1000 : 0.0,
           static_cast<unsigned long long>(conn.bytes), conn.audio ? "true" : "false", recording >= 0 ? "true" : "false",
           spectrum_channel());
  std::string json = "{\"state\":\"" + std::string(state) + "\",\"detail\":" + json_string(conn.detail) +
                     ",\"service\":" + json_string(service_name) + "," + numbers +
                     "\"takes_dir\":" + json_string(takes_dir) + ",\"takes\":[";
  for (size_t i = 0; i < takes.size(); ++i) {
    char length[96];
    snprintf(length, sizeof length, ",\"frames\":%llu,\"seconds\":%.3f,\"state\":",
             static_cast<unsigned long long>(takes[i].frames), static_cast<double>(takes[i].frames) / STREAM_RATE);
    json += std::string(i ? "," : "") + "{\"name\":" + json_string(takes[i].name) + length + json_string(takes[i].state) + "}";
  }
  json += "],\"sent\":[";
  for (size_t i = 0; i < sent.size(); ++i) {
    char head[96];
    snprintf(head, sizeof head, "{\"ms\":%.3f,\"connection\":%llu,\"what\":", sent[i].wall_ms,
             static_cast<unsigned long long>(sent[i].connection));
    json += std::string(i ? "," : "") + head + json_string(sent[i].what) + ",\"hex\":" + json_string(sent[i].hex) + "}";
  }
  return json + "]}";
}

void publish_status() {
  // The text is built before the lock is taken, so pages wait only for the move. Call this after a
  // change that the page shows, and never with shared_lock held: the mutex is not recursive.
  std::string json = status_json();
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    status_text = std::move(json);
    ++status_seq;
  }
  shared_changed.notify_all();
}

void publish_update(std::string json) {
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    updates.emplace_back(++updates_seq, std::move(json));
    // With 32 kept, the next update pushes out the oldest, whether or not every page has read it.
    if (updates.size() > UPDATES_KEPT) updates.pop_front();
  }
  shared_changed.notify_all();
}

// The next events for one page; blocks until there are some. Empty when the panel stops.
std::string next_events(feed_cursor_t &cursor) {
  std::unique_lock<std::mutex> hold(shared_lock);
  // The condition is tested before the wait as well, so news published between two calls is not
  // missed. The result is false only when FEED_IDLE_MS passed without any.
  bool fresh = shared_changed.wait_for(hold, std::chrono::milliseconds(FEED_IDLE_MS), [&] {
    return stopping || status_seq != cursor.status_seen || updates_seq != cursor.update_seen;
  });
  // Tested first, so that stopping wins over news still unread; the caller takes the empty text as
  // the end of the stream.
  if (stopping) return "";
  if (!fresh) return ": idle\n\n";
  std::string text;
  if (cursor.first) {
    text = "retry: 1000\n\n";  // a page whose feed broke tries again after a second
    cursor.first = false;
  }
  // Only the newest status is kept: a page that missed several gets just the last one.
  if (status_seq != cursor.status_seen) {
    text += "event: status\ndata: " + status_text + "\n\n";
    cursor.status_seen = status_seq;
  }
  // Sends what is still kept beyond the cursor. A page at 100 when the newest is 140 finds 109 to
  // 140 and skips 101 to 108.
  for (const auto &update : updates)
    if (update.first > cursor.update_seen) text += "event: update\ndata: " + update.second + "\n\n";
  cursor.update_seen = updates_seq;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Takes.

void take_stop(const std::string &state) {
  // Makes the call harmless when no take runs, as on a lost connection or at the end of the
  // program.
  if (recording < 0) return;
  take_t &take = takes[recording];
  take.state = state;
  // A failed close is reported only for a take that would count as done; otherwise the reason
  // given by the caller stays.
  if (output_close() != 0 && state == "done") take.state = "failed: " + output_error();
  say("take %s ended (%s): %llu frames, %.3f s", (takes_dir + "/" + take.name).c_str(), take.state.c_str(),
      static_cast<unsigned long long>(take.frames), static_cast<double>(take.frames) / STREAM_RATE);
  recording = -1;
}

reply_t take_start() {
  if (conn.state != LINK_CONNECTED) return {409, "not connected to the service; no take was started"};
  if (recording >= 0) return {409, "a take is already running: " + takes[recording].name};
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "take-%Y%m%d-%H%M%S", &local);
  // Created here, never opened over an existing file; a second take in the same second gets a
  // number.
  std::string name, path;
  int fd = -1;
  // O_EXCL makes the name check and the creation one step. The first try has no number, then come
  // "-2" to "-99"; an error other than an existing file ends the search.
  for (int n = 1; n < 100 && fd < 0; ++n) {
    name = std::string(stamp) + (n > 1 ? "-" + std::to_string(n) : "") + ".wav";
    path = takes_dir + "/" + name;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return {500, "cannot create " + path + ": " + strerror(errno)};
  }
  if (fd < 0) return {500, "no free take name for " + std::string(stamp)};
  close(fd);
  if (output_open(OUTPUT_WAV, path.c_str(), METER_CHANNELS, STREAM_RATE) != 0) {
    // The empty file that reserved the name would otherwise stay behind as a take without content.
    unlink(path.c_str());
    return {500, "cannot write " + path + ": " + output_error()};
  }
  takes.push_back({name, 0, "recording"});
  // Set only after the output is open and the entry is in the list, because a value of 0 or more
  // makes receive() write to both.
  recording = static_cast<int>(takes.size()) - 1;
  say("take %s started", path.c_str());
  return {200, "{\"take\":" + json_string(name) + "}"};
}

// ---------------------------------------------------------------------------------------------
// The connection to the service.

void fail_outgoing(const std::string &why) {
  // Frames of a broken connection are dropped, not kept for the next one. Requests that wait are
  // told so; the start-up commands have nobody waiting and are queued again by connected().
  for (outgoing_t &o : outgoing)
    if (o.answered) o.reply.set_value({409, why});
  outgoing.clear();
  send_blocked = false;
}

void wait_before_retry(const std::string &why) {
  conn.state = LINK_WAITING;
  conn.detail = why;
  // The present pause is stored for the page before retry_s is doubled for the next time: the
  // first failure shows 1 s and leaves 2 s behind.
  conn.waiting_s = conn.retry_s;
  conn.deadline_ms = mono_ms() + conn.retry_s * 1000.0;
  say("%s; reconnecting in %d s", why.c_str(), conn.retry_s);
  conn.retry_s = std::min(conn.retry_s * 2, LAST_RETRY_S);
  publish_status();
}

void connection_lost(const std::string &why) {
  if (conn.fd >= 0) close(conn.fd);
  // Marks the socket as gone, so the loop leaves it out of the next poll and nothing closes the
  // number a second time.
  conn.fd = -1;
  // The take and the queue are settled before wait_before_retry, whose published status then shows
  // them as ended.
  take_stop("ended: connection lost");
  fail_outgoing("the connection to the service was lost before the frame went out");
  wait_before_retry(why);
}

void connected() {
  // retry_s is deliberately left as it is: a connection counts as a success only once audio comes,
  // which receive() notices. Otherwise a service that accepts and closes at once would be tried
  // every second.
  conn.state = LINK_CONNECTED;
  int on = 1;
  setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ++conn.count;
  conn.connected_ms = mono_ms();
  conn.bytes = 0;
  // Part of a frame from the old connection would shift every sample of the new one into the wrong
  // channel.
  conn.carry = 0;
  conn.audio = false;
  conn.detail = "connected to " + service_name;
  feed_reset(wall_ms());
  // The start-up commands go out anew on every connection, ahead of frames from the page, since a
  // lost connection has emptied the queue.
  for (const client_command_t &command : options.commands) outgoing.push_back({command.bytes, 0, command.what, false, {}});
  // No gap is needed before the first frame of a connection.
  next_frame_ms = mono_ms();
  say("%s", conn.detail.c_str());
  publish_status();
}

void try_next_candidate() {
  while (conn.next_candidate < conn.candidates.size()) {
    // The index moves on before the attempt, so that finish_connect can call here again after a
    // failure and get the next address.
    const candidate_t &c = conn.candidates[conn.next_candidate++];
    conn.fd = socket(c.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (conn.fd < 0) {
      conn.why_failed = strerror(errno);
      continue;
    }
    if (connect(conn.fd, reinterpret_cast<const sockaddr *>(&c.addr), c.len) == 0) return connected();
    // The attempt goes on in the background: the loop waits for POLLOUT or this deadline, then
    // calls finish_connect.
    if (errno == EINPROGRESS) {
      conn.state = LINK_CONNECTING;
      conn.deadline_ms = mono_ms() + CONNECT_TIMEOUT_MS;
      return;
    }
    // Kept before close, which may change errno; the message below names the reason of the last
    // address tried.
    conn.why_failed = strerror(errno);
    close(conn.fd);
    conn.fd = -1;
  }
  wait_before_retry("nothing listens at " + service_name + " (" + conn.why_failed + ")");
}

void start_attempt() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  // The name is looked up anew for every attempt, so a service that has moved to another address
  // is found without a restart.
  int gai = getaddrinfo(options.service_host.c_str(), options.service_port.c_str(), &hints, &found);
  if (gai != 0) return wait_before_retry("cannot find host " + options.service_host + ": " + gai_strerror(gai));
  conn.candidates.clear();
  for (addrinfo *at = found; at != nullptr; at = at->ai_next) {
    candidate_t c;
    memcpy(&c.addr, at->ai_addr, at->ai_addrlen);
    c.len = at->ai_addrlen;
    conn.candidates.push_back(c);
  }
  freeaddrinfo(found);
  conn.next_candidate = 0;
  // Used in the message if the list turns out to hold nothing to try.
  conn.why_failed = "no address";
  conn.state = LINK_CONNECTING;
  conn.detail = "connecting to " + service_name;
  // Published before the first connect, which may succeed or fail at once and then publishes its
  // own state.
  publish_status();
  try_next_candidate();
}

void finish_connect(bool timed_out) {
  // Preset for a timeout, where the socket has no error to report yet. Otherwise SO_ERROR gives
  // the outcome, 0 meaning connected.
  int err = ETIMEDOUT;
  socklen_t len = sizeof err;
  if (!timed_out && getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) return connected();
  conn.why_failed = strerror(err);
  close(conn.fd);
  conn.fd = -1;
  try_next_candidate();
}

// Reads what arrived; its arrival time (CLOCK_REALTIME ms), or 0 when nothing came.
double receive(std::vector<int16_t> &block) {
  uint8_t *bytes = reinterpret_cast<uint8_t *>(block.data());
  // Reads behind the carried bytes. These are fewer than one frame and the caller's block has room
  // for RECEIVE_BYTES plus one frame, so the read fits.
  ssize_t n = recv(conn.fd, bytes + conn.carry, RECEIVE_BYTES, 0);
  // Nothing to read is no failure: the loop polls again.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // A result of 0 means that the service closed its side. Whether audio ever came decides the
  // wording, because a close before any audio hints at the capture device.
  if (n <= 0) {
    if (n < 0) connection_lost(std::string("the connection dropped (") + strerror(errno) + ")");
    else if (!conn.audio)
      connection_lost("the service closed the connection before any audio: the capture device may be busy "
                      "with another client or missing");
    else
      connection_lost("the service closed the connection");
    return 0;
  }
  // Taken right after the read, before the work below, so that the feed's times tell when the data
  // came and not how long it took to handle.
  double arrival = wall_ms();
  conn.bytes += static_cast<uint64_t>(n);
  // The first bytes prove the service works, so the retry pause goes back to its shortest.
  if (!conn.audio) {
    conn.audio = true;
    conn.retry_s = FIRST_RETRY_S;
    publish_status();
  }
  // With twelve channels a frame has 24 bytes: 10 carried and 100 new ones make 110, which are 4
  // whole frames and 14 bytes to carry.
  size_t have = conn.carry + static_cast<size_t>(n);
  size_t whole = have / FRAME_BYTES;
  feed_add(block.data(), whole, arrival);
  if (recording >= 0) {
    // A take that cannot be written ends here, but the connection and the feed go on.
    if (output_write(block.data(), whole) != 0) {
      take_stop("failed: " + output_error());
      publish_status();
    } else {
      takes[recording].frames += whole;
    }
  }
  conn.carry = have % FRAME_BYTES;
  // Must come after the feed and the take have read the block, as it overwrites the first frame.
  // memmove is needed because the two ranges may overlap.
  if (conn.carry) memmove(bytes, bytes + whole * FRAME_BYTES, conn.carry);
  return arrival;
}

// Sends the next waiting frame when its turn has come (or the rest of it, once the socket takes
// more: send_blocked has the loop wait for that).
void send_due_frame() {
  // May be called at any time: it returns unless a frame waits, the link is up and the gap has
  // passed. That lets the loop call it without working out whose turn it is.
  if (outgoing.empty() || conn.state != LINK_CONNECTED || mono_ms() < next_frame_ms) return;
  outgoing_t &o = outgoing.front();
  // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE that
  // would end the program.
  ssize_t n = send(conn.fd, o.frame.data() + o.offset, o.frame.size() - o.offset, MSG_NOSIGNAL);
  // True when the socket took nothing or only a part. The loop then waits for POLLOUT, and the
  // next call sends the rest without a gap, since next_frame_ms has not been moved.
  send_blocked = (n < 0 && (errno == EINTR || errno == EAGAIN)) || (n >= 0 && o.offset + static_cast<size_t>(n) < o.frame.size());
  // The return matters: connection_lost empties the queue, and o refers to an element of it.
  if (n < 0 && !send_blocked) return connection_lost(std::string("the connection dropped (") + strerror(errno) + ")");
  if (n > 0) o.offset += static_cast<size_t>(n);
  if (o.offset < o.frame.size()) return;
  // Reached once the last byte has been handed to the socket; only then is the frame listed as
  // sent and its request answered.
  std::string hex = command_hex(o.frame);
  sent.push_back({wall_ms(), o.what, hex, conn.count});
  if (sent.size() > SENT_KEPT) sent.pop_front();
  say("sent %s: %s", o.what.c_str(), hex.c_str());
  if (o.answered) o.reply.set_value({200, "{\"what\":" + json_string(o.what) + ",\"sent\":" + json_string(hex) + "}"});
  outgoing.pop_front();
  // The gap counts from the end of this frame, so a slow partial send does not shorten it.
  next_frame_ms = mono_ms() + COMMAND_GAP_MS;
  publish_status();
}

void handle(request_t &request) {
  // Every path either answers the request or, for a frame, hands its promise to the queue, from
  // which send_due_frame or fail_outgoing answers later.
  switch (request.kind) {
    case REQUEST_FRAME:
      if (conn.state != LINK_CONNECTED)
        return request.reply.set_value({409, "not connected to the service (" + conn.detail + "); nothing was sent"});
      if (outgoing.size() >= FRAMES_WAITING_MAX)
        return request.reply.set_value(
            {429, std::to_string(outgoing.size()) + " frames are waiting to go out; this one was not queued"});
      outgoing.push_back({std::move(request.frame), 0, request.what, true, std::move(request.reply)});
      // Goes out at once if the gap has passed; otherwise the loop's timeout is set to the time
      // when it may.
      return send_due_frame();
    case REQUEST_TAKE_START:
      request.reply.set_value(take_start());
      return publish_status();
    case REQUEST_TAKE_STOP:
      if (recording < 0) return request.reply.set_value({409, "no take is running"});
      // The answer is made before take_stop, which sets recording to -1 and with it loses the
      // name.
      request.reply.set_value({200, "{\"take\":" + json_string(takes[recording].name) + "}"});
      take_stop("done");
      return publish_status();
    case REQUEST_SPECTRUM:
      feed_set_spectrum_channel(request.channel);
      request.reply.set_value({200, "{\"channel\":" + std::to_string(request.channel) + "}"});
      return publish_status();
  }
}

void handle_requests() {
  uint64_t count;
  // The read resets the eventfd and must come before the queue is emptied: a request that arrives
  // after the swap then leaves the descriptor readable, and the loop comes back for it.
  ssize_t ignored = read(wake_fd, &count, sizeof count);
  (void)ignored;
  std::deque<request_t> taken;
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    // The requests are handled outside the lock, because handling them publishes status, which
    // takes the same lock and would block forever.
    taken.swap(requests);
  }
  for (request_t &request : taken) handle(request);
}

// ---------------------------------------------------------------------------------------------
// The HTTP side: every field is checked here, before anything reaches the loop.

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// The request to the loop, and its reply once the loop has acted.
reply_t submit(request_t request) {
  // Fetched first, because the request and its promise are moved into the queue below.
  std::future<reply_t> answer = request.reply.get_future();
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    // Tested under the lock that stop_everything holds while it sets the flag and empties the
    // queue, so no request can slip in afterwards and wait in vain.
    if (stopping) return {503, "the panel is stopping"};
    requests.push_back(std::move(request));
  }
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd, &one, sizeof one);
  (void)ignored;
  // Giving up here does not withdraw the request: the loop may still carry it out, and its answer
  // then goes unread.
  if (answer.wait_for(std::chrono::milliseconds(REPLY_TIMEOUT_MS)) != std::future_status::ready)
    return {503, "the panel did not answer in time"};
  return answer.get();
}

reply_t submit_command(client_command_t command) {
  // The kind is left at its default, REQUEST_FRAME.
  request_t request;
  request.frame = std::move(command.bytes);
  request.what = std::move(command.what);
  return submit(std::move(request));
}

void respond(httplib::Response &res, const reply_t &reply) {
  res.status = reply.status;
  if (reply.status < 300)
    res.set_content(reply.body, JSON_TYPE);
  else
    res.set_content(reply.body + "\n", TEXT_TYPE);
}

// JSON text may escape a zero byte (\u0000), which a C string would silently cut off at.
bool escapes_zero_byte(const std::string &body) {
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != '\\') continue;
    // A backslash and the character after it are taken as a pair and passed over together. An
    // escaped backslash followed by the plain text u0000 is therefore not mistaken for an escaped
    // zero.
    if (body[i + 1] == 'u' && body.compare(i + 2, 4, "0000") == 0) return true;
    ++i;
  }
  return false;
}

bool valid_utf8(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Number of bytes that must follow the lead byte, with 4 standing for one that cannot lead:
    // 0xE2 gives 2, a stray 0x80 gives 4.
    size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // 0xC0 and 0xC1 could only spell ASCII in two bytes, and leads above 0xF4 lie beyond Unicode.
    // The last test catches a character cut off at the end and keeps the loop below inside the
    // text.
    if (more == 4 || (more == 1 && c < 0xC2) || c > 0xF4 || i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// The body as a JSON object whose members are exactly `fields`; null with the reason otherwise.
json_ptr body_object(const httplib::Request &req, std::initializer_list<const char *> fields, std::string &why) {
  json_ptr none(nullptr, cJSON_Delete);
  // Done on the raw bytes before parsing, since a zero byte in a parsed string would look like its
  // end.
  if (!valid_utf8(req.body) || escapes_zero_byte(req.body)) {
    why = "the body is not JSON text in UTF-8 without zero bytes";
    return none;
  }
  json_ptr root(cJSON_ParseWithLength(req.body.data(), req.body.size()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    why = "the body is not a JSON object";
    return none;
  }
  // Unknown members are refused instead of ignored, so a misspelt field is reported. With an empty
  // list of fields, only an empty object passes.
  for (const cJSON *member = root->child; member != nullptr; member = member->next) {
    if (std::find_if(fields.begin(), fields.end(), [&](const char *f) { return strcmp(f, member->string) == 0; }) ==
        fields.end()) {
      why = "unknown field " + cited(member->string);
      return none;
    }
  }
  for (const char *field : fields) {
    if (cJSON_GetObjectItemCaseSensitive(root.get(), field) == nullptr) {
      why = std::string("the field \"") + field + "\" is missing";
      return none;
    }
  }
  return root;
}

// A string member of an object that body_object checked; null with the reason otherwise.
const char *string_field(const json_ptr &root, const char *field, std::string &why) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), field);
  if (!cJSON_IsString(item)) {
    why = std::string("the field \"") + field + "\" must be a string";
    return nullptr;
  }
  return item->valuestring;
}

// The body's one member, a string, kept by root; null with the reason otherwise.
const char *string_body(const httplib::Request &req, const char *field, json_ptr &root, std::string &why) {
  // The caller owns root, because the returned text points into it and must outlast this call.
  root = body_object(req, {field}, why);
  return root ? string_field(root, field, why) : nullptr;
}

reply_t model_request(const httplib::Request &req) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *model = string_body(req, "model", root, why);
  if (model == nullptr) return {400, why};
  client_command_t command;
  // The name is looked up in the known models, so the frame is made from a known entry and not
  // from the request's text.
  if (command_model(model, command) != 0)
    return {400, "unknown model " + cited(model) + "; the models are: " + command_model_list()};
  return submit_command(std::move(command));
}

reply_t path_request(const httplib::Request &req) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *path = string_body(req, "path", root, why);
  if (path == nullptr) return {400, why};
  // strlen gives the true length, because body_object has refused escaped zero bytes.
  size_t len = strlen(path);
  if (len > COMMAND_PATH_MAX)
    return {400, "the download path has " + std::to_string(len) + " bytes; the service takes at most " +
                     std::to_string(COMMAND_PATH_MAX)};
  // The result is the position of the first control character, or negative for none; the answer
  // names that byte and its place so the user can find it.
  if (int32_t at = command_path_control_char(path, len); at >= 0) {
    char detail[64];
    snprintf(detail, sizeof detail, " (byte 0x%02x at %d)", static_cast<unsigned char>(path[at]), static_cast<int>(at));
    return {400, std::string("the download path holds a control character") + detail};
  }
  client_command_t command;
  command_download_path(path, len, command);
  return submit_command(std::move(command));
}

reply_t data_request(const httplib::Request &req) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *what = string_body(req, "what", root, why);
  if (what == nullptr) return {400, why};
  // Just two words are known. The test below refuses anything else, so version being false then
  // means "data".
  bool version = strcmp(what, "version") == 0;
  if (!version && strcmp(what, "data") != 0) return {400, "a request asks for \"data\" or \"version\", not " + cited(what)};
  client_command_t command;
  command_request(version, command);
  return submit_command(std::move(command));
}

reply_t spectrum_request(const httplib::Request &req) {
  std::string why;
  json_ptr root = body_object(req, {"channel"}, why);
  if (!root) return {400, why};
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "channel");
  // A value that is no number becomes -1 and fails the range test below, so one message covers
  // both cases.
  double channel = cJSON_IsNumber(item) ? item->valuedouble : -1;
  // The range is tested before the cast, which is undefined for values that do not fit. The cast
  // then finds fractions: 2.5 becomes 2 and differs. Written as a negation, the test refuses NaN
  // as well.
  if (!(channel >= 0 && channel < METER_CHANNELS && channel == static_cast<unsigned>(channel)))
    return {400, "the channel is a whole number from 0 to " + std::to_string(METER_CHANNELS - 1)};
  request_t request;
  request.kind = REQUEST_SPECTRUM;
  request.channel = static_cast<unsigned>(channel);
  return submit(std::move(request));
}

reply_t take_request(const httplib::Request &req, REQUEST_KIND_T kind) {
  std::string why;
  // Nothing needs to be said about a take, but the body must still be an empty JSON object.
  if (!body_object(req, {}, why)) return {400, why};
  request_t request;
  request.kind = kind;
  return submit(std::move(request));
}

bool loopback_name(const std::string &host) {
  in_addr v4{};
  return host == "localhost" || host == "[::1]" || host == "::1" ||
         (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

// Why a request may not reach the panel at all, or empty. A page of another site must not steer
// the panel through the visitor's browser: it cannot send JSON without asking first (which the
// panel never allows), its Origin differs from the panel's, and a name of its own that resolves
// to 127.0.0.1 still shows in Host.
std::string refusal(const httplib::Request &req, int &status) {
  status = 403;
  std::string host = req.get_header_value("Host");
  if (listen_is_loopback && !host.empty()) {
    // Cuts off the port: "localhost:8080" becomes "localhost" and "[::1]:8080" becomes "[::1]". An
    // IPv6 address is cut at its bracket because it holds colons itself; a name without a port
    // stays whole.
    std::string name = host[0] == '[' ? host.substr(0, host.find(']') + 1) : host.substr(0, host.rfind(':'));
    if (!loopback_name(name)) return "the panel answers only to a loopback address, not to Host " + cited(host);
  }
  // The Origin must repeat scheme, host and port just as the browser sent them in Host. A request
  // without the header is not held back here.
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
    return "requests from another origin are refused";
  if (req.method == "POST") {
    std::string type = req.get_header_value("Content-Type");
    // Compares the beginning only, so that a charset after the type is accepted.
    if (type.compare(0, strlen(JSON_TYPE), JSON_TYPE) != 0) {
      status = 415;
      return "the body must be JSON (Content-Type: application/json)";
    }
  }
  return "";
}

void serve_asset(httplib::Server &server, const char *route, const unsigned char *data, size_t size,
                 const char *type) {
  // Copied once at set-up; the handler keeps its own copy for as long as the server lives.
  std::string body(reinterpret_cast<const char *>(data), size);
  server.Get(route, [body, type](const httplib::Request &, httplib::Response &res) { res.set_content(body, type); });
}

void set_up_routes(httplib::Server &server) {
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
  // Runs before a route is chosen, so a refused request reaches no handler. Unhandled lets the
  // normal routing go on.
  server.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    int status = 0;
    std::string why = refusal(req, status);
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    respond(res, {status, why});
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
    // The library calls this for refusals made by respond() too; their reason is already in the
    // body and must not be overwritten.
    if (!res.body.empty()) return;
    std::string why = res.status == 404   ? "unknown route: " + req.method + " " + cited(req.path, 80)
                      : res.status == 413 ? "the body is larger than " + std::to_string(BODY_MAX) + " bytes"
                                          : "bad request";
    res.set_content(why + "; nothing was done\n", TEXT_TYPE);
  });
  server.Get("/", [](const httplib::Request &, httplib::Response &res) {
    // Restricts the page to scripts and styles from the panel itself, so inline ones do not run;
    // images may also be data URLs.
    res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:");
    res.set_content(page_html, "text/html; charset=utf-8");
  });
  serve_asset(server, "/panel.js", web_asset_panel_js, sizeof web_asset_panel_js, "text/javascript; charset=utf-8");
  serve_asset(server, "/panel.css", web_asset_panel_css, sizeof web_asset_panel_css, "text/css; charset=utf-8");
  server.Get("/api/status", [](const httplib::Request &, httplib::Response &res) {
    std::lock_guard<std::mutex> hold(shared_lock);
    res.set_content(status_text, JSON_TYPE);
  });
  server.Get("/events", [](const httplib::Request &, httplib::Response &res) {
    // Shared, because the provider below runs after this handler has returned and still needs the
    // cursor.
    auto cursor = std::make_shared<feed_cursor_t>();
    {
      std::lock_guard<std::mutex> hold(shared_lock);
      // The test and the count happen under one lock, so two pages opening together cannot both
      // take the last place.
      if (feeds_open >= FEEDS_MAX) return respond(res, {503, "too many pages are open (at most 8)"});
      ++feeds_open;
      // The page starts with the next update instead of the backlog kept for others.
      cursor->update_seen = updates_seq;
    }
    // The first callback is called again and again and blocks its thread in next_events. The
    // second runs once when the stream ends, however that comes about, and gives the place back;
    // without it the panel would refuse new pages after eight visits.
    res.set_chunked_content_provider(
        "text/event-stream",
        [cursor](size_t, httplib::DataSink &sink) {
          std::string text = next_events(*cursor);
          if (text.empty()) {
            sink.done();  // the panel stops: end the stream properly
            return true;
          }
          // A failed write, as after the page was closed, returns false and ends the stream.
          return sink.write(text.data(), text.size());
        },
        [](bool) {
          std::lock_guard<std::mutex> hold(shared_lock);
          --feeds_open;
        });
  });
  server.Post("/api/model", [](const httplib::Request &req, httplib::Response &res) { respond(res, model_request(req)); });
  server.Post("/api/download-path",
              [](const httplib::Request &req, httplib::Response &res) { respond(res, path_request(req)); });
  server.Post("/api/request", [](const httplib::Request &req, httplib::Response &res) { respond(res, data_request(req)); });
  server.Post("/api/spectrogram",
              [](const httplib::Request &req, httplib::Response &res) { respond(res, spectrum_request(req)); });
  server.Post("/api/take/start", [](const httplib::Request &req, httplib::Response &res) {
    respond(res, take_request(req, REQUEST_TAKE_START));
  });
  server.Post("/api/take/stop", [](const httplib::Request &req, httplib::Response &res) {
    respond(res, take_request(req, REQUEST_TAKE_STOP));
  });
}

// The page with the model names and the path limit filled in.
std::string make_page() {
  // Built with its size, since the embedded page is an array of bytes and not a C string.
  std::string page(reinterpret_cast<const char *>(web_asset_panel_html), sizeof web_asset_panel_html);
  std::string models;
  for (const command_model_t &m : COMMAND_MODELS)
    models += std::string("<option value=\"") + m.name + "\">" + m.name + "</option>";
  auto fill = [&](const std::string &mark, const std::string &with) {
    // The search goes on behind the inserted text, so a mark inside that text could not make the
    // loop run forever.
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + with.size()))
      page.replace(at, mark.size(), with);
  };
  fill("<!--MODEL_OPTIONS-->", models);
  fill("@PATH_MAX@", std::to_string(COMMAND_PATH_MAX));
  return page;
}

void stop_everything(httplib::Server &server, std::thread &http) {
  // First of all, so that the file is complete even if the threads take a while to end.
  take_stop("done");
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    // The flag and the emptying of the queue share one lock with submit(), so each request is
    // either answered here or refused there.
    stopping = true;
    for (request_t &request : requests) request.reply.set_value({503, "the panel is stopping"});
    requests.clear();
  }
  // Wakes the pages' threads, which sit in next_events for up to 15 s and would hold up the join
  // below for as long.
  shared_changed.notify_all();
  // Answers the requests whose frames still wait in the queue, so that their threads do not sit
  // out the reply timeout.
  fail_outgoing("the panel stopped before the frame went out");
  server.stop();
  // The thread uses the server, a local variable of web_panel_run, and must have ended before that
  // function returns.
  http.join();
  if (conn.fd >= 0) close(conn.fd);
  conn.fd = -1;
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

int32_t web_panel_run(const web_panel_options_t &given, int signal_fd) {
  // Returns 0 after a normal end, -1 when the panel cannot listen and -2 for an unusable takes
  // directory. signal_fd must be a signalfd: a signal read from it ends the loop.
  options = given;
  service_name = options.service_host + ":" + options.service_port;
  struct stat st {};
  // Checked at the start, so a wrong directory shows up here and not when the first take is
  // started.
  if (stat(options.takes_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(options.takes_dir.c_str(), W_OK | X_OK) != 0) {
    fprintf(stderr, "%s: the takes directory %s is not a writable directory\n", program, options.takes_dir.c_str());
    return -2;
  }
  // The full path is what the page and the log show; if it cannot be found, the given one is used.
  // Freeing a null pointer is allowed.
  char *absolute = realpath(options.takes_dir.c_str(), nullptr);
  takes_dir = absolute ? absolute : options.takes_dir;
  free(absolute);
  // These three are read by HTTP threads without the lock, so they must be set before the server
  // thread starts and left alone afterwards.
  listen_is_loopback = loopback_name(options.listen_host);
  page_html = make_page();
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  httplib::Server server;
  set_up_routes(server);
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
  // Cleared so that the message below adds a system error only if binding set one.
  errno = 0;
  // With port 0 the port variable receives the number the system chose, which the address printed
  // below needs.
  bool bound = port == 0 ? (port = server.bind_to_any_port(options.listen_host)) > 0
                         : server.bind_to_port(options.listen_host, port);
  if (!bound) {
    fprintf(stderr, "%s: cannot serve the panel on %s:%d%s%s\n", program, options.listen_host.c_str(),
            options.listen_port, errno ? ": " : "", errno ? strerror(errno) : "");
    return -1;
  }
  // Started after binding, so a port in use is reported by the return value and not from inside
  // the thread.
  std::thread http([&server] { server.listen_after_bind(); });
  // An IPv6 address needs brackets in a URL, or its colons would be taken for the start of the
  // port.
  std::string shown = options.listen_host.find(':') != std::string::npos ? "[" + options.listen_host + "]" : options.listen_host;
  fprintf(stderr, "%s: panel at http://%s:%d/ (takes go to %s)\n", program, shown.c_str(), port, takes_dir.c_str());

  // Once for the whole run: feed_reset runs again at every connection, while the meter's total
  // goes on to the summary printed at the end.
  meter_reset();
  feed_reset(wall_ms());
  start_attempt();
  // One frame more than a read can bring, for the carried bytes. int16_t storage keeps the samples
  // aligned.
  std::vector<int16_t> block((RECEIVE_BYTES + FRAME_BYTES) / sizeof(int16_t));
  // A steady tick for what has no arrival to ride on: the update of a stalled stream, the status
  // once a second. While audio flows the loop waits without a timeout, as the terminal client does.
  int tick_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  itimerspec every_tick{{0, FEED_STALL_MS * 1000000L}, {0, FEED_STALL_MS * 1000000L}};
  timerfd_settime(tick_fd, 0, &every_tick, nullptr);
  double next_status_ms = mono_ms() + STATUS_EVERY_MS;
  // Takes wall-clock time because the feed counts its intervals in it; the time since connecting
  // comes from the monotonic clock.
  auto publish_due_update = [](double wall) {
    if (conn.state == LINK_CONNECTED && feed_due_in(wall) == 0)
      publish_update(feed_update_json(wall, (mono_ms() - conn.connected_ms) / 1000, conn.bytes));
  };
  for (;;) {
    // What the loop must wake for: the end of a connection attempt or retry pause, or the next
    // frame's turn. A blocked frame waits for POLLOUT instead; its time has already passed and
    // would make the loop spin.
    double deadline = conn.state != LINK_CONNECTED             ? conn.deadline_ms
                      : !outgoing.empty() && !send_blocked ? next_frame_ms
                                                           : -1;
    double wait = deadline < 0 ? -1 : std::max(0.0, deadline - mono_ms());
    // Rounded up, since poll takes whole milliseconds: 0.4 ms left gives 1, where 0 would return
    // at once again and again until the deadline.
    int timeout = wait < 0 ? -1 : static_cast<int>(wait) + 1;
    // The connection stands last so that it can be left out by passing 3 while there is none.
    pollfd p[4] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {tick_fd, POLLIN, 0}, {conn.fd, 0, 0}};
    if (conn.state == LINK_CONNECTING) p[3].events = POLLOUT;
    // POLLOUT is asked for only while a frame is stuck: a socket is writable nearly all the time
    // and would end each poll at once.
    if (conn.state == LINK_CONNECTED) p[3].events = static_cast<short>(POLLIN | (send_blocked ? POLLOUT : 0));
    int ready = poll(p, conn.fd >= 0 ? 4 : 3, timeout);
    // An interrupted poll is no error. The tests for ready > 0 below then skip the results, but
    // the deadlines are still looked at.
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "%s: poll: %s\n", program, strerror(errno));
      break;
    }
    if (ready > 0 && p[0].revents) {
      signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
    }
    // Comes before the connection's events and may lose the connection when a send fails; that is
    // why fd and state are tested again below.
    if (ready > 0 && p[1].revents) handle_requests();
    if (ready > 0 && conn.fd >= 0 && p[3].revents) {
      if (conn.state == LINK_CONNECTING) {
        finish_connect(false);
      } else if (conn.state == LINK_CONNECTED && (p[3].revents & (POLLIN | POLLHUP | POLLERR))) {
        // Hang-up and error also go to receive(), where recv delivers any data still there and
        // then the reason for the end.
        double arrival = receive(block);
        // Updates ride on arriving audio: each read asks whether 40 ms have passed. 0 means that
        // nothing came or the connection was lost.
        if (arrival > 0) publish_due_update(arrival);
      }
    }
    // Skipped while connected with nothing to send, which is the usual case while audio flows, and
    // saves the clock reading.
    if (conn.state != LINK_CONNECTED || !outgoing.empty()) {
      double now = mono_ms();
      // A timeout moves on to the next address or into the retry pause; both set a new deadline,
      // so the test below does not fire on the old one.
      if (conn.state == LINK_CONNECTING && now >= conn.deadline_ms) finish_connect(true);
      if (conn.state == LINK_WAITING && now >= conn.deadline_ms) start_attempt();
      send_due_frame();
    }
    if (ready > 0 && p[2].revents) {
      uint64_t ticks;
      // Clears the timer's count; without the read the descriptor would stay readable and poll
      // would never wait.
      ssize_t ignored = read(tick_fd, &ticks, sizeof ticks);
      (void)ignored;
      publish_due_update(wall_ms());
      double now = mono_ms();
      if (now >= next_status_ms) {
        // About once a second the take's file is brought up to date, so that little is lost if the
        // program is cut off.
        if (recording >= 0) output_sync();
        publish_status();
        next_status_ms = now + STATUS_EVERY_MS;
      }
    }
  }
  close(tick_fd);
  // The summary is printed after this, when the server thread has ended and the last take is
  // closed.
  stop_everything(server, http);
  fputs(meter_summary_text(meter_total(), STREAM_RATE).c_str(), stderr);
  return 0;
}
