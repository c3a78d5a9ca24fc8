// Command protocol: the command frame parser, its protocol state, the reader that finds frames
// in a connection's reads, reply frames and the control pipe writer.
#pragma once

#include <cstdint>

// Command values of a command frame (offset 3) and of a reply frame (offset 0).
enum CMD_MSG_CONTENT_T : int32_t {
  CMD_CONFIG_MSG = 1,
  CMD_PARAM_MSG = 2,
  CMD_REQUEST_MSG = 3,
  CMD_MAX_MSG = 4,
};

// AI model values; a configuration frame can select 1 to 9 except AI_MODEL_BAR.
enum CMD_AI_CONTENT_T : uint8_t {
  AI_NONE_MANAGE = 0,
  AI_MODEL_FACE = 1,
  AI_MODEL_TRAFFIC = 2,
  AI_MODEL_QR = 3,
  AI_MODEL_BAR = 4,
  AI_MODEL_RECOGNITION = 5,
  AI_MODEL_CLASSIFY = 6,
  AI_MODEL_GESTURE = 7,
  AI_MODEL_CAR = 8,
  AI_MODEL_TOY = 9,
  AI_MODEL_MAX = 10,
};

// Sub-commands of request frames and the two of parameter frames that store a download path.
constexpr uint8_t REQUEST_SUB_DATA = 0;
constexpr uint8_t REQUEST_SUB_VERSION = 1;
constexpr uint8_t PARAM_SUB_DOWNLOAD_PATH = 5;
constexpr uint8_t PARAM_SUB_DOWNLOAD_PATH_ALT = 6;

// Size of the download path buffer: at most 127 path bytes and the terminating zero.
constexpr uint32_t DOWNLOAD_PATH_SIZE = 128;

// Head, length byte, command, sub-command, data length, first data byte, and the two tail bytes.
constexpr uint32_t CMD_FRAME_MIN_LEN = 11;
// Most data bytes a built frame carries: its length byte (the bytes between it and the tail)
// then still fits in one byte.
constexpr uint32_t CMD_FRAME_MAX_DATA = 252;
// Head, length byte, command, sub-command, data length and tail around the most data.
constexpr uint32_t CMD_FRAME_MAX_LEN = 8 + CMD_FRAME_MAX_DATA;

// Builds a command frame into buf (buf_size bytes): head, length byte, command, sub-command,
// data length, data, zero filler up to the 11-byte minimum, tail. The length byte counts the
// bytes between itself and the tail. The frame's length; -1 null buf (or null data with
// data_len > 0), -2 more than CMD_FRAME_MAX_DATA data bytes, -3 buf_size too small.
int32_t pack_cmd_msg(uint8_t *buf, uint32_t buf_size, uint8_t cmd, uint8_t sub_cmd, const uint8_t *data,
                     uint32_t data_len);

// Checks one received block as one command frame and records its effect in the protocol state.
// 1 acted on, 0 no effect, -1 null buf, -2 shorter than 11 bytes, -3 head or tail wrong.
int32_t unpack_cmd_msg(const uint8_t *buf, uint32_t len);
// The same, its lines going to the service's log only when `logged` (a client task's cap for
// the second decides); effect and result never depend on it.
int32_t unpack_cmd_msg_logged(const uint8_t *buf, uint32_t len, bool logged);
// unpack_cmd_msg_logged without a line of log.
int32_t unpack_cmd_msg_unlogged(const uint8_t *buf, uint32_t len);
// Second stage of unpack_cmd_msg: buf points at the command byte (offset 3) of a frame of
// frame_len bytes whose offsets 0 to 6 exist; len is the frame's length byte, not read.
int32_t unpack_sub_cmd_handle(const uint8_t *buf, uint32_t len, uint32_t frame_len);

// Reassembly of command frames from a connection's bytes, read after read; a pure function of
// the bytes pushed and the reader's state (no I/O), so a read that splits a frame or holds
// several gives the parser the same frames as one read per frame.
//
// How a frame's end is found, at a head 7E 7E:
// 1. The length byte (offset 2) counts the bytes between itself and the tail, as pack_cmd_msg
//    writes it: when it agrees with the data length byte (offset 5) as pack_cmd_msg writes them
//    (length byte + 5 = the larger of data length + 8 and 11) and those bytes end in the tail
//    EE EE, they are the frame (waiting for them first), whatever its data holds.
// 2. Otherwise (a client that leaves the length byte at any value, or a broken frame) the frame
//    ends at the first EE EE that makes it 11 bytes or longer, before the next 7E 7E and within
//    CMD_FRAME_MAX_LEN bytes.
// 3. Neither: the head starts no frame.
// Bytes that start no frame, up to the next possible head (at most CMD_FRAME_MAX_LEN of them
// after a head), form a rejected block, which the parser refuses (too short, or head and tail
// wrong). A 7E that ends the bytes so far waits: it may be the first byte of a head.

// Most bytes one push takes: one read of a client task.
constexpr uint32_t CMD_FRAME_READ_MAX = 1024;

// A zero-filled reader is empty.
struct CMD_FRAME_READER_T {
  // Bytes not yet handed out start at `start`; what waits between two pushes (an incomplete
  // frame) is never more than CMD_FRAME_MAX_LEN - 1 bytes.
  uint8_t bytes[CMD_FRAME_MAX_LEN - 1 + CMD_FRAME_READ_MAX];
  uint32_t start;
  uint32_t len;
};

// What cmd_frame_reader_next hands out.
enum CMD_FRAME_BLOCK_T : int32_t {
  CMD_BLOCK_NONE = 0,      // nothing until more bytes arrive
  CMD_BLOCK_FRAME = 1,     // one complete frame, for unpack_cmd_msg
  CMD_BLOCK_REJECTED = 2,  // bytes that cannot start a frame; unpack_cmd_msg gives -2 or -3
};

// Empties the reader; 1, or -1 for null.
int32_t cmd_frame_reader_init(CMD_FRAME_READER_T *reader);
// Adds one read's bytes after those still waiting; 1, -1 null reader (or null bytes with len > 0),
// -2 more than CMD_FRAME_READ_MAX bytes or more than the reader has room for (nothing added).
int32_t cmd_frame_reader_push(CMD_FRAME_READER_T *reader, const uint8_t *bytes, uint32_t len);
// The next block in order: its kind, with *block and *block_len set for a frame or a rejected
// block (valid until the next push). CMD_BLOCK_NONE when what is left must wait for more bytes
// (or for a null argument).
int32_t cmd_frame_reader_next(CMD_FRAME_READER_T *reader, const uint8_t **block, uint32_t *block_len);

// The selected AI model; AI_MODEL_MAX until a configuration frame selects one.
int32_t get_ai_model(void);
// 1 once a configuration frame has selected a model (until the setter clears it).
int32_t get_ai_model_config_effective_states(void);
// Stores the model flag; returns 1.
int32_t set_ai_config_effective_states(uint8_t states);
// 1 once a parameter frame has stored a download path (until the setter clears it).
int32_t get_download_data_path_effective_states(void);
// Stores the download path flag; returns 1.
int32_t set_download_data_path_effective_states(uint8_t states);
// Copies the path and its terminating zero into buf (DOWNLOAD_PATH_SIZE bytes); its length, or
// -1 for a null buf.
int32_t get_download_data_path(char *buf);
// 1 once a data request has arrived (until the setter clears it).
int32_t get_ai_data_request_states(void);
// Stores the data request flag; returns 1.
int32_t set_ai_data_request_states(uint8_t states);
// 1 once a version request has arrived (until the setter clears it).
int32_t get_version_data_request_states(void);
// Stores the version request flag; returns 1.
int32_t set_version_data_request_states(uint8_t request_states);

// Builds a reply frame into buf, which must hold it: 14 bytes for CMD_CONFIG_MSG and
// CMD_PARAM_MSG, len + 13 with the payload for CMD_REQUEST_MSG. The frame's length, -1 for a
// null buf (or a null result with CMD_REQUEST_MSG), 0 for a command without a reply form.
int32_t pack_msg_send_manage(uint8_t *buf, CMD_MSG_CONTENT_T cmd_msg_content, uint8_t error_msg,
                             const uint8_t *result, uint16_t len);
// Writes the block to fifo_fd in one write and logs it in hex; returns write's count. A -1
// descriptor or a failed write ends the process with status 1.
int32_t write_transmit_data_to_pipe(int32_t fifo_fd, const uint8_t *write_buf, uint32_t buf_len);
