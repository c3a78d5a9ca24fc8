// Audio capture: the live capture stream onto a client connection and the triggered recorder.
#pragma once

#include <atomic>
#include <cstdint>

// Recorder state: 1 idle, 0 recording, -1 set-up failed. Writers call init_success.notify_all()
// after every store: the recording watchdog blocks on this word.
extern std::atomic<int32_t> init_success;
// Non-zero asks a running recording to stop after its current period.
extern std::atomic<int32_t> record_finish;

// Streams "plughw:2,0" (12 channels of S16_LE at 16000 Hz, periods of about 64 frames) onto
// socket_fd in whole periods, with a copy in "test.pcm" when file_name is not null. Returns -1
// for a negative socket_fd; otherwise never returns, and ends the process with 1 when the
// device cannot be opened or set up.
int32_t alsa_mic_data_services(int32_t socket_fd, const char *file_name);
