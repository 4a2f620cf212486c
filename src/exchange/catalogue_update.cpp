// The catalogue update run at the close of a connection: the inbox list, and
// for every waiting update the file fetched into "kreupdt"; a new message.cfg
// replaces the catalogue the library reads, which is kept as message.bck.
#include "exchange/catalogue_update.h"

#include <cstdio>
#include <cstring>

#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "exchange/connection.h"
#include "exchange/reply.h"
#include "exchange/request.h"
#include "platform/files.h"
#include "settings/library_defaults.h"

namespace {

constexpr const char* kInboxFile = "$$inbox.txt";
constexpr const char* kUpdateDir = "kreupdt";
constexpr const char* kUpdateMarker = "|252|";
constexpr const char* kItemName = "VUDU0000";
constexpr std::size_t kListLine = 1024;

// The pass sends its requests under the client code; the connection's own
// package code is back on every way out.
class PackageCodeSwap {
 public:
  explicit PackageCodeSwap(Connection* conn) : conn_(conn) {
    std::memcpy(kept_, conn->package_code, sizeof kept_);
    std::snprintf(conn->package_code, sizeof conn->package_code, "%s", cfg_defaults().client_code);
  }
  ~PackageCodeSwap() { std::memcpy(conn_->package_code, kept_, sizeof kept_); }
  PackageCodeSwap(const PackageCodeSwap&) = delete;
  PackageCodeSwap& operator=(const PackageCodeSwap&) = delete;

 private:
  Connection* conn_;
  char kept_[sizeof Connection::package_code];
};

// Puts a fetched catalogue in place, keeping the previous one as the backup.
// The place is the catalogue the library reads its texts from: the library's
// directory when one is set, else the current directory. False when the new
// catalogue's name could not be put on the disk: the update is then not
// confirmed, and the switch offers it again.
bool install_catalogue(const char* fetched) {
  char current[kSavePathSize + 16];
  char backup[kSavePathSize + 16];
  const char* const dir = err_catalogue().dir;
  const bool in_dir = dir[0] != '\0';
  std::snprintf(current, sizeof current, "%s%smessage.cfg", dir, in_dir ? "\\" : "");
  std::snprintf(backup, sizeof backup, "%s%smessage.bck", dir, in_dir ? "\\" : "");
  plat_remove(backup);
  const bool had_catalogue = plat_rename(current, backup) == 0;
  // Without the new file in place the previous catalogue goes back.
  const bool installed = plat_rename(fetched, current) == 0;
  if (!installed && had_catalogue) plat_rename(backup, current);
  err_catalogue_changed();
  return installed && plat_syncdir(current) == 0;
}

// What xch_fetchupdate gives back when a fetch ended the pass early.
constexpr int16_t kPassEnded = -4;
// What it gives back when the inbox list was asked for but not stored.
constexpr int16_t kNoInboxList = -1;

enum class Fetched { Next, PassEnds };

// Fetches one waiting update.
Fetched fetch_one(Connection* conn) {
  err_report(5, 1021);
  if (xch_send(conn, {.payload = payload_bytes("252|", 4),
                      .source_id = conn->source_id,
                      .password = conn->password,
                      .subject = "FetchUpdate",
                      .item_name = kItemName}) != 0)
    return Fetched::PassEnds;
  Reply* reply = xch_receive(conn, 0);
  if (reply == nullptr) return Fetched::Next;
  if (reply->error_class != 0 || reply->status_byte != 0 || reply->file_name[0] == '\0') return Fetched::PassEnds;
  if (!xch_safename(reply->file_name)) {
    err_fail(QV_ERR_FILE, kErrNotStored);
    return Fetched::PassEnds;
  }
  plat_mkdir(kUpdateDir);
  char path[kSavePathSize];
  std::snprintf(path, sizeof path, "%s\\", kUpdateDir);
  if (xch_savefile(reply, path, kSaveReplace) != 0) return Fetched::PassEnds;
  // Any other file fetched stays in kreupdt for whoever asked for it.
  if (txt_equalnocase(reply->file_name, "message.cfg") && !install_catalogue(path)) {
    err_fail(QV_ERR_FILE, kErrNotOnDisk);
    return Fetched::PassEnds;
  }
  return Fetched::Next;
}

}  // namespace

int16_t xch_inboxlist(Connection* conn, const char* source_id, const char* second) {
  char text[kSavePathSize];
  // Each text is held to the 255 characters a frame can carry, so the whole fits.
  const int n = std::snprintf(text, sizeof text, "%.255s|%.255s|%.39s|", source_id ? source_id : "",
                              second ? second : "", cfg_defaults().client_code);
  if (n < 0) return 0;
  const int16_t sent = xch_send(conn, {.payload = payload_bytes(text, static_cast<uint32_t>(n)),
                                       .kind = 30,
                                       .subject = "InboxList",
                                       .item_name = kItemName});
  if (sent != 0) return sent;
  Reply* reply = xch_receive(conn, 0);
  if (reply == nullptr) return 0;
  if (reply->status_byte != 0) return reply->status_byte;
  // A refused frame or a time-out is no list.
  if (reply->error_class != 0) return reply->error_class;
  char path[kSavePathSize];
  std::snprintf(path, sizeof path, "%s", kInboxFile);
  xch_savefile(reply, path, kSaveReplace);
  return 0;
}

namespace {

// The last reply asks for the catalogue update pass and the connection allows it.
bool update_wanted(const Connection& conn) {
  return conn.reply != nullptr && conn.reply->update_flag != 0 && conn.auto_update == 1;
}

}  // namespace

int16_t xch_fetchupdate(Connection* conn) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  PackageCodeSwap swap(conn);
  const int16_t listed = xch_inboxlist(conn, conn->source_id, nullptr);
  if (listed != 0) return listed;

  std::FILE* list = plat_fopen(kInboxFile, "r");
  if (!list) return kNoInboxList;
  int16_t result = 0;
  char line[kListLine];
  // Every line is examined; a line longer than the buffer is read in pieces.
  while (result == 0 && std::fgets(line, sizeof line, list)) {
    if (std::strstr(line, kUpdateMarker) != nullptr && fetch_one(conn) == Fetched::PassEnds) result = kPassEnded;
  }
  std::fclose(list);
  plat_remove(kInboxFile);
  return result;
}

CloseAnswer xch_updatepass(Connection* conn, CloseAnswer answer) {
  if (conn == nullptr || answer != CloseAnswer::Confirm || !update_wanted(*conn)) return answer;
  // The pass's own last reply is held to the same rule as the one that asked for it.
  if (xch_fetchupdate(conn) != 0 || xch_inputwaiting(conn)) return CloseAnswer::Reject;
  return CloseAnswer::Confirm;
}
