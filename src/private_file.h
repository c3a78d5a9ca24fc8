// Opening the service's own audio files in its working directory (the stream's copy and the
// recordings): never through a symbolic link, only a regular file, created readable by the
// service alone. Anyone who can write to the directory could otherwise point the path at a
// file elsewhere and have it overwritten with audio, or have the room's audio read by all.
#pragma once

#include <cstdint>

// open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600) that also refuses what is not a regular file
// (a FIFO is not waited on). The descriptor (blocking), or -1 with *why set to the reason as a
// phrase ("it is a symbolic link", "it is not a regular file", or the system's error text).
int32_t open_private_file(const char *path, int flags, const char **why);
