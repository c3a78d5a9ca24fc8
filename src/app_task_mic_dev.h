// The service's application module: process entry and start-up (app_task_mic_dev.cpp), signal
// handling (exit_signal.cpp), the recording watchdog and the serial wake-up listener
// (wakeup_watchdog.cpp), string utilities, and the client task (client_task.cpp).
#pragma once

#include <cstdint>
#include <ctime>

// The block that time_name returned last.
extern char *temp;

// Start-up steps, in the order main runs them.

// The command line: -1 when there is no argument (the service starts); otherwise the process's
// exit status once it has been handled: 0 after the text of --help or --version on standard
// output, 2 after a one-line usage on standard error for anything else.
int32_t handle_command_line(int argc, char **argv);
// The service's run: the command line, then the start-up in its fixed order; returns only the
// status of --help, --version or a wrong argument.
int32_t app_task_mic_dev_main(int argc, char **argv);

// SIGINT ends the process with status 0 after "Catch a exit signal", printed by a waiter thread
// that starts here (a forked child starts its own, exit_signal.h, so a SIGINT to a client task
// ends only that task); SIGPIPE is only reported. -1 after a perror when the waiter cannot be
// started: the process must not go on without a working SIGINT.
int32_t install_signal_handlers();
// 1 when an IPv4 interface whose name contains "ens33" or "lo" exists (each is logged), else -1
// (with a line on standard error when none is there).
int32_t check_network_interface();
// Creates "./my_ctrl_fifo" when missing (mode 0704) and opens both ends; exits with 1 on failure.
void open_control_fifo();
// Starts the connection manager on port 30000 with the control FIFO's write end.
void register_connection_manager();
// The main thread's idle end of the start-up: blocks for good (the waiter ends the process).
[[noreturn]] void idle_for_ever();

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
// How the watchdog waits its ten seconds (a whole wait, whatever signal comes); tests put a wait
// of their own here to see what it is asked for and when it ends.
extern void (*watchdog_sleep)(time_t seconds);
// The watchdog's stop: record_finish = 1, then if_awake = 0, both under wakeup_flag_lock so a
// serial listener pass cannot slip its clearing of record_finish in between.
void stop_pending_recording();

// Client task, run in each forked child for one client connection (the connection manager's
// entry): makes the connection non-blocking, opens the services socket on port (when it cannot,
// it says so and streams all the same), streams the live capture onto the connection from a
// thread of its own and hands what the client sends to the command parser. Ends the process with 1 when the client goes; -1 when the capture thread
// cannot be started.
int32_t process_conn_server(int16_t port, int32_t ctrl_fifo_fd, int32_t data_fifo_fd, int32_t s32SocketFd);
// How long a client connection may leave data unacknowledged (TCP_USER_TIMEOUT), and about how
// long keepalive takes to find a silent peer gone: 20 s.
constexpr unsigned int CONNECTION_USER_TIMEOUT_MS = 20000;

// The client task's steps, declared here for the tests.

// Listening socket on the services port (every IPv4 address, backlog 16, non-blocking); -1 when
// creating, binding or listening fails, -2 when the address-reuse option fails.
int32_t create_services_task(uint16_t port);
// 1 when socket_fd can be read at once (data, end of stream or an error), 0 when not, -1 when
// the check fails (also for a descriptor that is not open).
int32_t socketreceive(int32_t socket_fd);
// One intake step: when the client sent something, one read of up to 1024 bytes is logged in
// hex, then every command frame it completes goes to the command parser in order, and bytes
// that cannot start a frame give the parser's error line; an incomplete frame waits for the
// next read. 1. When the client has gone or the connection failed, the connection is closed and
// the process ends with 1. Its log lines are capped as INTAKE_LOG_CAP_T tells; a frame whose
// parser lines are left out still has its effect.
int32_t excute_socket_task_pro_data(uint16_t port, int32_t ctrl_fifo_fd, int32_t data_fifo_fd, int32_t socket_fd);

// Cap on the intake's log lines, so a client that floods its connection (with junk or with
// good frames) cannot flood the log: in each second (from the first block after the last second
// ended) at most INTAKE_LOG_LINES_PER_SECOND dump lines and as many blocks' parser lines (of
// frames and of rejected bytes alike); each block whose lines are left out is counted, and the
// count goes out in one line once that second is over.
constexpr uint32_t INTAKE_LOG_LINES_PER_SECOND = 50;
enum INTAKE_LOG_LINE_T : int32_t { INTAKE_DUMP_LINE = 0, INTAKE_PARSER_LINE = 1 };
// A zero-filled cap has no second running.
struct INTAKE_LOG_CAP_T {
  int64_t window_end_ms;  // end of the running second on the monotonic clock; 0 for none
  uint32_t dump_lines;
  uint32_t parser_lines;
  uint32_t not_logged;
};
// Ends the second when it is over at now_ms: the count of blocks it left out (0 for none).
uint32_t intake_log_cap_roll(INTAKE_LOG_CAP_T *cap, int64_t now_ms);
// Whether a line may be printed at now_ms (after intake_log_cap_roll at the same now_ms); a line
// that may not is counted as a block not logged. The first line opens a second.
bool intake_log_cap_allow(INTAKE_LOG_CAP_T *cap, int64_t now_ms, INTAKE_LOG_LINE_T line);
// Milliseconds until a due count line may go out (0: now), -1 while none is due.
int intake_log_cap_timeout_ms(const INTAKE_LOG_CAP_T *cap, int64_t now_ms);
// Capture thread body: detaches itself and streams the live capture onto *(int32_t *)arg.
void *thread_pcm_excute(void *arg);
// One relay step for the companion on the services socket: accepts one when none is connected,
// otherwise forwards one block it sent, less the block's first byte, onto socket_fd. Always 1.
int32_t excute_rkmedia_task_pro_data(uint16_t port, int32_t socket_fd, int32_t socket_services_fd);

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
