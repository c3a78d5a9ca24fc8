// The browser panel's texts: its lines on standard error, JSON strings, and request text quoted
// in a reason.
#pragma once

#include <cstddef>
#include <string>

#include "client_program.h"

// With quiet set, panel_say prints nothing.
void panel_set_quiet(bool quiet);
// One line "mic_client: ..." on standard error for an event of the panel.
void panel_say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// text as a JSON string, quotes included; control bytes and DEL escaped.
std::string panel_json_string(const std::string &text);
// Text from a request, fit to quote in a one-line reason: its first `most` bytes in quotes,
// control bytes shown as '?'.
std::string panel_cited(const std::string &text, size_t most = 40);
// CLOCK_REALTIME in milliseconds, the time base of the feed.
double panel_wall_ms();
