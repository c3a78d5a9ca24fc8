// The live stream as a client receives it, and the service's fixed ports and slot count: one
// definition for the service, the PC-side tools and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

// Raw PCM, no header or framing: interleaved frames of 12 signed 16-bit little-endian samples
// at 16000 frames a second, sent in whole periods.
constexpr uint32_t STREAM_CHANNELS = 12;
constexpr uint32_t STREAM_RATE = 16000;
constexpr size_t STREAM_SAMPLE_BYTES = 2;
constexpr size_t STREAM_FRAME_BYTES = STREAM_CHANNELS * STREAM_SAMPLE_BYTES;
constexpr size_t STREAM_BYTES_PER_SECOND = STREAM_FRAME_BYTES * STREAM_RATE;
// Period size asked of the device; the device may grant another, and the stream is sent in
// whole periods of what it granted.
constexpr uint32_t STREAM_PERIOD_FRAMES = 64;

// The capture device of the live stream.
constexpr const char *LIVE_DEVICE = "plughw:2,0";
// The copy of the live stream, in the service's working directory.
constexpr const char *LIVE_COPY_FILE = "test.pcm";

// TCP port on which clients connect.
constexpr uint16_t LISTENER_PORT = 30000;
// At most this many client tasks run at once; slot N's services port is SERVICES_PORT_BASE + N.
constexpr int32_t CLIENT_TASK_SLOTS = 10;
constexpr uint16_t SERVICES_PORT_BASE = 11000;
