// Audio capture: the live capture stream onto a client connection and the triggered recorder.
#pragma once

#include <atomic>
#include <cstdint>

// Recorder state: 1 idle, 0 recording, -1 set-up failed. Writers call init_success.notify_all()
// after every store: the recording watchdog blocks on this word.
extern std::atomic<int32_t> init_success;
// Non-zero asks a running recording to stop after its current period.
extern std::atomic<int32_t> record_finish;
