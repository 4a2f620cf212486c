#include "platform/files.h"
#include "platform/file_fault.h"
#include "platform/seams.h"

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
constexpr std::size_t kNativePathSize = 4096;
constexpr unsigned long long kSettleNs = 2000000000ull;

// errno after a failed call, or `otherwise` when the call left it unset.
int errno_or(int otherwise) { return errno != 0 ? errno : otherwise; }
}

bool plat_isseparator(char c) { return c == '\\' || c == '/'; }

bool plat_nativepath(const char* path, char* out, std::size_t size) {
  if (!path || !out || size == 0) return false;
  std::size_t n = std::strlen(path);
  if (n >= size) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
  out[n] = '\0';
  return true;
}

std::FILE* plat_fopen(const char* path, const char* mode) {
  char native[kNativePathSize];
  if (!mode || !plat_nativepath(path, native, sizeof native) || native[0] == '\0') return nullptr;
  if (mode[0] != 'r') {
    std::FILE* f = std::fopen(native, mode);
    if (!f) return nullptr;
    // A directory is never a file the library wants.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fclose(f);
      return nullptr;
    }
    return f;
  }
  // A file read from outside is read only when it is a regular file: a named
  // pipe or a device (an endless one too) counts as missing. The open does
  // not wait for a pipe's writer; the file is checked before it is read.
  const int access = std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
  const int fd = ::open(native, access | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  const int flags = ::fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

std::FILE* plat_fopen(const char* path, const char* mode, int* os_error) {
  errno = 0;
  std::FILE* f = plat_fopen(path, mode);
  if (os_error == nullptr) return f;
  *os_error = 0;
  if (f != nullptr) return f;
  // What plat_fopen refused by itself leaves errno as it was.
  char native[kNativePathSize];
  struct stat st;
  if (errno != 0)
    *os_error = errno;
  else if (!mode || !plat_nativepath(path, native, sizeof native))
    *os_error = ENAMETOOLONG;
  else if (native[0] == '\0')
    *os_error = ENOENT;
  else
    *os_error = ::stat(native, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
  return nullptr;
}

void plat_errortext(int os_error, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  // The POSIX strerror_r: the GNU one is hidden by asking for the XSI form
  // through a buffer of our own.
  char text[256] = "";
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* said = strerror_r(os_error, text, sizeof text);
#else
  const char* said = strerror_r(os_error, text, sizeof text) == 0 ? text : "";
#endif
  if (said == nullptr || said[0] == '\0')
    std::snprintf(out, size, "error %d", os_error);
  else
    std::snprintf(out, size, "%s", said);
}

std::FILE* plat_tmpfile() { return std::tmpfile(); }

bool plat_exists(const char* path) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native) || native[0] == '\0') return false;
  struct stat st;
  return ::stat(native, &st) == 0;
}

bool plat_filestamp(const char* path, FileStamp* out) {
  char native[kNativePathSize];
  if (!out || !plat_nativepath(path, native, sizeof native) || native[0] == '\0') return false;
  struct stat st;
  if (::stat(native, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto ns = [](const struct timespec& t) {
    return static_cast<unsigned long long>(t.tv_sec) * 1000000000ull + static_cast<unsigned long long>(t.tv_nsec);
  };
  out->id = static_cast<unsigned long long>(st.st_ino) ^ (static_cast<unsigned long long>(st.st_dev) << 40);
  out->size = static_cast<unsigned long long>(st.st_size);
  out->written = ns(st.st_mtim);
  out->changed = ns(st.st_ctim);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  out->settled = out->written + kSettleNs < ns(now);
  return true;
}

int plat_remove(const char* path) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native)) return -1;
  return std::remove(native) == 0 ? 0 : -1;
}

namespace {

// Moves a file to another file system: a copy under a temporary name beside
// the target, renamed into place, then the source removed.
int move_across(const char* from, const char* to) {
  static constexpr char kSuffix[] = ".qvmove";
  char part[kNativePathSize + sizeof kSuffix];
  std::snprintf(part, sizeof part, "%s%s", to, kSuffix);
  FileHolder in(std::fopen(from, "rb"));
  if (!in) return -1;
  FileHolder out(std::fopen(part, "wb"));
  if (!out) return -1;
  char buf[8192];
  bool ok = true;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in.get())) > 0;)
    if (std::fwrite(buf, 1, n, out.get()) != n) ok = false;
  ok = ok && !std::ferror(in.get());
  in.reset();
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok || std::rename(part, to) != 0) {
    std::remove(part);
    return -1;
  }
  std::remove(from);
  return 0;
}

}  // namespace

int plat_rename(const char* from, const char* to) {
  char a[kNativePathSize], b[kNativePathSize];
  if (!plat_nativepath(from, a, sizeof a) || !plat_nativepath(to, b, sizeof b)) return -1;
  if (std::rename(a, b) == 0) return 0;
  return errno == EXDEV ? move_across(a, b) : -1;
}

int plat_renameerror(PlatformSeams& seams, const char* from, const char* to) {
  if (const int fault = plat_filefault(seams, FileStep::Rename, nullptr)) return fault;
  errno = 0;
  if (plat_rename(from, to) == 0) return 0;
  return errno_or(ENAMETOOLONG);
}

int plat_renamenew(PlatformSeams& seams, const char* from, const char* to) {
  if (const int fault = plat_filefault(seams, FileStep::Rename, nullptr)) return fault;
  char a[kNativePathSize], b[kNativePathSize];
  if (!plat_nativepath(from, a, sizeof a) || !plat_nativepath(to, b, sizeof b)) return ENAMETOOLONG;
  if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without the flag: a second link is made only where the
  // name is free, and the first one then goes.
  if (::link(a, b) != 0) return errno;
  ::unlink(a);
  return 0;
}

bool plat_existserror(int os_error) { return os_error == EEXIST; }

int plat_mkdir(const char* path) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native)) return -1;
  if (::mkdir(native, 0777) == 0) return 0;
  // An existing directory is fine; a file of that name is not.
  struct stat st;
  return errno == EEXIST && ::stat(native, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

long long plat_filesize(std::FILE* f) {
  if (!f) return -1;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::rewind(f);
  return static_cast<long long>(st.st_size);
}

void plat_set_durable_writes(PlatformSeams& seams, bool on) { seams.durable_writes = on; }

int plat_writefile(PlatformSeams& seams, std::FILE* f, const void* data, std::size_t n) {
  if (n == 0) return 0;
  std::size_t pass = n;
  const int fault = plat_filefault(seams, FileStep::Write, &pass);
  errno = 0;
  if (pass > 0 && std::fwrite(data, 1, pass, f) != pass) return errno_or(EIO);
  errno = fault;
  return fault;
}

std::size_t plat_readfile(PlatformSeams& seams, std::FILE* f, void* data, std::size_t n) {
  std::size_t pass = n;
  const int fault = plat_filefault(seams, FileStep::Read, &pass);
  const std::size_t got = pass > 0 ? std::fread(data, 1, pass, f) : 0;
  if (fault != 0) errno = fault;
  return got;
}

int plat_closefile(std::FILE* f) {
  errno = 0;
  return std::fclose(f) == 0 ? 0 : errno_or(EIO);
}

int plat_syncfile(PlatformSeams& seams, std::FILE* f) {
  if (!f) return EBADF;
  if (const int fault = plat_filefault(seams, FileStep::Sync, nullptr)) return fault;
  errno = 0;
  if (std::fflush(f) != 0) return errno_or(EIO);
  if (!seams.durable_writes) return 0;
  return ::fsync(fileno(f)) == 0 ? 0 : errno_or(EIO);
}

int plat_syncdir(const PlatformSeams& seams, const char* path) {
  if (!seams.durable_writes) return 0;
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native) || native[0] == '\0') return ENAMETOOLONG;
  char* slash = std::strrchr(native, '/');
  if (slash == native) {
    native[1] = '\0';  // a file in the root
  } else if (slash != nullptr) {
    *slash = '\0';
  } else {
    std::strcpy(native, ".");
  }
  const int fd = ::open(native, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_or(EIO);
  int result = ::fsync(fd) == 0 ? 0 : errno_or(EIO);
  // Some file systems have no flush of a directory: their entries are written
  // with the data, or not at all, and nothing more can be done.
  if (result == EINVAL || result == ENOTSUP) result = 0;
  ::close(fd);
  return result;
}
