// The service's application module: process entry and start-up, signal handling, the
// recording watchdog, string utilities, the client task and the serial wake-up listener.
#pragma once

#include <cstdint>
#include <ctime>

// The block that time_name returned last.
extern char *temp;

// Start-up steps, in the order main runs them.

// SIGINT ends the process with status 0 after "Catch a exit signal" (printed by the thread in
// wait_for_exit_signal, in the service and in every client task); SIGPIPE is only reported.
void install_signal_handlers();
// 1 when an IPv4 interface whose name contains "ens33" or "lo" exists (each is logged), else -1.
int32_t check_network_interface();
// Creates "./my_ctrl_fifo" when missing (mode 0704) and opens both ends; exits with 1 on failure.
void open_control_fifo();
// Starts the connection manager on port 30000 with the control FIFO's write end.
void register_connection_manager();
// Blocks until SIGINT arrives, then prints "Catch a exit signal" and exits with 0.
[[noreturn]] void wait_for_exit_signal();

// Time-stamped file name "YYYY-MM-DD HH:MM:SS.pcm" of the current local time, in a new heap
// block that is also kept in temp; exits with 1 when the block cannot be allocated.
const char *time_name();
// The same for a given calendar time (the clock stays out of tests).
const char *time_name_at(time_t when);
// New heap block holding b followed by s2; the caller owns it. Exits with 1 without memory.
char *join(const char *b, const char *s2);
// Recording watchdog thread body: ten seconds after it sees a recording running while a
// wake-up is pending, it asks the recorder to stop and clears the wake-up. Never returns.
void *time_count(void *args);
// The watchdog's stop: record_finish = 1, then if_awake = 0, both under wakeup_flag_lock so a
// serial listener pass cannot slip its clearing of record_finish in between.
void stop_pending_recording();

// The array's serial device, read by com_wakeup.
constexpr const char *WAKEUP_SERIAL_DEVICE = "/dev/quillmar_mic";
// Serial wake-up listener thread body on WAKEUP_SERIAL_DEVICE (args is ignored); returns a null
// pointer only when the device cannot be opened.
void *com_wakeup(void *args);
// The listener on the serial device at uartname: 115200 8N1, then one byte per pass to
// deal_with for ever; a null pointer after "open %s is failed" when it cannot be opened.
void *serial_wakeup_listener(const char *uartname);
// The listener's flag step of each pass: holds record_finish at 0 while if_awake is set.
void clear_record_finish_while_awake();
