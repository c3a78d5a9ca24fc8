// The exchange between the panel's HTTP thread and its loop: requests in, status and feed out.
#include "panel_events.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace {

// Feed updates kept for the pages; a page that falls further behind skips to the newest.
constexpr size_t UPDATES_KEPT = 32;

// All under shared_lock.
std::mutex shared_lock;
std::deque<request_t> requests;
// The last UPDATES_KEPT updates as a ring: update number n is in updates[n % UPDATES_KEPT]. Each
// slot keeps its capacity, so that publishing copies and allocates nothing in steady state.
std::array<std::string, UPDATES_KEPT> updates;
uint64_t updates_seq = 0;
std::string status_text = "{}";
// Starts equal to a new cursor's status_seen, so no status event goes out before the first
// publish.
uint64_t status_seq = 0;
bool stopping = false;
int feeds_open = 0;

int wake_fd = -1;

}  // namespace

int panel_events_open() {
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wake_fd;
}

std::future<reply_t> panel_submit(request_t request) {
  std::future<reply_t> answer = request.reply.get_future();
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    if (stopping) {
      request.reply.set_value({503, "the panel is stopping"});
      return answer;
    }
    requests.push_back(std::move(request));
  }
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd, &one, sizeof one);
  (void)ignored;
  return answer;
}

std::deque<request_t> panel_take_requests() {
  uint64_t count;
  // Drained before the queue is taken: a request arriving in between costs one empty wake-up,
  // while the other order could lose its wake-up.
  ssize_t ignored = read(wake_fd, &count, sizeof count);
  (void)ignored;
  std::deque<request_t> taken;
  std::lock_guard<std::mutex> hold(shared_lock);
  taken.swap(requests);
  return taken;
}

void panel_publish_status(std::string json) {
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    status_text = std::move(json);
    ++status_seq;
  }
}

void panel_publish_update(const std::string &json) {
  std::lock_guard<std::mutex> hold(shared_lock);
  ++updates_seq;
  updates[updates_seq % UPDATES_KEPT].assign(json);
}

std::string panel_status_text() {
  std::lock_guard<std::mutex> hold(shared_lock);
  return status_text;
}

bool panel_feed_open(feed_cursor_t &cursor) {
  std::lock_guard<std::mutex> hold(shared_lock);
  if (feeds_open >= FEEDS_MAX) return false;
  ++feeds_open;
  // A new page gets no old updates; status_seen stays as it is, so the current status comes first.
  cursor.update_seen = updates_seq;
  return true;
}

// Call once for each panel_feed_open that returned true, or the count drifts from the open pages.
void panel_feed_close() {
  std::lock_guard<std::mutex> hold(shared_lock);
  --feeds_open;
}

int panel_feeds_open() {
  std::lock_guard<std::mutex> hold(shared_lock);
  return feeds_open;
}

bool panel_feed_has_news(const feed_cursor_t &cursor) {
  std::lock_guard<std::mutex> hold(shared_lock);
  return stopping || cursor.first || status_seq != cursor.status_seen || updates_seq != cursor.update_seen;
}

void panel_next_events(feed_cursor_t &cursor, bool &ended, std::string &text) {
  text.clear();
  std::lock_guard<std::mutex> hold(shared_lock);
  ended = stopping;
  if (stopping) return;
  if (cursor.first) {
    text = "retry: 1000\n\n";  // a page whose feed broke tries again after a second
    cursor.first = false;
  }
  if (status_seq != cursor.status_seen) {
    text += "event: status\ndata: ";
    text += status_text;
    text += "\n\n";
    cursor.status_seen = status_seq;
  }
  // A page that fell further behind than the ring skips to the oldest kept.
  uint64_t from = std::max(cursor.update_seen, updates_seq > UPDATES_KEPT ? updates_seq - UPDATES_KEPT : 0);
  for (uint64_t n = from + 1; n <= updates_seq; ++n) {
    text += "event: update\ndata: ";
    text += updates[n % UPDATES_KEPT];
    text += "\n\n";
  }
  cursor.update_seen = updates_seq;
}

void panel_events_stop() {
  {
    std::lock_guard<std::mutex> hold(shared_lock);
    stopping = true;
    for (request_t &request : requests) request.reply.set_value({503, "the panel is stopping"});
    requests.clear();
  }
}
