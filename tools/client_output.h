// Output of the client: the received frames as a WAV file of 16-bit samples, or as raw bytes;
// "-" is standard output.
// A WAV file carries the plain PCM tag (WAVE_FORMAT_PCM, as arecord and ffmpeg write it), or
// with OUTPUT_WAVEX the WAVE_FORMAT_EXTENSIBLE one. Into a regular file its lengths are kept up
// to date, and past 4 GiB it becomes RF64 in place (a JUNK chunk holds the room for the ds64
// chunk). Into a pipe the header goes out once, first: with the lengths of the frames expected,
// or at their maximum when that is not known.
// Frames are gathered and written in blocks of about 64 KiB or 100 ms, whichever comes first;
// output_sync and output_close write what waits. A file may keep a subset of the stream's
// channels, and a recording may go on into numbered files of a fixed number of frames each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum OUTPUT_KIND_T : int32_t {
  OUTPUT_NONE = 0,
  OUTPUT_WAV = 1,
  OUTPUT_RAW = 2,
  OUTPUT_WAVEX = 3,
};

// output_write's result when the output is a pipe whose reader has gone.
constexpr int32_t OUTPUT_READER_GONE = -2;

// Which of the stream's channels the file keeps, and how the recording is cut into files.
struct output_layout_t {
  std::vector<uint32_t> channels;  // the stream's channel indexes, in the file's order; empty: all
  uint64_t frames_per_file = 0;    // 0: one file; otherwise numbered files (output_file_name)
};

// Opens (creates or empties) the output; `channels` is the stream's channel count and
// expected_frames, when not 0, is how many frames the recording asks for. 0, or -1 with the
// reason in output_error(). Numbered files need a file name, not "-".
int32_t output_open(OUTPUT_KIND_T kind, const char *path, uint32_t channels, uint32_t rate,
                    uint64_t expected_frames = 0, const output_layout_t &layout = {});
// Appends whole frames of the stream's interleaved S16_LE samples; 0, or -1 (OUTPUT_READER_GONE)
// with the reason. A failure stays: every later call returns it too. A regular file is then
// cut back to the last whole frame that reached it, with a header that says so.
int32_t output_write(const int16_t *samples, size_t frames);
// Writes the frames that wait and brings the WAV header up to date, so that the file is whole
// even if the client dies before output_close; 0 or -1.
int32_t output_sync(void);
// Finishes the header and closes; 0, or -1 with the reason. Safe to call when nothing is open.
int32_t output_close(void);
// Closes, and removes the file when this output_open created it (a run that recorded nothing
// leaves nothing behind). Safe to call when nothing is open.
void output_discard(void);
// Why the last call failed: the system's text ("No space left on device").
const std::string &output_error(void);

// The name of numbered file `number` (from 1): "out.wav" gives "out-01.wav", "take" "take-01".
std::string output_file_name(const std::string &path, uint32_t number);
// How many files the output has opened since output_open (1 without numbered files).
uint32_t output_file_count(void);
// The frames that the output's files hold, all numbered files together: after a failed write
// (a full disk) each file is cut back to its last whole frame and its header says so.
uint64_t output_frames_written(void);
// Whether output_open could create (or empty) path, checked without touching it: 0, or -1
// with the reason in output_error() (a missing directory, a directory, no permission).
int32_t output_can_create(const std::string &path);

// The WAV header for `data_bytes` bytes of samples, as the writer puts it in front of them. A
// rewritable one (a regular file) keeps room for a ds64 chunk and turns into RF64 once its RIFF
// size passes 32 bits; a streaming one announces data_bytes, or the maximum for 0.
std::vector<uint8_t> output_wav_header(OUTPUT_KIND_T kind, uint32_t channels, uint32_t rate, uint64_t data_bytes,
                                       bool rewritable);
