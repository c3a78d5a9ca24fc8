#include "mid_task_socket.h"
