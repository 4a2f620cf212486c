// Win32 back end of files and paths. Both separators are native here, so a
// library path is used as it is.
#include "platform/files.h"
#include "platform/file_fault.h"
#include "platform/seams.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t kNativePathSize = MAX_PATH;

DWORD attributes_of(const char* path) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native) || native[0] == '\0') return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesA(native);
}

// The system's error number of a C runtime call that failed: the one its
// WriteFile or ReadFile left, else what errno tells.
int crt_error() {
  const DWORD e = GetLastError();
  if (e != 0) return static_cast<int>(e);
  return static_cast<int>(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
}

}  // namespace

bool plat_isseparator(char c) { return c == '\\' || c == '/'; }

bool plat_nativepath(const char* path, char* out, std::size_t size) {
  if (!path || !out || size == 0) return false;
  const std::size_t n = std::strlen(path);
  if (n >= size) return false;
  std::memcpy(out, path, n + 1);
  return true;
}

std::FILE* plat_fopen(const char* path, const char* mode) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native) || native[0] == '\0') return nullptr;
  // The library never wants a folder; the C runtime refuses to open one anyway.
  const DWORD a = GetFileAttributesA(native);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return nullptr;
  std::FILE* f = std::fopen(native, mode);
  // A file read from outside is a disk file or nothing: a device (NUL, CON, a
  // port) or a pipe would read forever or not at all.
  if (f && mode[0] == 'r' &&
      GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)))) != FILE_TYPE_DISK) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

std::FILE* plat_fopen(const char* path, const char* mode, int* os_error) {
  SetLastError(0);
  std::FILE* f = plat_fopen(path, mode);
  if (os_error == nullptr) return f;
  *os_error = 0;
  if (f != nullptr) return f;
  const DWORD e = GetLastError();
  char native[kNativePathSize];
  if (e != 0)
    *os_error = static_cast<int>(e);
  else if (!plat_nativepath(path, native, sizeof native))
    *os_error = static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  else if (native[0] == '\0')
    *os_error = static_cast<int>(ERROR_FILE_NOT_FOUND);
  else {
    const DWORD a = GetFileAttributesA(native);
    *os_error = static_cast<int>(a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ACCESS_DENIED
                                                                                                : ERROR_BAD_FILE_TYPE);
  }
  return nullptr;
}

void plat_errortext(int os_error, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  char text[512] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(os_error), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                           static_cast<DWORD>(sizeof text), nullptr);
  // The system's texts end in a full stop and a line end.
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
  text[n] = '\0';
  if (n == 0)
    std::snprintf(out, size, "error %d", os_error);
  else
    std::snprintf(out, size, "%s", text);
}

// The C runtime's tmpfile() creates its file in the root of the current
// drive, which an ordinary user may not write to. This one lives in the
// user's temporary folder and goes when its last handle closes.
std::FILE* plat_tmpfile() {
  char dir[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  const DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0 || n > sizeof dir) return nullptr;
  if (GetTempFileNameA(dir, "qvt", 0, name) == 0) return nullptr;
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileA(name);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "w+b");
  if (!f) _close(fd);
  return f;
}

bool plat_exists(const char* path) { return attributes_of(path) != INVALID_FILE_ATTRIBUTES; }

bool plat_filestamp(const char* path, FileStamp* out) {
  char native[kNativePathSize];
  if (!out || !plat_nativepath(path, native, sizeof native) || native[0] == '\0') return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(native, GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
  const auto both = [](DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | static_cast<unsigned long long>(low);
  };
  out->id = both(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
  out->size = both(data.nFileSizeHigh, data.nFileSizeLow);
  out->written = both(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime);
  // The change time, which a writer cannot set back as it can the write
  // time, is kept with the file's basic information.
  out->changed = out->written;
  HANDLE h = CreateFileA(native, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
      out->changed = static_cast<unsigned long long>(basic.ChangeTime.QuadPart);
    CloseHandle(h);
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  constexpr unsigned long long kSettleTicks = 20000000ull;  // 2 s in 100 ns ticks
  out->settled = out->written + kSettleTicks < both(now.dwHighDateTime, now.dwLowDateTime);
  return true;
}

int plat_remove(const char* path) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native)) return -1;
  return DeleteFileA(native) ? 0 : -1;
}

// Replaces an existing target, as rename does on POSIX; a move to another
// volume becomes a copy and a delete.
int plat_rename(const char* from, const char* to) {
  char a[kNativePathSize], b[kNativePathSize];
  if (!plat_nativepath(from, a, sizeof a) || !plat_nativepath(to, b, sizeof b)) return -1;
  return MoveFileExA(a, b, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

int plat_renameerror(PlatformSeams& seams, const char* from, const char* to) {
  if (const int fault = plat_filefault(seams, FileStep::Rename, nullptr)) return fault;
  SetLastError(0);
  if (plat_rename(from, to) == 0) return 0;
  const DWORD e = GetLastError();
  return static_cast<int>(e != 0 ? e : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

int plat_renamenew(PlatformSeams& seams, const char* from, const char* to) {
  if (const int fault = plat_filefault(seams, FileStep::Rename, nullptr)) return fault;
  char a[kNativePathSize], b[kNativePathSize];
  if (!plat_nativepath(from, a, sizeof a) || !plat_nativepath(to, b, sizeof b))
    return static_cast<int>(ERROR_FILENAME_EXCED_RANGE);
  // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing target.
  if (MoveFileExA(a, b, MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD e = GetLastError();
  return static_cast<int>(e != 0 ? e : static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

bool plat_existserror(int os_error) {
  return os_error == static_cast<int>(ERROR_ALREADY_EXISTS) || os_error == static_cast<int>(ERROR_FILE_EXISTS);
}

int plat_mkdir(const char* path) {
  char native[kNativePathSize];
  if (!plat_nativepath(path, native, sizeof native)) return -1;
  if (CreateDirectoryA(native, nullptr)) return 0;
  // An existing folder is fine; a file of that name is not.
  const DWORD a = GetFileAttributesA(native);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : -1;
}

long long plat_filesize(std::FILE* f) {
  if (!f) return -1;
  const intptr_t osf = _get_osfhandle(_fileno(f));
  if (osf == -1) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(osf);
  LARGE_INTEGER size;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) return -1;
  std::rewind(f);
  return static_cast<long long>(size.QuadPart);
}

void plat_set_durable_writes(PlatformSeams& seams, bool on) { seams.durable_writes = on; }

int plat_writefile(PlatformSeams& seams, std::FILE* f, const void* data, std::size_t n) {
  if (n == 0) return 0;
  std::size_t pass = n;
  const int fault = plat_filefault(seams, FileStep::Write, &pass);
  SetLastError(0);
  errno = 0;
  if (pass > 0 && std::fwrite(data, 1, pass, f) != pass) return crt_error();
  if (fault != 0) SetLastError(static_cast<DWORD>(fault));
  return fault;
}

std::size_t plat_readfile(PlatformSeams& seams, std::FILE* f, void* data, std::size_t n) {
  std::size_t pass = n;
  const int fault = plat_filefault(seams, FileStep::Read, &pass);
  const std::size_t got = pass > 0 ? std::fread(data, 1, pass, f) : 0;
  if (fault != 0) SetLastError(static_cast<DWORD>(fault));
  return got;
}

int plat_closefile(std::FILE* f) {
  SetLastError(0);
  errno = 0;
  return std::fclose(f) == 0 ? 0 : crt_error();
}

int plat_syncfile(PlatformSeams& seams, std::FILE* f) {
  if (!f) return static_cast<int>(ERROR_INVALID_HANDLE);
  if (const int fault = plat_filefault(seams, FileStep::Sync, nullptr)) return fault;
  SetLastError(0);
  errno = 0;
  if (std::fflush(f) != 0) return crt_error();
  if (!seams.durable_writes) return 0;
  const intptr_t osf = _get_osfhandle(_fileno(f));
  if (osf == -1) return static_cast<int>(ERROR_INVALID_HANDLE);
  if (FlushFileBuffers(reinterpret_cast<HANDLE>(osf))) return 0;
  const DWORD e = GetLastError();
  return static_cast<int>(e != 0 ? e : static_cast<DWORD>(ERROR_WRITE_FAULT));
}

// Windows gives an ordinary process no flush of a directory's entries. What
// it does give is a rename that returns only when the move is on the disk
// (plat_rename moves with MOVEFILE_WRITE_THROUGH), and that is where a
// received file's entry is made; so there is nothing left to do here.
int plat_syncdir(const PlatformSeams& /*seams*/, const char* /*path*/) { return 0; }
