// Readiness and status for systemd through sd_notify.
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>

namespace {

// sd_notify's result (> 0 sent, 0 no socket, < 0 failed) as this module's.
int32_t notified(int result) { return result > 0 ? 1 : result == 0 ? 0 : -1; }

}  // namespace

int32_t service_notify_ready() { return notified(sd_notify(0, "READY=1")); }

void service_status_text(char *text, size_t size, int32_t clients, bool capture_open) {
  if (size == 0) return;
  snprintf(text, size, "%d %s, capture %s", static_cast<int>(clients), clients == 1 ? "client" : "clients",
           capture_open ? "open" : "closed");
}

int32_t service_notify_status(int32_t clients, bool capture_open) {
  char status[64];
  service_status_text(status, sizeof status, clients, capture_open);
  return notified(sd_notifyf(0, "STATUS=%s", status));
}
