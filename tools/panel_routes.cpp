// The browser panel's HTTP side: the server, its routes, and the checks that every request
// passes first.
#include "panel_routes.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "client_commands.h"
#include "client_meter.h"
#include "monotonic_time.h"
#include "panel_events.h"
#include "panel_takes.h"
#include "panel_text.h"
#include "web_assets.h"

namespace {

constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char *JSON_TYPE = "application/json";
// A connection whose reader takes nothing for this long is closed (a download, a feed).
constexpr unsigned IDLE_TIMEOUT_S = 30;
// What one connection may hold for its request head, its reply's head and their buffers: the
// head beyond HEADERS_MAX is refused, so a line without an end costs this much, no more.
constexpr size_t CONNECTION_MEMORY = 2 * HEADERS_MAX;
// A request that the loop has not answered in this time gets 503.
constexpr int REPLY_TIMEOUT_MS = 10000;
constexpr size_t FEED_BLOCK = 16 * 1024;
// What a feed connection keeps of its send buffer between events: several updates with samples.
constexpr size_t FEED_BUFFER_KEPT = 64 * 1024;

bool listen_is_loopback = true;
std::string panel_token;
std::vector<std::string> allowed_hosts;
std::string page_html;
MHD_Daemon *daemon_handle = nullptr;

enum CONN_STAGE_T : int32_t {
  CONN_READING = 0,   // the request has not arrived whole
  CONN_WAITING = 1,   // the loop has it
  CONN_ANSWERED = 2,  // a reply is queued (a feed, a file, a text)
};

// One connection (one request: every reply closes it, so an idle connection costs nothing
// after its reply).
struct conn_t {
  MHD_Connection *mhd = nullptr;
  int fd = -1;
  double opened_ms = 0;
  std::atomic<CONN_STAGE_T> stage{CONN_READING};  // set by the server's thread, read by the loop
  bool parked = false;  // suspended until the loop's answer or the feed's events
  bool head_checked = false;
  std::string route;
  std::string body;
  std::future<reply_t> answer;
  double waiting_since_ms = 0;
  bool is_feed = false;
  feed_cursor_t cursor;
  std::string out;  // feed text not yet handed to the server
  size_t out_at = 0;
};

// Under conns_lock: the open connections (the loop drops late ones, wakes parked ones).
std::mutex conns_lock;
std::set<conn_t *> conns;
bool routes_stopping = false;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

double mono_ms() { return static_cast<double>(monotonic_ms()); }

// An IPv6 address counts only in brackets, the form it has in a Host header: "[::1]" has 5
// characters, and the 3 after the first give "::1". The size test keeps "[]" out.
bool ip_literal(const std::string &name) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
         inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
}

std::string header(MHD_Connection *c, const char *name) {
  const char *value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return value ? value : "";
}

bool has_header(MHD_Connection *c, const char *name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name) != nullptr;
}

std::string query(MHD_Connection *c, const char *name) {
  const char *value = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, name);
  return value ? value : "";
}

MHD_Result queue(MHD_Connection *c, conn_t *conn, int status, MHD_Response *response, const char *type) {
  MHD_add_response_header(response, "Content-Type", type);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  // One request a connection: no idle kept-alive connection waits for a second one.
  MHD_add_response_header(response, "Connection", "close");
  if (conn) conn->stage = CONN_ANSWERED;
  MHD_Result result = MHD_queue_response(c, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result respond(MHD_Connection *c, conn_t *conn, const reply_t &reply) {
  std::string body = reply.status < 300 ? reply.body : reply.body + "\n";
  MHD_Response *response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  return queue(c, conn, reply.status, response, reply.status < 300 ? JSON_TYPE : TEXT_TYPE);
}

MHD_Result respond_static(MHD_Connection *c, conn_t *conn, const std::string &body, const char *type) {
  MHD_Response *response =
      MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  if (strncmp(type, "text/html", 9) == 0)
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; media-src 'self'");
  return queue(c, conn, 200, response, type);
}

// ---------------------------------------------------------------------------------------------
// Bodies: every field is checked here, before anything reaches the loop.

std::future<reply_t> submit_command(client_command_t command, const char *choice = "") {
  request_t request;
  request.choice = choice;
  request.frame = std::move(command.bytes);
  request.what = std::move(command.what);
  request.value = std::move(command.value);
  return panel_submit(std::move(request));
}

// JSON text may escape a zero byte (\u0000), which a C string would silently cut off at.
bool escapes_zero_byte(const std::string &body) {
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (body[i + 1] == 'u' && body.compare(i + 2, 4, "0000") == 0) return true;
    // Skips the escaped character, so that a backslash pair followed by u0000 is read as a literal
    // backslash and ordinary text, not as a zero byte.
    ++i;
  }
  return false;
}

bool valid_utf8(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes that the lead byte announces, with 4 standing for a byte
    // that cannot lead. For example 0xC3 >> 5 is 6, so one follows; 0xE2 >> 4 is 0xE, so two
    // follow.
    size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    // 0xC0 and 0xC1 could only spell ASCII in two bytes, and leads above 0xF4 lie beyond U+10FFFF.
    // The last test catches a character cut off by the end: a lone 0xC3 gives 0 + 1 >= 1.
    if (more == 4 || (more == 1 && c < 0xC2) || c > 0xF4 || i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// The first raw byte below 0x20 that JSON does not take as white space, or -1.
long raw_control_byte(const std::string &body) {
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return static_cast<long>(i);
  }
  return -1;
}

// Why a string of the parsed body (a member's name or value, raw or escaped in the text) holds a
// byte below 0x20, or empty: nothing that could end or forge a line goes further.
std::string control_in_strings(const cJSON *item, const char *member) {
  for (; item != nullptr; item = item->next) {
    const char *name = item->string ? item->string : member;
    for (const char *text : {item->string, cJSON_IsString(item) ? item->valuestring : nullptr}) {
      for (size_t i = 0; text && text[i]; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x20) continue;
        char why[160];
        snprintf(why, sizeof why, "the field %s holds a control character (byte 0x%02x at %zu)",
                 panel_cited(name ? name : "", 40).c_str(), static_cast<unsigned char>(text[i]), i);
        return why;
      }
    }
    std::string inner = control_in_strings(item->child, name);
    if (!inner.empty()) return inner;
  }
  return "";
}

// The body as a JSON object whose members are exactly `fields`; null with the reason otherwise.
json_ptr body_object(const std::string &body, std::initializer_list<const char *> fields, std::string &why) {
  json_ptr none(nullptr, cJSON_Delete);
  if (long at = raw_control_byte(body); at >= 0) {
    char detail[96];
    snprintf(detail, sizeof detail, "the body holds a control byte (0x%02x at %ld)", static_cast<unsigned char>(body[at]), at);
    why = detail;
    return none;
  }
  if (!valid_utf8(body) || escapes_zero_byte(body)) {
    why = "the body is not JSON text in UTF-8 without zero bytes";
    return none;
  }
  json_ptr root(cJSON_ParseWithLength(body.data(), body.size()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    why = "the body is not a JSON object";
    return none;
  }
  if (why = control_in_strings(root->child, nullptr); !why.empty()) return none;
  for (const cJSON *member = root->child; member != nullptr; member = member->next) {
    if (std::find_if(fields.begin(), fields.end(), [&](const char *f) { return strcmp(f, member->string) == 0; }) ==
        fields.end()) {
      why = "unknown field " + panel_cited(member->string);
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
  // Points into the tree that root owns, so the caller must keep root alive while it uses the
  // text.
  return item->valuestring;
}

// The body's one member, a string, kept by root; null with the reason otherwise.
const char *string_body(const std::string &body, const char *field, json_ptr &root, std::string &why) {
  root = body_object(body, {field}, why);
  return root ? string_field(root, field, why) : nullptr;
}

std::future<reply_t> ready(reply_t reply) {
  std::promise<reply_t> promise;
  promise.set_value(std::move(reply));
  return promise.get_future();
}

std::future<reply_t> model_request(const std::string &body) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *model = string_body(body, "model", root, why);
  if (model == nullptr) return ready({400, why});
  client_command_t command;
  if (command_model(model, command) != 0)
    return ready({400, "unknown model " + panel_cited(model) + "; the models are: " + command_model_list()});
  return submit_command(std::move(command), "model");
}

std::future<reply_t> path_request(const std::string &body) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *path = string_body(body, "path", root, why);
  if (path == nullptr) return ready({400, why});
  size_t len = strlen(path);
  // An empty path would be sent again on every connection and tell the service nothing.
  if (len == 0) return ready({400, "the download path is empty; nothing was sent"});
  client_command_t command;
  if (why = command_path_refusal(path, len); !why.empty() || command_download_path(path, len, command) != 0)
    return ready({400, why});
  return submit_command(std::move(command), "path");
}

std::future<reply_t> data_request(const std::string &body) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *what = string_body(body, "what", root, why);
  if (what == nullptr) return ready({400, why});
  bool version = strcmp(what, "version") == 0;
  if (!version && strcmp(what, "data") != 0)
    return ready({400, "a request asks for \"data\" or \"version\", not " + panel_cited(what)});
  client_command_t command;
  command_request(version, command);
  return submit_command(std::move(command));
}

std::future<reply_t> spectrum_request(const std::string &body) {
  std::string why;
  json_ptr root = body_object(body, {"channel"}, why);
  if (!root) return ready({400, why});
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "channel");
  double channel = cJSON_IsNumber(item) ? item->valuedouble : -1;
  if (!(channel >= 0 && channel < METER_CHANNELS && channel == static_cast<unsigned>(channel)))
    return ready({400, "the channel is a whole number from 0 to " + std::to_string(METER_CHANNELS - 1)});
  request_t request;
  request.kind = REQUEST_SPECTRUM;
  request.channel = static_cast<unsigned>(channel);
  return panel_submit(std::move(request));
}

std::future<reply_t> listen_request(const std::string &body) {
  std::string why;
  json_ptr root = body_object(body, {"channels"}, why);
  if (!root) return ready({400, why});
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "channels");
  request_t request;
  request.kind = REQUEST_LISTEN;
  const std::string rule = "the channels are a list of none, one or two whole numbers from 0 to " +
                           std::to_string(METER_CHANNELS - 1);
  if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > 2) return ready({400, rule});
  for (const cJSON *item = list->child; item != nullptr; item = item->next) {
    double channel = cJSON_IsNumber(item) ? item->valuedouble : -1;
    if (!(channel >= 0 && channel < METER_CHANNELS && channel == static_cast<unsigned>(channel))) return ready({400, rule});
    request.channels.push_back(static_cast<unsigned>(channel));
  }
  return panel_submit(std::move(request));
}

std::future<reply_t> empty_request(const std::string &body, REQUEST_KIND_T kind) {
  std::string why;
  if (!body_object(body, {}, why)) return ready({400, why});
  request_t request;
  request.kind = kind;
  return panel_submit(std::move(request));
}

// The POST routes, each a check of the body and a request to the loop.
struct post_route_t {
  const char *route;
  std::future<reply_t> (*handle)(const std::string &body);
};

const post_route_t POST_ROUTES[] = {
    {"/api/model", model_request},
    {"/api/download-path", path_request},
    {"/api/request", data_request},
    {"/api/spectrogram", spectrum_request},
    {"/api/listen", listen_request},
    {"/api/reconnect", [](const std::string &body) { return empty_request(body, REQUEST_RECONNECT); }},
    {"/api/take/start", [](const std::string &body) { return empty_request(body, REQUEST_TAKE_START); }},
    {"/api/take/stop", [](const std::string &body) { return empty_request(body, REQUEST_TAKE_STOP); }},
};

const post_route_t *post_route(const std::string &url) {
  for (const post_route_t &r : POST_ROUTES)
    if (url == r.route) return &r;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The head of a request.

struct asset_t {
  const char *route;
  const unsigned char *data;
  size_t size;
  const char *type;
};

const asset_t ASSETS[] = {
    {"/panel.js", web_asset_panel_js, sizeof web_asset_panel_js, "text/javascript; charset=utf-8"},
    {"/listen.js", web_asset_listen_js, sizeof web_asset_listen_js, "text/javascript; charset=utf-8"},
    {"/panel.css", web_asset_panel_css, sizeof web_asset_panel_css, "text/css; charset=utf-8"},
};
std::vector<std::string> asset_bodies;

// The page and its files hold nothing of the user's: a reload (whose address no longer has the
// token) loads them, and the page finds its token in the tab's storage.
bool page_route(const std::string &method, const std::string &url) {
  if (method != "GET") return false;
  if (url == "/") return true;
  for (const asset_t &a : ASSETS)
    if (url == a.route) return true;
  return false;
}

std::string given_token(MHD_Connection *c) {
  std::string authorization = header(c, "Authorization");
  if (authorization.size() > 6 && strncasecmp(authorization.c_str(), "token ", 6) == 0) return authorization.substr(6);
  return query(c, "token");
}

// Why a request may not reach the panel at all, or empty. A page of another site must not steer
// the panel through the visitor's browser: it cannot send JSON without asking first (which the
// panel never allows), its Origin differs from the panel's, and a name of its own that resolves
// to 127.0.0.1 still shows in Host. Any other local user or machine lacks the token.
std::string refusal(MHD_Connection *c, const std::string &method, const std::string &url, int &status) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (info != nullptr && info->header_size > HEADERS_MAX) {
    status = 431;
    return "the request's headers are larger than " + std::to_string(HEADERS_MAX / 1024) + " KiB";
  }
  status = 400;
  // The page always sends Content-Length; a chunked body would be read without a bound.
  if (has_header(c, "Transfer-Encoding")) return "Transfer-Encoding is not taken: send the body with Content-Length";
  status = 403;
  std::string host = header(c, "Host");
  std::string name = host.empty() || host[0] == '[' ? host.substr(0, host.find(']') + 1) : host.substr(0, host.rfind(':'));
  if (listen_is_loopback && !host.empty() && !panel_loopback_name(name))
    return "the panel answers only to a loopback address, not to Host " + panel_cited(host);
  if (!listen_is_loopback && !ip_literal(name) &&
      std::find(allowed_hosts.begin(), allowed_hosts.end(), name) == allowed_hosts.end())
    return "the panel answers only to an IP address or a name given with --web-host, not to Host " + panel_cited(host);
  if (has_header(c, "Origin") && header(c, "Origin") != "http://" + host) return "requests from another origin are refused";
  if (!page_route(method, url) && !panel_token_matches(given_token(c), panel_token))
    return "this panel needs its token: open the address with ?token= that mic_client printed";
  if (method == "POST") {
    if (post_route(url) == nullptr) {
      status = 404;
      return "unknown route: POST " + panel_cited(url, 80) + "; nothing was done";
    }
    if (header(c, "Content-Type").compare(0, strlen(JSON_TYPE), JSON_TYPE) != 0) {
      status = 415;
      return "the body must be JSON (Content-Type: application/json)";
    }
    std::string length = header(c, "Content-Length");
    char *end = nullptr;
    unsigned long long bytes = strtoull(length.c_str(), &end, 10);
    if (!length.empty() && (*end != '\0' || bytes > BODY_MAX)) {
      status = 413;
      return "the body is larger than " + std::to_string(BODY_MAX) + " bytes; nothing was done";
    }
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// The feed: a page's events, written as they come; between them the connection is parked.

// Parks the connection until panel_routes_wake finds what it waits for. Under conns_lock.
void park(conn_t *conn) {
  conn->parked = true;
  MHD_suspend_connection(conn->mhd);
}

ssize_t feed_read(void *cls, uint64_t, char *buf, size_t max) {
  conn_t *conn = static_cast<conn_t *>(cls);
  if (conn->out_at == conn->out.size()) {
    std::lock_guard<std::mutex> hold(conns_lock);
    bool ended = false;
    if (routes_stopping)
      conn->out.clear();
    else
      panel_next_events(conn->cursor, ended, conn->out);
    conn->out_at = 0;
    if (ended || routes_stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (conn->out.empty()) {
      park(conn);
      return 0;
    }
  }
  size_t n = std::min(max, conn->out.size() - conn->out_at);
  memcpy(buf, conn->out.data() + conn->out_at, n);
  conn->out_at += n;
  if (conn->out_at == conn->out.size()) {
    conn->out.clear();
    // A page that took a burst does not keep its buffer; an update's worth stays for the next.
    if (conn->out.capacity() > FEED_BUFFER_KEPT) conn->out.shrink_to_fit();
    conn->out_at = 0;
  }
  return static_cast<ssize_t>(n);
}

void feed_closed(void *) { panel_feed_close(); }

MHD_Result open_feed(MHD_Connection *c, conn_t *conn) {
  if (!panel_feed_open(conn->cursor)) return respond(c, conn, {503, "too many pages are open (at most 8)"});
  MHD_Response *response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, FEED_BLOCK, feed_read, conn, feed_closed);
  if (response == nullptr) {
    panel_feed_close();
    return MHD_NO;
  }
  conn->is_feed = true;
  return queue(c, conn, 200, response, "text/event-stream");
}

// A take by its listed name only; ?download=1 asks the browser to save it.
MHD_Result serve_take(MHD_Connection *c, conn_t *conn, const std::string &url) {
  std::string name = url.substr(strlen("/takes/"));
  int fd = name.find('/') == std::string::npos ? panel_take_open(name) : -1;
  if (fd < 0) return respond(c, conn, {404, "unknown route: GET " + panel_cited(url, 80) + " (no take of that name)"});
  struct stat st {};
  fstat(fd, &st);
  MHD_Response *response = MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd);
  if (response == nullptr) {
    close(fd);
    return MHD_NO;
  }
  if (query(c, "download") == "1")
    MHD_add_response_header(response, "Content-Disposition", panel_content_disposition(name).c_str());
  return queue(c, conn, 200, response, "audio/wav");
}

MHD_Result serve_get(MHD_Connection *c, conn_t *conn, const std::string &url) {
  if (url == "/") return respond_static(c, conn, page_html, "text/html; charset=utf-8");
  for (size_t i = 0; i < std::size(ASSETS); ++i)
    if (url == ASSETS[i].route) return respond_static(c, conn, asset_bodies[i], ASSETS[i].type);
  if (url == "/api/status") return respond(c, conn, {200, panel_status_text()});
  if (url == "/events") return open_feed(c, conn);
  if (url.compare(0, 7, "/takes/") == 0 && url.size() > 7) return serve_take(c, conn, url);
  return respond(c, conn, {404, "unknown route: GET " + panel_cited(url, 80) + "; nothing was done"});
}

MHD_Result on_request(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_size, void **request_context) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  conn_t *conn = info ? static_cast<conn_t *>(info->socket_context) : nullptr;
  if (conn == nullptr) return MHD_NO;
  *request_context = conn;
  std::string verb = method;
  if (!conn->head_checked) {
    conn->head_checked = true;
    int status = 0;
    std::string why = refusal(c, verb, url, status);
    if (!why.empty()) return respond(c, conn, {status, why});
    if (verb == "GET") return serve_get(c, conn, url);
    if (verb != "POST") return respond(c, conn, {404, "unknown route: " + panel_cited(verb, 16) + " " + panel_cited(url, 80)});
    conn->route = url;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    if (conn->body.size() + *upload_size > BODY_MAX) {
      *upload_size = 0;
      return respond(c, conn, {413, "the body is larger than " + std::to_string(BODY_MAX) + " bytes; nothing was done"});
    }
    conn->body.append(upload_data, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  if (conn->stage == CONN_ANSWERED) return MHD_YES;
  std::lock_guard<std::mutex> hold(conns_lock);
  if (conn->stage == CONN_READING) {
    conn->answer = post_route(conn->route)->handle(conn->body);
    conn->stage = CONN_WAITING;
    conn->waiting_since_ms = mono_ms();
  }
  if (conn->answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    return respond(c, conn, conn->answer.get());
  if (routes_stopping || mono_ms() - conn->waiting_since_ms >= REPLY_TIMEOUT_MS)
    return respond(c, conn, {503, "the panel did not answer in time"});
  park(conn);
  return MHD_YES;
}

void on_connection(void *, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto *conn = new conn_t;
    conn->mhd = c;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : -1;
    conn->opened_ms = mono_ms();
    *socket_context = conn;
    std::lock_guard<std::mutex> hold(conns_lock);
    conns.insert(conn);
    return;
  }
  // Called before the server closes the socket: the loop never touches a descriptor that
  // another connection may get next.
  auto *conn = static_cast<conn_t *>(*socket_context);
  if (conn == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(conns_lock);
    conns.erase(conn);
  }
  delete conn;
  *socket_context = nullptr;
}

// The page with the model names and the path limit filled in.
std::string make_page() {
  std::string page(reinterpret_cast<const char *>(web_asset_panel_html), sizeof web_asset_panel_html);
  std::string models;
  for (const command_model_t &m : COMMAND_MODELS)
    models += std::string("<option value=\"") + m.name + "\">" + m.name + "</option>";
  // The search goes on behind the inserted text, so a replacement that contained the mark itself
  // would not be expanded again without end.
  auto fill = [&](const std::string &mark, const std::string &with) {
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + with.size()))
      page.replace(at, mark.size(), with);
  };
  fill("<!--MODEL_OPTIONS-->", models);
  fill("@PATH_MAX@", std::to_string(COMMAND_PATH_MAX));
  return page;
}

}  // namespace

int32_t panel_routes_start(int listen_fd, bool loopback_only, const std::string &token,
                           const std::vector<std::string> &hosts) {
  listen_is_loopback = loopback_only;
  panel_token = token;
  allowed_hosts = hosts;
  page_html = make_page();
  asset_bodies.clear();
  for (const asset_t &a : ASSETS) asset_bodies.emplace_back(reinterpret_cast<const char *>(a.data), a.size);
  routes_stopping = false;
  // One thread on epoll serves every connection; none is tied to a thread, and each is bounded
  // in memory, in number (per address and in all), and in time (the loop's REQUEST_TIME_MS for
  // the request, the idle timeout for a reader that takes nothing).
  daemon_handle = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request,
      nullptr, MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY,
      MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS_MAX, MHD_OPTION_PER_IP_CONNECTION_LIMIT, CONNECTIONS_PER_ADDRESS,
      MHD_OPTION_CONNECTION_TIMEOUT, IDLE_TIMEOUT_S, MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
      MHD_OPTION_END);
  return daemon_handle ? 0 : -1;
}

void panel_routes_wake() {
  double now = mono_ms();
  std::lock_guard<std::mutex> hold(conns_lock);
  for (conn_t *conn : conns) {
    if (conn->stage == CONN_READING && now - conn->opened_ms >= REQUEST_TIME_MS && conn->fd >= 0) {
      // The server sees the end of the stream and closes the connection itself.
      shutdown(conn->fd, SHUT_RDWR);
      conn->fd = -1;
    }
    if (!conn->parked) continue;
    bool go_on = routes_stopping ||
                 (conn->is_feed ? panel_feed_has_news(conn->cursor)
                                : conn->answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                                      now - conn->waiting_since_ms >= REPLY_TIMEOUT_MS);
    if (go_on) {
      conn->parked = false;
      MHD_resume_connection(conn->mhd);
    }
  }
}

void panel_routes_stop() {
  if (daemon_handle == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(conns_lock);
    routes_stopping = true;
  }
  panel_routes_wake();
  MHD_stop_daemon(daemon_handle);
  daemon_handle = nullptr;
}

bool panel_loopback_name(const std::string &host) {
  in_addr v4{};
  return host == "localhost" || host == "[::1]" || host == "::1" ||
         (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

bool panel_token_matches(const std::string &given, const std::string &token) {
  // Every byte of the token is compared whatever came before, so the time tells nothing of
  // where a guess went wrong.
  unsigned differ = given.size() != token.size() || token.empty();
  for (size_t i = 0; i < token.size(); ++i)
    differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  // Through a volatile, so the compiler cannot end the loop at the first difference.
  volatile unsigned result = differ;
  return result == 0;
}

std::string panel_content_disposition(const std::string &name) {
  std::string plain, encoded;
  bool ascii = true;
  for (unsigned char c : name) {
    bool printable = c >= 0x20 && c < 0x7F;
    ascii = ascii && printable;
    // The quoted form: a quoted-pair for '"' and '\', and '_' for what it cannot carry.
    if (c == '"' || c == '\\') plain += '\\';
    plain += printable ? static_cast<char>(c) : '_';
    if (isalnum(c) || strchr("!#$&+-.^_`|~", c)) {
      encoded += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (!ascii) value += "; filename*=UTF-8''" + encoded;
  return value;
}
