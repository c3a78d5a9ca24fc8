// Spectrogram of one channel of the stream: Hann windows of 256 samples overlapping by half, so
// that every sample is near the middle of one window (125 columns a second at 16000 Hz), each
// column 128 bins from 0 Hz up to 8 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr unsigned SPECTRUM_WINDOW = 256;
constexpr unsigned SPECTRUM_HOP = SPECTRUM_WINDOW / 2;
constexpr unsigned SPECTRUM_BINS = SPECTRUM_WINDOW / 2;
// Level of a bin as a byte: 0 stands for SPECTRUM_FLOOR_DBFS or less, 255 for 0 dBFS (a
// full-scale sine in the middle of its bin).
constexpr double SPECTRUM_FLOOR_DBFS = -120.0;

// Starts afresh on the given channel (0 to channels - 1 of the frames handed to spectrum_add).
void spectrum_reset(unsigned channel);
// The channel analysed.
unsigned spectrum_channel(void);
// Adds `frames` interleaved frames of `channels` samples; every finished column is appended to
// columns as SPECTRUM_BINS bytes, lowest frequency first. The number of columns appended.
size_t spectrum_add(const int16_t *samples, size_t frames, unsigned channels, std::string &columns);
// Level in dBFS that a column byte stands for.
double spectrum_byte_dbfs(uint8_t level);
