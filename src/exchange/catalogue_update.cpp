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
#include "exchange/receive_loop.h"
#include "exchange/reply.h"
#include "exchange/request.h"
#include "exchange/request_codes.h"
#include "platform/files.h"

namespace {

constexpr const char* kInboxFile = "$$inbox.txt";
constexpr const char* kUpdateDir = "kreupdt";
constexpr const char* kUpdateMarker = "|252|";
constexpr const char* kItemName = "VUDU0000";
constexpr std::size_t kListLine = 1024;

// Puts a fetched catalogue in place, keeping the previous one as the backup.
// The place is the catalogue the library reads its texts from: the library's
// directory when one is set, else the current directory. False when the new
// catalogue's name could not be put on the disk: the update is then not
// confirmed, and the switch offers it again.
bool install_catalogue(Connection& conn, const char* fetched) {
  MessageCatalogue& catalogue = conn.diag().catalogue;
  char current[kSavePathSize + 16];
  char backup[kSavePathSize + 16];
  const char* const dir = catalogue.dir;
  const bool in_dir = dir[0] != '\0';
  std::snprintf(current, sizeof current, "%s%smessage.cfg", dir, in_dir ? "\\" : "");
  std::snprintf(backup, sizeof backup, "%s%smessage.bck", dir, in_dir ? "\\" : "");
  plat_remove(backup);
  const bool had_catalogue = plat_rename(current, backup) == 0;
  // Without the new file in place the previous catalogue goes back.
  const bool installed = plat_rename(fetched, current) == 0;
  if (!installed && had_catalogue) plat_rename(backup, current);
  err_catalogue_changed(catalogue);
  return installed && plat_syncdir(conn.seams(), current) == 0;
}

enum class Fetched { Next, PassEnds };

// Fetches one waiting update.
Fetched fetch_one(Connection* conn) {
  err_report<Event::CatalogueUpdating>(conn->diag());
  if (xch_send(conn, {.payload = payload_bytes("252|", 4),
                      .source_id = conn->choices.source_id,
                      .password = conn->choices.password,
                      .subject = "FetchUpdate",
                      .item_name = kItemName,
                      .package_code = conn->config().defaults.client_code}) != 0)
    return Fetched::PassEnds;
  const Received got = xch_receive(conn->table(), conn, 0);
  if (got.empty()) return Fetched::Next;
  Reply* reply = got.reply;
  if (got.failed() || reply->status_byte != 0 || reply->file_name[0] == '\0') return Fetched::PassEnds;
  if (!xch_safename(reply->file_name)) {
    err_fail(conn->diag(), QV_ERR_FILE, kErrUnsafeName, reply->file_name);
    return Fetched::PassEnds;
  }
  plat_mkdir(kUpdateDir);
  char path[kSavePathSize];
  std::snprintf(path, sizeof path, "%s\\", kUpdateDir);
  if (xch_savefile(reply, path, kSaveReplace) != 0) return Fetched::PassEnds;
  // Any other file fetched stays in kreupdt for whoever asked for it.
  if (txt_equalnocase(reply->file_name, "message.cfg") && !install_catalogue(*conn, path)) {
    err_fail(conn->diag(), QV_ERR_FILE, kErrNotOnDisk);
    return Fetched::PassEnds;
  }
  return Fetched::Next;
}

}  // namespace

bool xch_inboxlist(Connection* conn, const char* source_id, const char* second) {
  if (conn == nullptr) return false;
  char text[kSavePathSize];
  // Each text is held to the 255 characters a frame can carry, so the whole fits.
  const char* const client_code = conn->config().defaults.client_code;
  const int n = std::snprintf(text, sizeof text, "%.255s|%.255s|%.39s|", source_id ? source_id : "",
                              second ? second : "", client_code);
  if (n < 0) return false;
  if (xch_send(conn, {.payload = payload_bytes(text, static_cast<uint32_t>(n)),
                      .kind = kWireKindInboxList,
                      .subject = "InboxList",
                      .item_name = kItemName,
                      .package_code = client_code}) != 0)
    return false;
  const Received got = xch_receive(conn->table(), conn, 0);
  Reply* reply = got.reply;
  // A refused frame, a time-out or a status from the switch is no list.
  if (reply == nullptr || got.failed() || reply->status_byte != 0) return false;
  char path[kSavePathSize];
  std::snprintf(path, sizeof path, "%s", kInboxFile);
  xch_savefile(reply, path, kSaveReplace);
  return true;
}

bool xch_fetchupdate(Connection* conn) {
  if (conn == nullptr || !xch_inboxlist(conn, conn->choices.source_id, nullptr)) return false;
  FileHolder list(plat_fopen(kInboxFile, "r"));
  if (!list) return false;
  bool complete = true;
  char line[kListLine];
  // Every line is examined; a line longer than the buffer is read in pieces.
  while (complete && std::fgets(line, sizeof line, list.get())) {
    if (std::strstr(line, kUpdateMarker) != nullptr && fetch_one(conn) == Fetched::PassEnds) complete = false;
  }
  list.reset();
  plat_remove(kInboxFile);
  return complete;
}

namespace {

// The last reply asks for the catalogue update pass and the connection allows it.
bool update_wanted(const Connection& conn) {
  return conn.exchange.reply != nullptr && conn.exchange.reply->update_flag != 0 && conn.config().auto_update == 1;
}

}  // namespace

CloseAnswer xch_updatepass(Connection* conn, CloseAnswer answer) {
  if (conn == nullptr || answer != CloseAnswer::Confirm || !update_wanted(*conn)) return answer;
  // The pass's own last reply is held to the same rule as the one that asked for it.
  if (!xch_fetchupdate(conn) || xch_inputwaiting(conn)) return CloseAnswer::Reject;
  return CloseAnswer::Confirm;
}
