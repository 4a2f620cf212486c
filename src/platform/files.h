// Files and paths. The library speaks in backslash paths; they become native
// paths here, at the one place where a file is opened, probed, removed,
// renamed or a folder is created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/seams.h"

// Copies `path` into out (size bytes) with every backslash turned into the
// native separator. Returns false when it does not fit.
bool plat_nativepath(const char* path, char* out, std::size_t size);

// fopen of a library path; null when it cannot be opened (or the path is too
// long). A file opened for reading ("r" modes) must be a regular file: a
// named pipe, a device or a directory gives null at once, as a missing file.
std::FILE* plat_fopen(const char* path, const char* mode);

// The same, with the system's error number of a failure in os_error (errno;
// on Windows GetLastError()): 0 when it opened. A path that does not fit, or
// a file that is not a regular one where one is read, gets the number the
// system gives such a case (ENAMETOOLONG, EISDIR, ENODEV; on Windows
// ERROR_FILENAME_EXCED_RANGE, ERROR_ACCESS_DENIED, ERROR_BAD_FILE_TYPE).
std::FILE* plat_fopen(const char* path, const char* mode, int* os_error);
// The same for a rename: 0, or the system's error number of the failure.
int plat_renameerror(PlatformSeams& seams, const char* from, const char* to);
// A rename that never replaces: 0, or the system's error number, which is
// the one plat_existserror recognises when the target exists, even when it
// came into being a moment before. The check and the rename are one step of
// the file system, so no other program's new file is ever replaced.
int plat_renamenew(PlatformSeams& seams, const char* from, const char* to);
bool plat_existserror(int os_error);
// The system's text for one of its error numbers (strerror; on Windows
// FormatMessage), without a line end; "error N" when it has none.
void plat_errortext(int os_error, char* out, std::size_t size);

// An open file, closed with its owner.
struct FileClose {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FileHolder = std::unique_ptr<std::FILE, FileClose>;

// The data of the files the library writes and reads goes through these, so
// that a test can make a write, a read, a flush (plat_syncfile) or a rename
// fail with the system error of its choice (the seams' file_fault).
//
// Writes n bytes of data to f: 0, or the system's error number when not all
// of them were written (a full disk: the part that fitted may be).
int plat_writefile(PlatformSeams& seams, std::FILE* f, const void* data, std::size_t n);
// Reads up to n bytes of f into data: how many were read, fewer at the end of
// the file or on a failure.
std::size_t plat_readfile(PlatformSeams& seams, std::FILE* f, void* data, std::size_t n);
// Closes f: 0, or the system's error number when what was still held for it
// could not be written.
int plat_closefile(std::FILE* f);
// Makes the call of step `calls` calls from now (1: the next) fail with
// os_error, once. Step None (or calls 0) switches any armed failure off.
void plat_failfile_after(PlatformSeams& seams, FileStep step, unsigned calls, int os_error);
// Makes the writes or reads (step Write or Read) fail with os_error once
// `bytes` more bytes have passed: the call that goes past them passes what
// fits and fails, and every later one fails at once, as a full disk stays full.
void plat_failfile_afterbytes(PlatformSeams& seams, FileStep step, uint64_t bytes, int os_error);
// A temporary file, removed when closed.
std::FILE* plat_tmpfile();
bool plat_exists(const char* path);
// 0 on success, -1 otherwise (as the C library's remove and rename). A rename
// replaces an existing target on every system, and may cross volumes.
int plat_remove(const char* path);
int plat_rename(const char* from, const char* to);
// Creates a directory; an existing one counts as success (0).
int plat_mkdir(const char* path);
// Durable writes. A received file counts as delivered only once its data and
// the directory entry that names it are on the disk, so that a power cut
// after the switch was told cannot lose it.
//
// Writes out what the C library holds for f, then (durable writes on) has the
// system put the file's data on the disk. 0, or the system's error number when
// either failed (a full disk shows here at the latest).
int plat_syncfile(PlatformSeams& seams, std::FILE* f);
// Puts the directory entries of the directory holding `path` on the disk (a
// file just created or renamed there). 0, or the system's error number on
// failure. A file system that cannot flush a directory by itself counts as
// done.
int plat_syncdir(const PlatformSeams& seams, const char* path);
// Internal seam for the benchmarks that measure what the flushing costs: false
// leaves the system's caches to write the data when they will. On by default;
// nothing else may switch it off.
void plat_set_durable_writes(PlatformSeams& seams, bool on);

// Size of an open file in bytes, -1 when it cannot be told. Leaves the position at the start.
long long plat_filesize(std::FILE* f);
// What tells one state of a file from another without reading it: its
// identity, size and times. Equal stamps: the file is taken as unchanged.
struct FileStamp {
  unsigned long long id = 0;
  unsigned long long size = 0;
  unsigned long long written = 0;
  unsigned long long changed = 0;
  // Written long enough ago (a few seconds) that a write since would show in
  // the times: a file's times have a coarse tick, so a rewrite of the same
  // size within it leaves an unsettled stamp unchanged.
  bool settled = false;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a regular file; false when there is none (missing, not a
// regular file, path too long).
bool plat_filestamp(const char* path, FileStamp* out);
// True when c separates path components on this host ('\\' always, and the
// host's own separator).
bool plat_isseparator(char c);
