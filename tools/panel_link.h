// The browser panel's connection to the service: connecting (again after a loss, with a pause
// that doubles while no audio comes), receiving the stream into the feed and the take, and the
// queue of command frames sent one by one, COMMAND_GAP_MS apart.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client_commands.h"
#include "panel_events.h"
#include "stream_format.h"

// The loop is woken for the stream once this many periods have come, not for each one: the page
// is updated every FEED_INTERVAL_MS, and every wake-up costs as much as the work it brings.
constexpr int PANEL_READ_PERIODS = 2;
constexpr double PANEL_READ_MS = 1000.0 * PANEL_READ_PERIODS * STREAM_PERIOD_FRAMES / STREAM_RATE;

// The link's first attempt; `commands` go out first on every connection.
void panel_link_start(const std::string &host, const std::string &port, const std::vector<client_command_t> &commands);
// What the loop polls for the link (fd -1 when there is no socket).
pollfd panel_link_pollfd();
// The monotonic time (ms) by which the loop must call panel_link_due, or -1 for none.
double panel_link_deadline();
// The socket polled ready with these events: the connection completes, or the stream is read.
// The arrival time (CLOCK_REALTIME ms) of audio read, or 0.
double panel_link_ready(short revents);
// Reads what the stream left short of PANEL_READ_PERIODS (a pause, a slow service): the arrival
// time of audio read, or 0.
double panel_link_drain();
// Deadlines: a connection attempt timed out, the pause before the next one ran out, the next
// frame's turn came.
void panel_link_due();
// Whether the link is connected, and since when (monotonic ms) with how many bytes received.
bool panel_link_connected();
double panel_link_connected_ms();
uint64_t panel_link_bytes();
// Queues a frame from the page (the request is answered once it went out or cannot).
void panel_link_queue(request_t &request);
// Ends the pause before the next attempt now (the page's "Reconnect now").
reply_t panel_link_reconnect_now();
// The status object of the panel (the link, the takes, the frames sent), and its publication.
std::string panel_status_json();
void panel_publish_link_status();
// The panel stops: frames waiting are refused; then the socket is closed.
void panel_link_stop();
void panel_link_close();
