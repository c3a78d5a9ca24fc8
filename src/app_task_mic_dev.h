// The service's application module: process entry and start-up, signal handling, the
// recording watchdog, string utilities, the client task and the serial wake-up listener.
#pragma once

#include <cstdint>
#include <ctime>

// Time-stamped file name "YYYY-MM-DD HH:MM:SS.pcm" of the current local time, in a new heap
// block that is also kept in temp; exits with 1 when the block cannot be allocated.
const char *time_name();
// The same for a given calendar time (the clock stays out of tests).
const char *time_name_at(time_t when);
// New heap block holding b followed by s2; the caller owns it. Exits with 1 without memory.
char *join(const char *b, const char *s2);
// Recording watchdog thread body: ten seconds after it sees a recording running while a
// wake-up is pending, it asks the recorder to stop and clears the wake-up. Never returns.
void *time_count(void *args);
// The watchdog's stop: record_finish = 1, then if_awake = 0, both under wakeup_flag_lock so a
// serial listener pass cannot slip its clearing of record_finish in between.
void stop_pending_recording();

// ---- serial wake-up listener (com_wakeup) ----
// ---- end of serial wake-up listener ----
