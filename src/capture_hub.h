// The capture hub: one open of "plughw:2,0" serves every client task of the service. The
// connection manager's loop runs it: it opens the device for the first stream asked for,
// closes it once no client task is left, reads every period the device delivers and writes it
// onto every streaming connection with one non-blocking send each, never waiting for a client,
// and queues it for the copy "test.pcm".
//
// Each client task says on its channel (a SOCK_SEQPACKET pair, one byte a message) when its
// stream is to start; the hub answers whether the device is open, could not be opened, or is
// lost.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "stream_format.h"

// Channel messages: the client task asks for its stream; the hub answers that the stream runs,
// that the device could not be opened or set up, that it is lost, or that the client took less
// than half of the stream over the last STREAM_RATE_WINDOW_SECONDS (the task then ends, and so
// the client's slot is freed).
constexpr char HUB_ASK = 'R';
constexpr char HUB_STREAMING = 'S';
constexpr char HUB_OPEN_FAILED = 'F';
constexpr char HUB_LOST = 'L';
constexpr char HUB_NOT_TAKEN = 'T';

// The rate rule: a client whose connection took less than half of the bytes offered to it over
// the last ten whole seconds of its stream is ended (ten peers that read a little now and then
// would otherwise hold every slot for good); one that keeps up on average never is.
constexpr int32_t STREAM_RATE_WINDOW_SECONDS = 10;
struct STREAM_RATE_RULE_T {
  int64_t start_ms;
  int64_t seconds_closed;  // whole seconds of the stream put into the window so far
  uint64_t offered[STREAM_RATE_WINDOW_SECONDS];
  uint64_t taken[STREAM_RATE_WINDOW_SECONDS];
  uint64_t offered_now;  // the second running
  uint64_t taken_now;
};
// A stream that starts at now_ms.
void stream_rate_start(STREAM_RATE_RULE_T *rule, int64_t now_ms);
// One period of `offered` bytes at now_ms, of which the connection took `taken` (bytes of an
// earlier period's rest included). True when a second closed by now_ms ends a window of ten
// in which less than half of the bytes offered were taken.
bool stream_rate_note(STREAM_RATE_RULE_T *rule, int64_t now_ms, uint64_t offered, uint64_t taken);

// A client connection's send buffer: about a second of the stream waits in the kernel for a
// slow reader, which then loses whole periods instead of hearing ever older audio.
constexpr int HUB_SEND_BUFFER_BYTES = static_cast<int>(STREAM_BYTES_PER_SECOND);
// A streaming client that dropped periods gets a line about it at most this often.
constexpr int64_t HUB_NOT_TAKEN_LINE_MS = 1000;

// At most this many poll descriptors of the device are watched.
constexpr int HUB_MAX_PCM_FDS = 8;

// The hub registers the device's descriptors and each slot's channel with the loop
// (event_loop.h) itself; the loop runs capture_hub_settle after every wait.

// Starts what the hub needs beside the loop (the copy's writer); once per process. 0, or -1
// after a line on standard error (the stream then runs without a copy).
int32_t capture_hub_start();

// A slot's new connection and its channel to the client task (watched until the task asks for
// its stream), the connection's send buffer capped to HUB_SEND_BUFFER_BYTES: 0; -1 when the slot
// is out of range or has a connection already.
int32_t capture_hub_attach(int32_t slot, int32_t conn_fd, int32_t channel_fd);
// The process id of the client task in slot, for its lines.
void capture_hub_link_task(int32_t slot, pid_t pid);
// Closes the slot's connection and channel (the client sees its connection close).
void capture_hub_release(int32_t slot);
// Whether the slot has a connection.
bool capture_hub_has_connection(int32_t slot);

// How long the loop may wait at most before the hub has something to do: -1 while the device
// is closed, else until the no-period deadline (or the retry of a failed read).
int capture_hub_timeout_ms();
// After each wait: reads every period the device has ready and delivers it, then the no-period
// deadline, the device's close once nobody is left, its open for streams asked for, and the
// verdicts to the waiting ones.
void capture_hub_settle();

// Whether the device is open now (for the service's status line).
bool capture_hub_device_open();

// In a client task just forked from the service: makes alsa_mic_data_services in this process
// stream through the hub over channel_fd.
void capture_hub_enter_client_task(int32_t channel_fd);
// In a client task of the service: asks the hub for the stream, prints the stream's marker when
// it is answered, and ends the process with 1 once the stream is over (device failed or lost,
// or the service gone). Returns at once in a process without a channel.
void capture_hub_serve_client_task();
