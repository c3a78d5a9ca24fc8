// Audio capture: the live capture stream onto a client connection and the triggered recorder.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Recorder state: 1 idle, 0 recording, -1 set-up failed. Writers call init_success.notify_all()
// after every store: the recording watchdog blocks on this word.
extern std::atomic<int32_t> init_success;
// Non-zero asks a running recording to stop after its current period.
extern std::atomic<int32_t> record_finish;

// Streams "plughw:2,0" (12 channels of S16_LE at 16000 Hz, periods of about 64 frames) onto
// socket_fd in whole periods, with a copy in "test.pcm" when file_name is not null. Returns -1
// for a negative socket_fd; otherwise never returns, and ends the process with 1 when the
// device cannot be opened or set up, or is lost.
// In a client task of the service (after capture_hub_enter_client_task, capture_hub.h) it
// opens nothing: it asks the service's capture hub for the stream, which the hub writes onto
// the service's copy of the same connection, and ends the process with 1 when the hub says the
// device could not be opened or is lost, or when the service has gone.
int32_t alsa_mic_data_services(int32_t socket_fd, const char *file_name);

// ---- triggered recorder ----

// A capture request. format: 0 S8, 1 U8, 2 S16_LE, 3 S16_BE; any other value means S16_LE.
struct record_params_t {
  int32_t format;
  int32_t channel;
  int32_t rate;
};

// The state of one recording.
struct record_handle_t {
  snd_pcm_t *pcm;
  snd_pcm_format_t format;
  snd_pcm_uframes_t chunk_size;  // period size in frames; every read asks for this many
  uint32_t channels;             // not filled in by the set-up
  uint32_t rate;                 // not filled in by the set-up
  size_t bits_per_sample;        // bytes per sample, despite the name
  size_t bits_per_frame;         // bytes per frame, despite the name
  size_t chunk_bytes;            // bytes per period
  unsigned char *buffer;         // one period; held from a successful set-up until the stop
};

// The one recording handle and the request get_the_record_sound uses (S16_LE, 16 ch, 16000 Hz).
extern record_handle_t record;
extern record_params_t param;

// Sleeps one second, opens "hw:2,0" and negotiates params with buffer and period by time (a
// buffer of at most 500 ms, a period of a quarter of it). 0 when the device is open, prepared
// and the period buffer allocated; -1 after a refused step (its message printed, device closed)
// or for a null pcm_handle (at once, silently). Ends the process with 1 when the device cannot
// be opened. params must not be null.
int32_t Record_Params_Init(record_handle_t *pcm_handle, record_params_t *params);
// Stops a recording: releases the period buffer if the handle holds one, closes the device if a
// recording was running, sets init_success to 1 and prints "停止录音........".
void finish_to_record_sound();
// Records "hw:2,0" with param, period by period, onto socket_fd and appended to "./base.pcm",
// until record_finish is non-zero after a period or a read does not deliver a full period; 0
// then. file is accepted and not used: recordings always go to "./base.pcm". Ends the process
// with 1 when "./base.pcm" or the device cannot be opened.
int32_t get_the_record_sound(int32_t socket_fd, const char *file);
