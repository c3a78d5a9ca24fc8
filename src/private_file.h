// Opening the service's own audio files in its working directory (the stream's copy and the
// recordings): never through a symbolic link, only a regular file of the service's user with
// one link, created readable by the service alone. Anyone who can write to the directory could otherwise point the path at a
// file elsewhere and have it overwritten with audio, or have the room's audio read by all.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// Why an opened file may not be used as one of the service's own files: not of `type`
// (S_IFREG, S_IFIFO), another user's, or of more than one link; null when it may.
const char *opened_file_refusal(const struct stat &st, mode_t type);
// Whether users other than the service's may write the working directory (group or others).
bool working_directory_open_to_others();

// open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600) that also refuses what opened_file_refusal
// refuses (a FIFO is not waited on); flags must not truncate, so that a refused file is left as
// it was. The descriptor (blocking), or -1 with *why set to the reason as a phrase ("it is a
// symbolic link", "it is not a regular file", "it belongs to another user", "it has more than
// one link", or the system's error text).
int32_t open_private_file(const char *path, int flags, const char **why);
