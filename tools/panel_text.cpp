// The browser panel's texts: its lines on standard error, JSON strings, quoted request text.
#include "panel_text.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>

namespace {

bool quiet_lines = false;

}  // namespace

void panel_set_quiet(bool quiet) { quiet_lines = quiet; }

void panel_say(const char *format, ...) {
  if (quiet_lines) return;
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", CLIENT_PROGRAM);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

std::string panel_json_string(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // Room for the six characters of the escape and the terminating zero.
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string panel_cited(const std::string &text, size_t most) {
  std::string out;
  // The cut counts bytes, so it can fall inside a multi-byte character. The dots below appear only
  // when something was cut off.
  for (unsigned char c : text.substr(0, most)) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  return "\"" + out + (text.size() > most ? "...\"" : "\"");
}

double panel_wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + ts.tv_nsec / 1e6;
}
