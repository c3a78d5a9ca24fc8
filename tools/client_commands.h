// Command frames of the client: the AI models by name and the frames that select a model, hand
// over a download path or request data or the version, all built by the protocol's pack_cmd_msg.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "pro_cmd_manage.h"

// One command frame for the service, and what it asks for in words ("model face").
struct client_command_t {
  std::vector<uint8_t> bytes;
  std::string what;
  // "model" or "path" for a frame that sets one of the service's choices, with the model's name
  // or the path as `value`; empty for a request.
  std::string choice;
  std::string value;
};

struct command_model_t {
  const char *name;
  CMD_AI_CONTENT_T value;
};
// The models a configuration frame can select, by the names of the protocol's enumeration.
constexpr std::array<command_model_t, 8> COMMAND_MODELS = {{
    {"face", AI_MODEL_FACE},
    {"traffic", AI_MODEL_TRAFFIC},
    {"qr", AI_MODEL_QR},
    {"recognition", AI_MODEL_RECOGNITION},
    {"classify", AI_MODEL_CLASSIFY},
    {"gesture", AI_MODEL_GESTURE},
    {"car", AI_MODEL_CAR},
    {"toy", AI_MODEL_TOY},
}};

// Longest download path the service stores.
constexpr uint32_t COMMAND_PATH_MAX = DOWNLOAD_PATH_SIZE - 1;

// "face, traffic, ...": the model names for messages.
std::string command_model_list(void);
// The frame that selects the named model; -1 for a name that is not in COMMAND_MODELS.
int32_t command_model(const char *name, client_command_t &command);
// The frame that hands over a download path of len bytes; -1 when it is longer than
// COMMAND_PATH_MAX.
int32_t command_download_path(const char *path, size_t len, client_command_t &command);
// The offset of the first control character (below 0x20, or 0x7F) in the path's len bytes, or
// -1 when it has none: such a path is refused, as it could end or forge a line of the log.
int32_t command_path_control_char(const char *path, size_t len);
// Why the service must not be handed this download path ("the download path has 200 bytes; the
// service takes at most 127", "... holds a control character (byte 0x0a at 5)"), or empty when
// it may: the one check of the command line and of the panel.
std::string command_path_refusal(const char *path, size_t len);
// The data request (version false) or version request frame.
void command_request(bool version, client_command_t &command);
// The frame's bytes as "7e 7e 06 ..." for logs and the page.
std::string command_hex(const std::vector<uint8_t> &bytes);
