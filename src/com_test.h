// Wake-up link: the serial wake-up frame parser and the serial port helpers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// Set to 1 by every checksum-correct wake-up frame, cleared only by the recording watchdog.
// Writers call if_awake.notify_all() after every store: the watchdog blocks on this word.
extern std::atomic<int32_t> if_awake;
// Angle of the last usable wake-up record.
extern std::atomic<int32_t> angle_int;

// Guards the pair (if_awake, record_finish) where one thread tests one and stores the other:
// the serial listener's test-and-clear and the watchdog's stop. Without it a listener pass that
// saw if_awake set could overwrite the watchdog's record_finish = 1 and lose the stop.
extern std::mutex wakeup_flag_lock;

// Wake-up frame: A5 01, type, payload length (LE), message id (LE), payload, checksum.
constexpr int32_t RECEIVE_DATA_SIZE = 1024;
constexpr int32_t WAKEUP_FRAME_OVERHEAD = 8;
constexpr int32_t WAKEUP_HEADER_SIZE = 7;
constexpr int32_t WAKEUP_MAX_PAYLOAD = RECEIVE_DATA_SIZE - WAKEUP_FRAME_OVERHEAD;
constexpr uint8_t WAKEUP_SYNC_1 = 0xA5;
constexpr uint8_t WAKEUP_SYNC_2 = 0x01;
constexpr uint8_t WAKEUP_TYPE_RECORD = 4;

// The frame being assembled, byte i of the frame at index i; all zero between frames.
extern std::array<uint8_t, RECEIVE_DATA_SIZE> Receive_Data;

// Feeds one received byte to the wake-up frame parser (one thread at a time). Always 0.
int32_t deal_with(uint8_t buffer);
// Two's complement of the 8-bit sum of the first count_num bytes of Receive_Data; 0 for <= 0.
uint8_t check_sum(int32_t count_num);
// data_high * 256 + data_low as a signed 16-bit value.
int16_t data_trans(uint8_t data_high, uint8_t data_low);

// Opens a serial device read-write, not as controlling terminal, and makes it blocking;
// the descriptor, or -1 after a "Can't Open Serial Port" report.
int32_t open_port(const char *uartname);
// Puts a terminal into raw mode with the given speed, data bits, parity letter ('O', 'E', 'N')
// and stop bits, reads returning at once; 0, or -1 when the attributes cannot be read or set.
int32_t set_opt(int32_t fd, int32_t nSpeed, int32_t nBits, uint8_t nEvent, int32_t nStop);
