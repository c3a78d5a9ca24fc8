// Client connection manager: the TCP listener, one forked client task per accepted client and
// the table of up to ten live client tasks with their services ports.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "stream_format.h"

// One row of the client task table; the row index is the slot.
struct CLIENT_MANAGE_CONTENT_T {
  pid_t pid;                      // process id of the client task
  uint8_t task_effective_states;  // 1 while the slot is taken by a live client task
  uint16_t port;                  // services port, SERVICES_PORT_BASE + slot
  uint8_t exit_states;            // 1 once the task was seen to end by a normal exit
  int32_t exit_code;              // status of that normal exit
  char run_time[60];              // start time as getnowtime gives it
};

struct CLIENT_FIFO_CONTENT_T {
  int32_t tick;
  CLIENT_MANAGE_CONTENT_T client_manage_content[CLIENT_TASK_SLOTS];
};

enum SOCKET_CONETNT_T : int32_t {
  SERVICES_SOCKET_MANAGE = 0,
  CLIENT_SOCKET_MANAGE = 1,
  MAX_SOCKET_MANAGE = 2,
};

// Client task entry, run in each forked child: services port, control FIFO descriptor, data
// FIFO descriptor, connected socket. Its result is not read.
using client_task_entry_t = int32_t (*)(int16_t port, int32_t ctrl_fifo_fd, int32_t data_fifo_fd,
                                        int32_t socket_fd);

// Stores the registration and, for SERVICES_SOCKET_MANAGE, starts the listener thread on
// `port`. ip_adr is not used: the listener binds to every IPv4 address. Always 1.
int32_t mid_socket_register(int fifo_ctrl_fd, int32_t fifo_data_fd, SOCKET_CONETNT_T socket_manage,
                            char *ip_adr, uint16_t port, client_task_entry_t p_socket_manage);
// Copies the services port of each slot (0 for a free slot) into table[10]; -1 for null.
int32_t get_effective_posr_table(uint16_t *table);

// Table operations, used by the listener thread (declared here for the tests).

// Clears the whole table; 1, or -1 for null.
int32_t init_client_fifo_manage(CLIENT_FIFO_CONTENT_T *client_fifo);
// Lowest free slot, or -1 when the table is full or null.
int32_t get_client_task_fifo_free_index(CLIENT_FIFO_CONTENT_T *client_fifo_content);
// Records a new client task in the lowest free slot; returns the slot, or -1.
int32_t register_client_task_in_fifo(CLIENT_MANAGE_CONTENT_T client_task_param,
                                     CLIENT_FIFO_CONTENT_T *client_fifo_content);
// One non-blocking reaping pass: frees the slot of every client task that has ended; 1, or -1.
int32_t client_task_fifo_manage(CLIENT_FIFO_CONTENT_T *client_fifo_content);
// Prints and stores the current time in ctime form (26 bytes); 1, or -1 for a null loacl_time.
int32_t getnowtime(uint8_t *p_cur_time, uint32_t *time_sec, char *loacl_time);
// The connection manager's loop, for the tests: attaches a connection and the service's end of
// its channel to a slot without a task (0; -1 when the slot has a connection already or is out
// of range), releases a slot (its connection and channel closed), and runs one pass: waits up
// to wait_cap_ms (-1: as long as nothing happens) on listen_fd (-1: none) and every source
// registered with the loop (event_loop.h: the tasks, their channels, the device, the log), and
// handles what came.
int32_t attach_client_connection(int32_t slot, int32_t conn_fd, int32_t channel_fd);
void release_client_connection(int32_t slot);
void connection_loop_pass(int32_t listen_fd, int32_t wait_cap_ms);

// Listener thread body, the connection manager's one loop: accepts, forks, reaps, and runs the
// capture (the device's open and close, its periods to every streaming connection); never
// returns. When its socket set-up fails it prints the failed step's
// line, then "cannot listen on TCP port PORT: REASON" on standard error, and ends the service
// with 1.
[[noreturn]] void *task_socket_manage(void *arg);

// Listening TCP socket on every IPv4 address: SO_REUSEADDR, bind, listen (backlog 16), then
// non-blocking. Returns it, or -1 (socket, bind, listen or fcntl failed) or -2 (the option
// failed); each failure closes the socket, prints its line ("socket error", "bind error",
// "listen error", "fcntl error"; the option's names `caller` and `line`), and leaves errno as the
// failed call set it, so that the caller can say why.
int32_t open_tcp_listener(uint16_t port, const char *caller, int32_t line);
