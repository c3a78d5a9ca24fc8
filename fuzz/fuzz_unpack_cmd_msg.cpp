// libFuzzer target for the command frame parser: any block must be handled without reading past
// it, and the protocol state must stay within what a frame can set.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pro_cmd_manage.h"
#include "quiet_stdout.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  send_stdout_to_dev_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int32_t result = unpack_cmd_msg(data, static_cast<uint32_t>(size));
  if (result < -3 || result > 1) abort();
  if (size < 11 && result != -2) abort();

  int32_t model = get_ai_model();
  if (model < AI_MODEL_FACE || model > AI_MODEL_MAX || model == AI_MODEL_BAR) abort();

  char path[DOWNLOAD_PATH_SIZE];
  int32_t path_len = get_download_data_path(path);
  if (path_len < 0 || path_len > static_cast<int32_t>(DOWNLOAD_PATH_SIZE - 1)) abort();
  if (strlen(path) != static_cast<size_t>(path_len)) abort();
  return 0;
}
