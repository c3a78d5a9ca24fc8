// What the browser panel shows of the stream, as the JSON text of one feed update: each
// channel's peak and RMS over the last second (the level meter's own figures), its clipping and
// silent marks, the spectrogram columns of one channel and the twelve waveforms, decimated,
// since the last update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream_format.h"

// Updates go out at most this often while audio arrives, and this often at least while it stalls.
constexpr int FEED_INTERVAL_MS = 40;
constexpr int FEED_STALL_MS = 250;
// The meters span the updates of the last second.
constexpr unsigned FEED_WINDOW_UPDATES = 1000 / FEED_INTERVAL_MS;
// Frames per waveform point (a minimum and a maximum of each channel's upper byte).
constexpr unsigned FEED_WAVE_FRAMES = 40;
// The stream's byte rate.
constexpr double FEED_FULL_RATE = static_cast<double>(STREAM_BYTES_PER_SECOND);

// Forgets the window, the waveform and the spectrogram in progress (a new connection): the
// next update starts at now_ms (a CLOCK_REALTIME time in milliseconds).
void feed_reset(double now_ms);
// Adds whole frames that arrived at arrival_ms; they also go to the level meter (meter_add). Of
// frames that come faster than the stream's rate, only those within a quarter second's credit
// at that rate reach the spectrogram, the waveform and the listened samples.
void feed_add(const int16_t *samples, size_t frames, double arrival_ms);
// Milliseconds until the next update is due (0: now), given the time of the last one.
double feed_due_in(double now_ms);
// Closes the update at now_ms and returns its JSON object (valid until the next call);
// elapsed_s and bytes describe the connection so far.
const std::string &feed_update_json(double now_ms, double elapsed_s, uint64_t bytes);
// Chooses the channel of the spectrogram (0 to 11).
void feed_set_spectrum_channel(unsigned channel);
// Channels to listen to: none, one, or two (a stereo pair). While some are chosen each update
// carries "listen" and "samples" (their full-rate samples since the last update, interleaved,
// 16-bit little-endian, base64). 0, or -1 for more than two or a channel out of range.
int32_t feed_set_listen(const std::vector<unsigned> &channels);
const std::vector<unsigned> &feed_listen_channels();
