// The connection manager's wait over the sources registered with it.
#include "event_loop.h"

#include <array>
#include <cerrno>

namespace {

struct loop_source {
  int32_t fd = -1;
  uint32_t events = 0;
  loop_handler_t handler = nullptr;
  void *context = nullptr;
};

// Touched by the loop's thread only.
std::array<loop_source, LOOP_MAX_SOURCES> sources{};

loop_source *find_source(int32_t fd) {
  if (fd < 0) return nullptr;
  for (loop_source &source : sources)
    if (source.fd == fd) return &source;
  return nullptr;
}

}  // namespace

int32_t loop_add_source(int32_t fd, uint32_t events, loop_handler_t handler, void *context) {
  if (fd < 0 || handler == nullptr || find_source(fd) != nullptr) return -1;
  for (loop_source &source : sources) {
    if (source.fd >= 0) continue;
    source = {fd, events, handler, context};
    return 0;
  }
  return -1;
}

void loop_watch(int32_t fd, uint32_t events) {
  if (loop_source *source = find_source(fd)) source->events = events;
}

void loop_remove_source(int32_t fd) {
  if (loop_source *source = find_source(fd)) *source = {};
}

int32_t loop_wait(int32_t timeout_ms) {
  std::array<pollfd, LOOP_MAX_SOURCES> polled;
  nfds_t count = 0;
  for (const loop_source &source : sources)
    if (source.fd >= 0 && source.events != 0)
      polled[count++] = {source.fd, static_cast<short>(source.events), 0};
  int ready = poll(polled.data(), count, timeout_ms);
  if (ready <= 0) return 0;  // EINTR: round again
  int32_t run = 0;
  for (nfds_t i = 0; i < count; ++i) {
    if (polled[i].revents == 0) continue;
    // A handler run before may have removed this source (and its descriptor closed).
    loop_source *source = find_source(polled[i].fd);
    if (source == nullptr || source->events == 0) continue;
    source->handler(source->fd, static_cast<uint16_t>(polled[i].revents), source->context);
    ++run;
  }
  return run;
}

bool loop_watches(int32_t fd) {
  const loop_source *source = find_source(fd);
  return source != nullptr && source->events != 0;
}

int32_t loop_watched_count() {
  int32_t count = 0;
  for (const loop_source &source : sources)
    if (source.fd >= 0 && source.events != 0) ++count;
  return count;
}
