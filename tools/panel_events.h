// What passes between the browser panel's HTTP thread and its loop: requests in (each answered
// by the loop), and out the status and feed updates fanned out to every open page. Nothing here
// blocks the HTTP thread: it parks a connection until its answer or its next events are there.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <vector>

// Pages whose feed may be open at once.
constexpr int FEEDS_MAX = 8;

struct reply_t {
  int status = 200;
  std::string body;  // JSON for a success, a one-line reason otherwise
};

enum REQUEST_KIND_T : int32_t {
  REQUEST_FRAME = 0,
  REQUEST_TAKE_START = 1,
  REQUEST_TAKE_STOP = 2,
  REQUEST_SPECTRUM = 3,
  REQUEST_RECONNECT = 4,
  REQUEST_LISTEN = 5,
};

struct request_t {
  REQUEST_KIND_T kind = REQUEST_FRAME;
  std::vector<uint8_t> frame;
  std::string what;  // the frame in words, for the page and the log
  unsigned channel = 0;
  std::vector<unsigned> channels;  // to listen to
  // "model" or "path": a choice of the page, sent again on every new connection.
  std::string choice;
  std::string value;  // of the choice: the model's name or the path
  std::promise<reply_t> reply;
};

// Where one page's feed stands.
struct feed_cursor_t {
  uint64_t status_seen = 0;
  uint64_t update_seen = 0;
  bool first = true;
};

// Sets up the exchange; the descriptor that becomes readable when requests wait (-1 on failure).
int panel_events_open();
// From the HTTP thread: hands the request to the loop; its reply comes through the future.
std::future<reply_t> panel_submit(request_t request);
// From the loop: the requests that wait, oldest first (the wake-up descriptor is drained).
std::deque<request_t> panel_take_requests();
// From the loop: the status object that every page and GET /api/status sees from now on.
void panel_publish_status(std::string json);
// From the loop: one feed update for every open page.
void panel_publish_update(const std::string &json);
// The status last published.
std::string panel_status_text();
// A page's feed opens: false when FEEDS_MAX are open already.
bool panel_feed_open(feed_cursor_t &cursor);
void panel_feed_close();
// How many pages have their feed open.
int panel_feeds_open();
// The next events for one page into text (emptied first; left empty when there are none yet);
// ended is set when the panel stops (the feed then ends).
void panel_next_events(feed_cursor_t &cursor, bool &ended, std::string &text);
// Whether the page has events waiting (or the panel stops).
bool panel_feed_has_news(const feed_cursor_t &cursor);
// The panel stops: requests waiting get 503, feeds end, new requests are refused.
void panel_events_stop();
