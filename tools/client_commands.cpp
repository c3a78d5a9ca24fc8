#include "client_commands.h"

#include <cstdio>
#include <cstring>

namespace {

void build(uint8_t cmd, uint8_t sub, const uint8_t *data, uint32_t data_len, std::vector<uint8_t> &frame) {
  frame.assign(CMD_FRAME_MAX_LEN, 0);
  int32_t len = pack_cmd_msg(frame.data(), static_cast<uint32_t>(frame.size()), cmd, sub, data, data_len);
  frame.resize(len > 0 ? static_cast<size_t>(len) : 0);
}

}  // namespace

std::string command_model_list(void) {
  std::string models;
  for (const command_model_t &m : COMMAND_MODELS) models += std::string(models.empty() ? "" : ", ") + m.name;
  return models;
}

int32_t command_model_frame(const char *name, std::vector<uint8_t> &frame) {
  for (const command_model_t &m : COMMAND_MODELS) {
    if (strcmp(name, m.name) != 0) continue;
    uint8_t echo = m.value;  // the first data byte repeats the model
    build(CMD_CONFIG_MSG, m.value, &echo, 1, frame);
    return 0;
  }
  return -1;
}

int32_t command_path_frame(const char *path, size_t len, std::vector<uint8_t> &frame) {
  if (len > COMMAND_PATH_MAX) return -1;
  build(CMD_PARAM_MSG, PARAM_SUB_DOWNLOAD_PATH, reinterpret_cast<const uint8_t *>(path), static_cast<uint32_t>(len),
        frame);
  return 0;
}

void command_request_frame(bool version, std::vector<uint8_t> &frame) {
  build(CMD_REQUEST_MSG, version ? REQUEST_SUB_VERSION : REQUEST_SUB_DATA, nullptr, 0, frame);
}

std::string command_frame_hex(const std::vector<uint8_t> &frame) {
  std::string hex;
  char item[4];
  for (uint8_t b : frame) {
    snprintf(item, sizeof item, "%02x", b);
    if (!hex.empty()) hex += ' ';
    hex += item;
  }
  return hex;
}
