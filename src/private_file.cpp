// Opening the service's own files: no link followed, regular files only, created 0600.
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char *opened_file_refusal(const struct stat &st, mode_t type) {
  if ((st.st_mode & S_IFMT) != type) return type == S_IFIFO ? "it is not a FIFO" : "it is not a regular file";
  // Another user's file in a directory others may write is theirs to read or replace.
  if (st.st_uid != geteuid()) return "it belongs to another user";
  // A hard link names a file elsewhere as well: writing it (or changing its mode) reaches that.
  if (st.st_nlink != 1) return "it has more than one link";
  return nullptr;
}

bool working_directory_open_to_others() {
  struct stat st {};
  return stat(".", &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int32_t open_private_file(const char *path, int flags, const char **why) {
  // Non-blocking for the open alone: a FIFO at the path must be refused, not waited on.
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    // A FIFO without a reader fails a non-blocking open for writing (ENXIO): the reason is
    // what stands at the path.
    if (err == ELOOP)
      *why = "it is a symbolic link";
    else if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
      *why = "it is not a regular file";
    else
      *why = strerror(err);
    errno = err;
    return -1;
  }
  struct stat st {};
  const char *refused = fstat(fd, &st) != 0 ? strerror(errno) : opened_file_refusal(st, S_IFREG);
  if (refused != nullptr) {
    close(fd);
    *why = refused;
    errno = EPERM;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
