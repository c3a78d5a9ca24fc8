// The copy "test.pcm" of the service's capture: a bounded queue that the connection manager's
// loop fills with whole periods and a writer thread of its own that empties it into the file,
// so that a slow or stuck disk costs the copy whole periods and never delays the stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The copy's cap: ten minutes of the stream.
constexpr uint64_t LIVE_COPY_CAP_BYTES = 230400000ull;

// For tests, before the writer starts: another cap (rounded down to whole periods of each open)
// and a pause before every write of the copy, as on a disk that does not keep up.
void live_copy_set_for_tests(uint64_t cap_bytes, int32_t write_delay_ms);

// Starts the writer (once per process). 0, or -1 after a line on standard error: no copy then.
int32_t live_copy_start();
// A new open of the device: the file is emptied and the copy goes on in periods of period_bytes.
void live_copy_begin(size_t period_bytes);
// Queues one period; a period that does not fit is dropped whole, reported once per open.
void live_copy_append(const unsigned char *period, size_t size);
// The device has closed: the file is closed once everything queued is written.
void live_copy_end();

// A capture without the loop (the direct stream: one thread, no queue): the same file, rules and
// lines, each period written at once by the calling thread. The file is emptied; a copy that
// cannot be had says why once.
void live_copy_open_here(size_t period_bytes);
// Writes one period to that copy while it has not stopped.
void live_copy_write_here(const unsigned char *period, size_t size);
