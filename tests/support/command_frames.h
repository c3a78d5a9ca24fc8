// Command frames as a client sends them, built by the protocol's own pack_cmd_msg.
#pragma once

#include <cstdint>
#include <string>

#include "pro_cmd_manage.h"

namespace mic_test {

// The frame of cmd and sub carrying data; empty when pack_cmd_msg refuses it.
inline std::string command_frame(CMD_MSG_CONTENT_T cmd, uint8_t sub, const std::string &data) {
  uint8_t frame[CMD_FRAME_MAX_LEN];
  int32_t len = pack_cmd_msg(frame, sizeof frame, cmd, sub, reinterpret_cast<const uint8_t *>(data.data()),
                             static_cast<uint32_t>(data.size()));
  return len > 0 ? std::string(reinterpret_cast<const char *>(frame), static_cast<size_t>(len)) : "";
}

}  // namespace mic_test
