#include "pro_cmd_manage.h"
