# Writes the panel's page, script and style into one C++ header as byte arrays, so that the
# binary carries them: cmake -DOUTPUT=web_assets.h -DINPUTS="a.html|b.js" -P embed.cmake
# Each file becomes web_asset_<name with dots as underscores>.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(text "// Generated from tools/web by embed.cmake; edit the files there.\n#pragma once\n\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "web_asset_${name}" symbol)
  file(READ "${input}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){20})" "\\1\n  " bytes "${bytes}")
  string(APPEND text "constexpr unsigned char ${symbol}[] = {\n  ${bytes}\n};\n\n")
endforeach()
# Only a changed header is written, so that an unchanged page rebuilds nothing.
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
