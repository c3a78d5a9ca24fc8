// The browser panel's HTTP side: routes, and the checks that every request passes first.
#include "panel_routes.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "client_commands.h"
#include "client_meter.h"
#include "panel_events.h"
#include "panel_takes.h"
#include "panel_text.h"
#include "web_assets.h"

namespace {

constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";
constexpr const char *JSON_TYPE = "application/json";

bool listen_is_loopback = true;
// Set by an HTTP thread after a request with oversized headers (which are freed only after
// the logger ran), counted down by the loop's ticks.
constexpr int32_t TRIM_TICKS = 4;
std::atomic<int32_t> trim_due{0};
std::string panel_token;
std::vector<std::string> allowed_hosts;
std::string page_html;
constexpr const char *TOKEN_COOKIE = "mic_panel_token";

bool ip_literal(const std::string &name) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
  return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
         inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
}

// The token of the request's cookie, or empty.
std::string cookie_token(const httplib::Request &req) {
  std::string cookies = req.get_header_value("Cookie");
  std::string key = std::string(TOKEN_COOKIE) + "=";
  for (size_t at = 0; at < cookies.size();) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    if (cookies.compare(at, key.size(), key) == 0) return cookies.substr(at + key.size(), end - at - key.size());
    at = end;
  }
  return "";
}

// The HTTP side: every field is checked here, before anything reaches the loop.

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

reply_t submit_command(client_command_t command, const char *choice = "") {
  request_t request;
  request.choice = choice;
  request.frame = std::move(command.bytes);
  request.what = std::move(command.what);
  request.value = std::move(command.value);
  return panel_submit(std::move(request));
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
    if (body[i + 1] == 'u' && body.compare(i + 2, 4, "0000") == 0) return true;
    ++i;
  }
  return false;
}

bool valid_utf8(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t more = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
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
  if (!valid_utf8(req.body) || escapes_zero_byte(req.body)) {
    why = "the body is not JSON text in UTF-8 without zero bytes";
    return none;
  }
  json_ptr root(cJSON_ParseWithLength(req.body.data(), req.body.size()), cJSON_Delete);
  if (!root || !cJSON_IsObject(root.get())) {
    why = "the body is not a JSON object";
    return none;
  }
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
  return item->valuestring;
}

// The body's one member, a string, kept by root; null with the reason otherwise.
const char *string_body(const httplib::Request &req, const char *field, json_ptr &root, std::string &why) {
  root = body_object(req, {field}, why);
  return root ? string_field(root, field, why) : nullptr;
}

reply_t model_request(const httplib::Request &req) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *model = string_body(req, "model", root, why);
  if (model == nullptr) return {400, why};
  client_command_t command;
  if (command_model(model, command) != 0)
    return {400, "unknown model " + panel_cited(model) + "; the models are: " + command_model_list()};
  return submit_command(std::move(command), "model");
}

reply_t path_request(const httplib::Request &req) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *path = string_body(req, "path", root, why);
  if (path == nullptr) return {400, why};
  size_t len = strlen(path);
  // An empty path would be sent again on every connection and tell the service nothing.
  if (len == 0) return {400, "the download path is empty; nothing was sent"};
  if (len > COMMAND_PATH_MAX)
    return {400, "the download path has " + std::to_string(len) + " bytes; the service takes at most " +
                     std::to_string(COMMAND_PATH_MAX)};
  if (int32_t at = command_path_control_char(path, len); at >= 0) {
    char detail[64];
    snprintf(detail, sizeof detail, " (byte 0x%02x at %d)", static_cast<unsigned char>(path[at]), static_cast<int>(at));
    return {400, std::string("the download path holds a control character") + detail};
  }
  client_command_t command;
  command_download_path(path, len, command);
  return submit_command(std::move(command), "path");
}

reply_t data_request(const httplib::Request &req) {
  std::string why;
  json_ptr root(nullptr, cJSON_Delete);
  const char *what = string_body(req, "what", root, why);
  if (what == nullptr) return {400, why};
  bool version = strcmp(what, "version") == 0;
  if (!version && strcmp(what, "data") != 0) return {400, "a request asks for \"data\" or \"version\", not " + panel_cited(what)};
  client_command_t command;
  command_request(version, command);
  return submit_command(std::move(command));
}

reply_t spectrum_request(const httplib::Request &req) {
  std::string why;
  json_ptr root = body_object(req, {"channel"}, why);
  if (!root) return {400, why};
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(root.get(), "channel");
  double channel = cJSON_IsNumber(item) ? item->valuedouble : -1;
  if (!(channel >= 0 && channel < METER_CHANNELS && channel == static_cast<unsigned>(channel)))
    return {400, "the channel is a whole number from 0 to " + std::to_string(METER_CHANNELS - 1)};
  request_t request;
  request.kind = REQUEST_SPECTRUM;
  request.channel = static_cast<unsigned>(channel);
  return panel_submit(std::move(request));
}

reply_t listen_request(const httplib::Request &req) {
  std::string why;
  json_ptr root = body_object(req, {"channels"}, why);
  if (!root) return {400, why};
  const cJSON *list = cJSON_GetObjectItemCaseSensitive(root.get(), "channels");
  request_t request;
  request.kind = REQUEST_LISTEN;
  const std::string rule = "the channels are a list of none, one or two whole numbers from 0 to " +
                           std::to_string(METER_CHANNELS - 1);
  if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) > 2) return {400, rule};
  for (const cJSON *item = list->child; item != nullptr; item = item->next) {
    double channel = cJSON_IsNumber(item) ? item->valuedouble : -1;
    if (!(channel >= 0 && channel < METER_CHANNELS && channel == static_cast<unsigned>(channel))) return {400, rule};
    request.channels.push_back(static_cast<unsigned>(channel));
  }
  return panel_submit(std::move(request));
}

reply_t take_request(const httplib::Request &req, REQUEST_KIND_T kind) {
  std::string why;
  if (!body_object(req, {}, why)) return {400, why};
  request_t request;
  request.kind = kind;
  return panel_submit(std::move(request));
}

// Why a request may not reach the panel at all, or empty. A page of another site must not steer
// the panel through the visitor's browser: it cannot send JSON without asking first (which the
// panel never allows), its Origin differs from the panel's, and a name of its own that resolves
// to 127.0.0.1 still shows in Host.
// The size of the request's header lines, as sent.
size_t header_bytes(const httplib::Request &req) {
  size_t bytes = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto &header : req.headers) bytes += header.first.size() + header.second.size() + 4;
  return bytes;
}

std::string refusal(const httplib::Request &req, int &status) {
  // The library has read the headers whole by now (it has no limit of its own); they are
  // refused still, and the memory they took is handed back after the reply.
  if (header_bytes(req) > HEADERS_MAX) {
    status = 431;
    return "the request's headers are larger than " + std::to_string(HEADERS_MAX / 1024) + " KiB";
  }
  status = 403;
  std::string host = req.get_header_value("Host");
  // The page always sends Content-Length; a chunked body would be read without a bound.
  if (req.has_header("Transfer-Encoding")) {
    status = 400;
    return "Transfer-Encoding is not taken: send the body with Content-Length";
  }
  std::string name = host.empty() || host[0] == '[' ? host.substr(0, host.find(']') + 1) : host.substr(0, host.rfind(':'));
  if (listen_is_loopback && !host.empty()) {
    if (!panel_loopback_name(name)) return "the panel answers only to a loopback address, not to Host " + panel_cited(host);
  }
  if (!listen_is_loopback) {
    if (!ip_literal(name) && std::find(allowed_hosts.begin(), allowed_hosts.end(), name) == allowed_hosts.end())
      return "the panel answers only to an IP address or a name given with --web-host, not to Host " + panel_cited(host);
    bool by_query = req.method == "GET" && req.path == "/" && req.get_param_value("token") == panel_token;
    if (!by_query && cookie_token(req) != panel_token)
      return "this panel needs its token: open the address with ?token= that mic_client printed";
  }
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
    return "requests from another origin are refused";
  if (req.method == "POST") {
    std::string type = req.get_header_value("Content-Type");
    if (type.compare(0, strlen(JSON_TYPE), JSON_TYPE) != 0) {
      status = 415;
      return "the body must be JSON (Content-Type: application/json)";
    }
  }
  return "";
}

void serve_asset(httplib::Server &server, const char *route, const unsigned char *data, size_t size,
                 const char *type) {
  std::string body(reinterpret_cast<const char *>(data), size);
  server.Get(route, [body, type](const httplib::Request &, httplib::Response &res) { res.set_content(body, type); });
}

// The page with the model names and the path limit filled in.
std::string make_page() {
  std::string page(reinterpret_cast<const char *>(web_asset_panel_html), sizeof web_asset_panel_html);
  std::string models;
  for (const command_model_t &m : COMMAND_MODELS)
    models += std::string("<option value=\"") + m.name + "\">" + m.name + "</option>";
  auto fill = [&](const std::string &mark, const std::string &with) {
    for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + with.size()))
      page.replace(at, mark.size(), with);
  };
  fill("<!--MODEL_OPTIONS-->", models);
  fill("@PATH_MAX@", std::to_string(COMMAND_PATH_MAX));
  return page;
}

}  // namespace

void panel_routes_set_up(httplib::Server &server, bool loopback_only, const std::string &token,
                         const std::vector<std::string> &hosts) {
  listen_is_loopback = loopback_only;
  panel_token = token;
  allowed_hosts = hosts;
  page_html = make_page();
  server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
  server.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    int status = 0;
    std::string why = refusal(req, status);
    if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
    respond(res, {status, why});
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_logger([](const httplib::Request &req, const httplib::Response &) {
    if (header_bytes(req) > HEADERS_MAX) trim_due = TRIM_TICKS;
  });
  server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
    if (!res.body.empty()) return;
    std::string why = res.status == 404   ? "unknown route: " + req.method + " " + panel_cited(req.path, 80)
                      : res.status == 413 ? "the body is larger than " + std::to_string(BODY_MAX) + " bytes"
                                          : "bad request";
    res.set_content(why + "; nothing was done\n", TEXT_TYPE);
  });
  server.Get("/", [](const httplib::Request &req, httplib::Response &res) {
    // The token of the first load is kept where the page's own requests carry it.
    if (!listen_is_loopback && req.has_param("token"))
      res.set_header("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + panel_token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; media-src 'self'");
    res.set_content(page_html, "text/html; charset=utf-8");
  });
  serve_asset(server, "/panel.js", web_asset_panel_js, sizeof web_asset_panel_js, "text/javascript; charset=utf-8");
  serve_asset(server, "/listen.js", web_asset_listen_js, sizeof web_asset_listen_js, "text/javascript; charset=utf-8");
  serve_asset(server, "/panel.css", web_asset_panel_css, sizeof web_asset_panel_css, "text/css; charset=utf-8");
  server.Get("/api/status", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(panel_status_text(), JSON_TYPE);
  });
  server.Get("/events", [](const httplib::Request &, httplib::Response &res) {
    auto cursor = std::make_shared<feed_cursor_t>();
    if (!panel_feed_open(*cursor)) return respond(res, {503, "too many pages are open (at most 8)"});
    res.set_chunked_content_provider(
        "text/event-stream",
        [cursor](size_t, httplib::DataSink &sink) {
          std::string text = panel_next_events(*cursor);
          if (text.empty()) {
            sink.done();  // the panel stops: end the stream properly
            return true;
          }
          return sink.write(text.data(), text.size());
        },
        [](bool) { panel_feed_close(); });
  });
  server.Post("/api/model", [](const httplib::Request &req, httplib::Response &res) { respond(res, model_request(req)); });
  server.Post("/api/download-path",
              [](const httplib::Request &req, httplib::Response &res) { respond(res, path_request(req)); });
  server.Post("/api/request", [](const httplib::Request &req, httplib::Response &res) { respond(res, data_request(req)); });
  server.Post("/api/spectrogram",
              [](const httplib::Request &req, httplib::Response &res) { respond(res, spectrum_request(req)); });
  server.Post("/api/listen", [](const httplib::Request &req, httplib::Response &res) { respond(res, listen_request(req)); });
  server.Post("/api/reconnect", [](const httplib::Request &req, httplib::Response &res) {
    std::string why;
    if (!body_object(req, {}, why)) return respond(res, {400, why});
    request_t request;
    request.kind = REQUEST_RECONNECT;
    respond(res, panel_submit(std::move(request)));
  });
  // A take by its listed name only; ?download=1 asks the browser to save it.
  server.Get(R"(/takes/([^/]+))", [](const httplib::Request &req, httplib::Response &res) {
    std::string name = req.matches[1];
    int fd = panel_take_open(name);
    if (fd < 0) return respond(res, {404, "unknown route: GET " + panel_cited(req.path, 80) + " (no take of that name)"});
    struct stat st {};
    fstat(fd, &st);
    auto file = std::make_shared<int>(fd);
    if (req.get_param_value("download") == "1")
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "audio/wav",
        [file](size_t offset, size_t length, httplib::DataSink &sink) {
          char block[65536];
          ssize_t n = pread(*file, block, std::min(length, sizeof block), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(block, static_cast<size_t>(n));
        },
        [file](bool) { close(*file); });
  });
  server.Post("/api/take/start", [](const httplib::Request &req, httplib::Response &res) {
    respond(res, take_request(req, REQUEST_TAKE_START));
  });
  server.Post("/api/take/stop", [](const httplib::Request &req, httplib::Response &res) {
    respond(res, take_request(req, REQUEST_TAKE_STOP));
  });
}

bool panel_loopback_name(const std::string &host) {
  in_addr v4{};
  return host == "localhost" || host == "[::1]" || host == "::1" ||
         (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

bool panel_routes_trim_due() {
  int32_t due = trim_due.load();
  while (due > 0 && !trim_due.compare_exchange_weak(due, due - 1)) {
  }
  return due > 0;
}
