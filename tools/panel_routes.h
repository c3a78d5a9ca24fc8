// The browser panel's HTTP side: one server thread (epoll) with bounds on what a peer makes it
// hold, its routes, and the checks that every request passes before anything reaches the loop
// (the token, Host, Origin, content type, the body's fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest request body taken.
constexpr size_t BODY_MAX = 4096;
// Largest request head taken (431 above).
constexpr size_t HEADERS_MAX = 16 * 1024;
// A request arrives whole (head and body) within this time of its connection, or the connection
// is dropped.
constexpr int REQUEST_TIME_MS = 5000;
// Connections held at once from one address, and in all.
constexpr unsigned CONNECTIONS_PER_ADDRESS = 32;
constexpr unsigned CONNECTIONS_MAX = 256;

// Whether a listening address or Host name is a loopback one (localhost, ::1, 127.0.0.0/8).
bool panel_loopback_name(const std::string &host);
// Whether given is the token, in a time that does not depend on where they differ.
bool panel_token_matches(const std::string &given, const std::string &token);
// Starts serving on listen_fd (bound and listening): the page and its files to anyone whose Host
// passes; everything else only with `token` (Authorization: token TOKEN, or ?token=TOKEN). On
// loopback Host must be a loopback name; off loopback an IP literal or one of `hosts`.
// 0, or -1 when the server cannot start.
int32_t panel_routes_start(int listen_fd, bool listen_is_loopback, const std::string &token,
                           const std::vector<std::string> &hosts);
// From the loop, after each pass: connections whose answer or feed events are ready go on, and
// connections whose request did not arrive whole within REQUEST_TIME_MS are dropped.
void panel_routes_wake();
// Every open connection ends and the server stops (after panel_events_stop).
void panel_routes_stop();
// Content-Disposition for a download named `name` (RFC 6266: quoted, and filename* in UTF-8 for
// a name outside plain ASCII).
std::string panel_content_disposition(const std::string &name);
