// The client's command frames: models by name, download path, data and version requests.
#include "client_commands.h"

#include <cstdio>
#include <cstring>

namespace {

// Shared by the command functions below, and overwrites whatever command held. A pack_cmd_msg
// result of zero or less leaves bytes empty while what is still set, so empty bytes are the only
// sign of it.
void build(uint8_t cmd, uint8_t sub, const uint8_t *data, uint32_t data_len, std::string what,
           client_command_t &command) {
  // Room for the longest frame first, since the real length is known only after packing; the
  // resize then cuts the rest.
  command.bytes.assign(CMD_FRAME_MAX_LEN, 0);
  int32_t len = pack_cmd_msg(command.bytes.data(), static_cast<uint32_t>(command.bytes.size()), cmd, sub, data, data_len);
  command.bytes.resize(len > 0 ? static_cast<size_t>(len) : 0);
  command.what = std::move(what);
}

}  // namespace

std::string command_model_list(void) {
  std::string models;
  for (const command_model_t &m : COMMAND_MODELS) models += std::string(models.empty() ? "" : ", ") + m.name;
  return models;
}

int32_t command_model(const char *name, client_command_t &command) {
  for (const command_model_t &m : COMMAND_MODELS) {
    if (strcmp(name, m.name) != 0) continue;
    uint8_t echo = m.value;  // the first data byte repeats the model
    build(CMD_CONFIG_MSG, m.value, &echo, 1, std::string("model ") + name, command);
    command.choice = "model";
    command.value = name;
    return 0;
  }
  return -1;
}

int32_t command_path_control_char(const char *path, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    // Plain char may be signed, and bytes from 0x80 up, as in UTF-8 names, would then be negative
    // and count as below 0x20.
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return static_cast<int32_t>(i);
  }
  return -1;
}

std::string command_path_refusal(const char *path, size_t len) {
  char why[96];
  if (len > COMMAND_PATH_MAX) {
    snprintf(why, sizeof why, "the download path has %zu bytes; the service takes at most %u", len, COMMAND_PATH_MAX);
    return why;
  }
  if (int32_t at = command_path_control_char(path, len); at >= 0) {
    snprintf(why, sizeof why, "the download path holds a control character (byte 0x%02x at %d)",
             static_cast<unsigned char>(path[at]), static_cast<int>(at));
    return why;
  }
  return "";
}

int32_t command_download_path(const char *path, size_t len, client_command_t &command) {
  if (len > COMMAND_PATH_MAX) return -1;
  build(CMD_PARAM_MSG, PARAM_SUB_DOWNLOAD_PATH, reinterpret_cast<const uint8_t *>(path), static_cast<uint32_t>(len),
        "download path " + std::string(path, len), command);
  command.choice = "path";
  command.value.assign(path, len);
  return 0;
}

void command_request(bool version, client_command_t &command) {
  build(CMD_REQUEST_MSG, version ? REQUEST_SUB_VERSION : REQUEST_SUB_DATA, nullptr, 0,
        version ? "request version" : "request data", command);
}

std::string command_hex(const std::vector<uint8_t> &bytes) {
  std::string hex;
  char item[4];
  for (uint8_t b : bytes) {
    // Two digits and the terminator fit in item; 6 gives "06".
    snprintf(item, sizeof item, "%02x", b);
    if (!hex.empty()) hex += ' ';
    hex += item;
  }
  return hex;
}
