// The connection manager's wait: one epoll set kept across passes, changed only when what is
// watched changes (a client comes or goes, the device opens or closes), so that a pass in steady
// state is one epoll_wait and no epoll_ctl.
#include "event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "epoll's event bits are poll's");

struct loop_source {
  int32_t fd = -1;
  uint32_t events = 0;
  loop_handler_t handler = nullptr;
  void *context = nullptr;
  // Told apart from an earlier source in the same row, whose events a wait may still return.
  uint32_t generation = 0;
  bool in_set = false;
  // epoll refuses it (a regular file): it counts as ready whenever watched, as poll has it.
  bool always_ready = false;
};

// Touched by the loop's thread only.
std::array<loop_source, LOOP_MAX_SOURCES> sources{};
int32_t epoll_fd = -1;
uint32_t next_generation = 0;
uint64_t set_changes = 0;
// Sources that epoll refused and are watched now: while there are none (always, in steady state)
// a wait need not look for them among the rows.
int32_t always_ready_watched = 0;

loop_source *find_source(int32_t fd) {
  if (fd < 0) return nullptr;
  for (loop_source &source : sources)
    if (source.fd == fd) return &source;
  return nullptr;
}

int32_t the_set() {
  // Not inherited by a client task: the rule of what a child keeps closes it in the child too.
  if (epoll_fd < 0) epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  return epoll_fd;
}

bool counts_as_always_ready(const loop_source &source) { return source.always_ready && source.events != 0; }

// Brings the set in line with what source wants watched.
void set_watched(loop_source &source, uint32_t events) {
  source.events = events;
  if (events == 0 || source.always_ready) {
    // Deleted rather than left with no events: epoll reports a hang-up or an error regardless.
    if (source.in_set) epoll_ctl(the_set(), EPOLL_CTL_DEL, source.fd, nullptr);
    if (source.in_set) ++set_changes;
    source.in_set = false;
    return;
  }
  epoll_event event{};
  event.events = events;
  event.data.u64 = (static_cast<uint64_t>(source.generation) << 32) | static_cast<uint64_t>(&source - sources.data());
  ++set_changes;
  if (epoll_ctl(the_set(), source.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, source.fd, &event) == 0) {
    source.in_set = true;
  } else if (!source.in_set) {
    source.always_ready = errno == EPERM;
  }
}

void update_set(loop_source &source, uint32_t events) {
  if (counts_as_always_ready(source)) --always_ready_watched;
  set_watched(source, events);
  if (counts_as_always_ready(source)) ++always_ready_watched;
}

void run(loop_source &source, uint32_t revents) { source.handler(source.fd, revents, source.context); }

}  // namespace

int32_t loop_add_source(int32_t fd, uint32_t events, loop_handler_t handler, void *context) {
  if (fd < 0 || handler == nullptr || find_source(fd) != nullptr) return -1;
  for (loop_source &source : sources) {
    if (source.fd >= 0) continue;
    source = {fd, 0, handler, context, ++next_generation, false, false};
    update_set(source, events);
    return 0;
  }
  return -1;
}

void loop_watch(int32_t fd, uint32_t events) {
  loop_source *source = find_source(fd);
  if (source != nullptr && source->events != events) update_set(*source, events);
}

void loop_remove_source(int32_t fd) {
  loop_source *source = find_source(fd);
  if (source == nullptr) return;
  update_set(*source, 0);
  *source = {};
}

int32_t loop_wait(int32_t timeout_ms) {
  const bool any_always_ready = always_ready_watched > 0;
  if (any_always_ready) timeout_ms = 0;
  std::array<epoll_event, LOOP_MAX_SOURCES> ready;
  int count = epoll_wait(the_set(), ready.data(), LOOP_MAX_SOURCES, timeout_ms);
  int32_t handled = 0;
  for (int i = 0; i < count; ++i) {
    const uint64_t data = ready[static_cast<size_t>(i)].data.u64;
    const size_t row = static_cast<size_t>(data & 0xffffffffu);
    // A handler run before may have removed this source (and its descriptor closed).
    if (row >= sources.size()) continue;
    loop_source &source = sources[row];
    if (source.fd < 0 || source.generation != static_cast<uint32_t>(data >> 32) || !source.in_set) continue;
    run(source, ready[static_cast<size_t>(i)].events);
    ++handled;
  }
  if (!any_always_ready) return handled;
  for (loop_source &source : sources) {
    if (source.fd < 0 || !source.always_ready || source.events == 0) continue;
    run(source, source.events);
    ++handled;
  }
  return handled;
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

uint64_t loop_set_changes() { return set_changes; }
