// Output of the client: the received frames as a 12-channel WAV file (WAVE_FORMAT_EXTENSIBLE,
// RF64 once it passes 4 GiB) through libsndfile, or as raw bytes; "-" is standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum OUTPUT_KIND_T : int32_t {
  OUTPUT_NONE = 0,
  OUTPUT_WAV = 1,
  OUTPUT_RAW = 2,
};

// Opens (creates or empties) the output; 0, or -1 with the reason in output_error().
int32_t output_open(OUTPUT_KIND_T kind, const char *path, uint32_t channels, uint32_t rate);
// output_write's result when the output is a pipe whose reader has gone.
constexpr int32_t OUTPUT_READER_GONE = -2;

// Appends whole frames of interleaved S16_LE samples; 0, or -1 (OUTPUT_READER_GONE) with the
// reason.
int32_t output_write(const int16_t *samples, size_t frames);
// Brings the WAV header up to date with what was written, so that the file is whole even if
// the client dies before output_close; 0 or -1.
int32_t output_sync(void);
// Finishes the header and closes; 0, or -1 with the reason. Safe to call when nothing is open.
int32_t output_close(void);
// Closes, and removes the file when this output_open created it (a run that recorded nothing
// leaves nothing behind). Safe to call when nothing is open.
void output_discard(void);
// Why the last call failed.
const std::string &output_error(void);
