// Wake-up link: the serial wake-up frame parser and the serial port helpers.
#pragma once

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
