// Output of the client: the received frames as a WAV file of 16-bit samples, or as raw bytes;
// "-" is standard output.
// A WAV file carries the plain PCM tag (WAVE_FORMAT_PCM, as arecord and ffmpeg write it), or
// with OUTPUT_WAVEX the WAVE_FORMAT_EXTENSIBLE one. Into a regular file its lengths are kept up
// to date, and past 4 GiB it becomes RF64 in place (a JUNK chunk holds the room for the ds64
// chunk). Into a pipe the header goes out once, first: with the lengths of the frames expected,
// or at their maximum when that is not known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum OUTPUT_KIND_T : int32_t {
  OUTPUT_NONE = 0,
  OUTPUT_WAV = 1,
  OUTPUT_RAW = 2,
  OUTPUT_WAVEX = 3,
};

// output_write's result when the output is a pipe whose reader has gone.
constexpr int32_t OUTPUT_READER_GONE = -2;

// Opens (creates or empties) the output; expected_frames, when not 0, is how many frames the
// recording asks for. 0, or -1 with the reason in output_error().
int32_t output_open(OUTPUT_KIND_T kind, const char *path, uint32_t channels, uint32_t rate,
                    uint64_t expected_frames = 0);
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
// Why the last call failed: the system's text ("No space left on device").
const std::string &output_error(void);
