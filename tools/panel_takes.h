// The browser panel's takes: WAV files of the stream in the takes directory, one at a time,
// started and stopped from the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "panel_events.h"

// The directory that takes go to (an absolute path); its WAV files are listed as takes of
// earlier runs.
void panel_takes_set_dir(const std::string &dir);
const std::string &panel_takes_dir();
// The takes together (their files) stop growing at this size: a take that reaches it ends, and
// none starts while they hold it.
void panel_takes_set_limit(uint64_t bytes);
// Starts a take under a name of its own (take-YYYYmmdd-HHMMSS[-N].wav, never over a file that is
// there), at most one a second; `connected` says whether audio can come.
reply_t panel_take_start(bool connected);
// Ends the running take (if any) with the state shown for it ("done", "ended: ...").
void panel_take_stop(const std::string &state);
// Whether a take runs, and its name.
bool panel_take_running();
const std::string &panel_take_name();
// Adds whole frames to the running take: 0, or -1 when a write failed or the limit was reached
// and ended it.
int32_t panel_take_write(const int16_t *samples, size_t frames);
// Brings the running take's header up to date.
void panel_take_sync();
// The takes as a JSON array.
std::string panel_takes_json();
// From any thread: the file of a listed take, opened for reading, or -1 for a name that is not
// listed (nothing else is ever opened: no path from a request reaches the file system).
int panel_take_open(const std::string &name);
