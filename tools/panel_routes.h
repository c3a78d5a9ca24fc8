// The browser panel's HTTP side: its routes, and the checks that every request passes before
// anything reaches the loop (Host, Origin, content type, the body's fields).
#pragma once

#include <httplib.h>

#include <string>
#include <vector>

// Largest request body taken.
constexpr size_t BODY_MAX = 4096;
// Largest request header lines taken (431 above).
constexpr size_t HEADERS_MAX = 16 * 1024;

// Whether a listening address or Host name is a loopback one (localhost, ::1, 127.0.0.0/8).
bool panel_loopback_name(const std::string &host);
// Sets up the routes of the page, its feed, the takes and the API. On loopback, Host must be a
// loopback name; off loopback it must be an IP literal or one of `hosts`, and every request
// must carry `token` (in the query of the first load, then in the cookie it sets).
void panel_routes_set_up(httplib::Server &server, bool listen_is_loopback, const std::string &token,
                         const std::vector<std::string> &hosts);
// Whether a request with oversized headers ended lately: true for a few calls after it, so the
// loop hands the memory that they took back to the system once they are freed.
bool panel_routes_trim_due();
