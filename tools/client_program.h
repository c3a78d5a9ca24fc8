// The client's program name: the first word of every line that mic_client and its panel print.
#pragma once

constexpr const char *CLIENT_PROGRAM = "mic_client";
