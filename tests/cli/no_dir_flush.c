/* Preloaded into qvcli by its tests: fsync of a directory fails with EINVAL,
 * as on file systems that have no flush of a directory. Every other fsync is
 * the system's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>

int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  int (*system_fsync)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return system_fsync != 0 ? system_fsync(fd) : -1;
}
