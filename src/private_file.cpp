// Opening the service's own files: no link followed, regular files only, created 0600.
#include "private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "it is not a regular file";
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
