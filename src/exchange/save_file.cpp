// Writing the payload of a reply into a file: appended, replacing, or under
// the next free numbered name. A replaced or new file is written under a
// temporary name beside it, flushed to the disk, and renamed only when the
// payload is complete, so a failure part-way leaves any previous file as it
// was; the directory is flushed after the rename.
#include "exchange/save_file.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/exchange_state.h"
#include "exchange/reply_payload.h"
#include "exchange/reply.h"
#include "platform/files.h"

namespace {

constexpr std::size_t kMaxPath = kSavePathSize - 1;
constexpr int kLastNumber = 999;
constexpr const char* kPartSuffix = ".qvpart";
// The file is read and written in large pieces; the host is told of the
// payload in the 1 KiB pieces it has always been told of.
constexpr uint32_t kSavePiece = 64 * 1024;
constexpr uint32_t kReportedPiece = 1024;

// Finds the first of path.1 .. path.999 that does not exist, in place.
bool next_numbered(char* path, std::size_t len) {
  for (int k = 1; k <= kLastNumber; ++k) {
    std::snprintf(path + len, kSavePathSize - len, ".%d", k);
    if (!plat_exists(path)) return true;
  }
  path[len] = '\0';
  return false;
}

// The reply will not be stored: it is refused (the close rejects it, so the
// switch keeps it) and the failure recorded.
int16_t not_stored(Reply* reply) {
  xch_refusereply(reply);
  return err_fail(QV_ERR_FILE, kErrNotStored);
}

// The file could not be written to the disk in full (a full disk, a failed
// flush): refused as a file that cannot be stored, with its own text.
int16_t not_on_disk(Reply* reply) {
  xch_refusereply(reply);
  return err_fail(QV_ERR_FILE, kErrNotOnDisk);
}

}  // namespace

bool xch_safename(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/' || *p == ':' || plat_isseparator(*p)) return false;
  return true;
}

int16_t xch_savefile(Reply* reply, char* path, int mode) {
  char local[kSavePathSize] = "";
  char* target = path ? path : local;
  if (reply == nullptr) return err_fail(QV_ERR_FILE, kErrNotStored);
  Connection* c = reply->connection;
  if (c == nullptr || c->reply != reply) return err_fail(QV_ERR_RESOURCE, kErrNoExchange);

  std::size_t len = 0;
  while (len < kSavePathSize && target[len] != '\0') ++len;
  if (len > kMaxPath) return not_stored(reply);
  std::size_t name_at = 0;
  if (len == 0 || plat_isseparator(target[len - 1])) {
    // The name comes from the far end: it may only name a file in that directory.
    if (!xch_safename(reply->file_name)) return not_stored(reply);
    const std::size_t n = std::strlen(reply->file_name);
    if (len + n > kMaxPath) return not_stored(reply);
    std::memcpy(target + len, reply->file_name, n + 1);
    name_at = len;
    len += n;
  }
  if (len == 0) return not_stored(reply);

  bool append = false;
  if (plat_exists(target)) {
    switch (mode) {
      case kSaveAppend:
        append = true;
        break;
      case kSaveReplace:
        break;
      case kSaveNumbered:
        if (len + 4 <= kMaxPath) {
          if (!next_numbered(target, len)) return not_stored(reply);
          std::snprintf(reply->file_name, sizeof reply->file_name, "%s", target + name_at);
        }
        break;
      default:
        return not_stored(reply);
    }
  }

  char part[kSavePathSize + 16];
  std::snprintf(part, sizeof part, "%s%s", target, kPartSuffix);
  std::FILE* f = append ? plat_fopen(target, "ab") : plat_fopen(part, "wb");
  if (!f) return not_stored(reply);

  int16_t result = 0;
  const auto buffer = std::make_unique<uint8_t[]>(kSavePiece);
  while (xch_payloadleft(reply)) {
    uint32_t n = 0;
    const int16_t r = xch_readdata(reply, buffer.get(), kSavePiece, &n, kReportedPiece);
    // A short write (a full disk) must not pass for a stored file.
    if (n != 0 && std::fwrite(buffer.get(), 1, n, f) != n) {
      result = not_on_disk(reply);
      break;
    }
    if (r != 0) {
      result = r;  // the reply was refused where its reading failed
      break;
    }
  }
  // The file's data reaches the disk before it takes its name, and the name
  // before the caller may confirm the delivery: a power cut at any point
  // leaves the previous file or the whole new one, never a part under the name.
  if (result == 0 && plat_syncfile(f) != 0) result = not_on_disk(reply);
  if (std::fclose(f) != 0 && result == 0) result = not_on_disk(reply);
  if (append) return result;
  if (result == 0 && plat_rename(part, target) != 0) result = not_stored(reply);
  if (result != 0) {
    plat_remove(part);
    return result;
  }
  if (plat_syncdir(target) != 0) return not_on_disk(reply);
  return 0;
}
