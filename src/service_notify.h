// What the service tells its supervisor (systemd's notification socket): that it is ready, and
// a one-line status that `systemctl status` shows. Without NOTIFY_SOCKET in the environment
// (the service not started by systemd as Type=notify) every call does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// "READY=1": port 30000 listens. 1 when it was sent, 0 without a notification socket, -1 when
// sending failed.
int32_t service_notify_ready();
// The status line, e.g. "3 clients, capture open"; the same results.
int32_t service_notify_status(int32_t clients, bool capture_open);
// The status line's text into text (size bytes, cut to fit, always terminated).
void service_status_text(char *text, size_t size, int32_t clients, bool capture_open);
