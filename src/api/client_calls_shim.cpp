// Interim: the calls of client_calls.h over the exports, with the caller's
// Client put in force for the call (one thread at a time).
#include <cstdio>

#include "api/client_calls.h"
#include "api/handle_calls.h"
#include "api/request_staging.h"
#include "api/state_exports.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/reply.h"
#include "platform/files.h"
#include "settings/ini_reader.h"
#include "settings/settings_provider.h"

namespace {

using InForce = ClientInPlace;

}  // namespace

// The InForce guard puts c in force for as long as it lives, which is until qv_connect has
// returned, so the export acts on c and not on whichever Client was in force before; every call
// below in this file follows the same pattern.
int api_connect(Client& c) {
  const InForce f(c);
  return qv_connect();
}

int api_disconnect(Client& c) {
  const InForce f(c);
  return qv_disconnect();
}

void api_settimeout(Client& c, int seconds) {
  const InForce f(c);
  qv_settimeout(seconds);
}

int api_send(Client& c, const void* data, unsigned int length, int compress, int encrypt, const char* source,
             const char* password, const char* item_name, int kind, int option, const char* subject) {
  const InForce f(c);
  return qv_send(data, length, compress, encrypt, source, password, item_name, kind, option, subject);
}

int api_sendfile(Client& c, const char* file_path, int compress, int encrypt, const char* source,
                 const char* password, const char* item_name, int kind, int option, const char* subject) {
  const InForce f(c);
  return qv_sendfile(file_path, compress, encrypt, source, password, item_name, kind, option, subject);
}

int api_get(Client& c, void* buffer, unsigned int capacity, unsigned int* received, unsigned int* reference) {
  const InForce f(c);
  return qv_get(buffer, capacity, received, reference);
}

int api_getfile(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option) {
  const InForce f(c);
  return qv_getfile(path, reference, kind, option);
}

// Forwards to the form without a Client, passing the save mode through, while c is in force.
int api_getfile_saving(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option,
                       int save_mode) {
  const InForce f(c);
  return api_getfile_saving(path, reference, kind, option, save_mode);
}

namespace {

// The reply of the exchange: the one read to its end (the connection idle
// with its last reply), or the one awaited.
Reply* current_reply(Client& c) {
  // When the connection is open, idle and still holds its last reply, that reply has been read to
  // its end and is returned without waiting; in every other case, including no current connection,
  // xch_receive is asked for the awaited reply.
  Connection* conn = c.connection;
  if (conn != nullptr && conn->in_use && conn->exchange.phase == ExchangePhase::Idle && conn->exchange.reply != nullptr)
    return conn->exchange.reply.get();
  return xch_receive(conn, 0);
}

}  // namespace

int api_replyfacts(Client& c, ReplyFacts* facts) {
  const InForce f(c);
  Reply* reply = current_reply(c);
  // A failed reply goes to qv_get with no buffer, so its error is recorded and returned exactly as
  // the export does it.
  if (reply->error_class != 0) return qv_get(nullptr, 0, nullptr, nullptr);
  facts->size = reply->data_size;
  facts->reference = reply_reference(reply);
  // Only the low byte of reply_kind is mapped, in place, by req_replykind.
  uint8_t mapped = static_cast<uint8_t>(reply->reply_kind & 0xFF);
  req_replykind(mapped, &mapped);
  facts->kind = mapped;
  facts->option = reply->reply_option;
  facts->notice = reply->notice_flag != 0 ? 1 : 0;
  facts->result = reply->result_flag != 0 ? 1 : 0;
  // snprintf cuts the name to the field's size and always ends it with a terminator.
  std::snprintf(facts->file_name, sizeof facts->file_name, "%s", reply->file_name);
  return 0;
}

int api_readpiece(Client& c, void* buffer, unsigned int capacity, unsigned int* count) {
  const InForce f(c);
  *count = 0;
  Reply* reply = current_reply(c);
  if (reply->error_class != 0) return qv_get(nullptr, 0, nullptr, nullptr);
  // The end of the payload is checked before the buffer, so a null buffer at the end gives 0 with
  // *count 0 rather than an error.
  if (!xch_payloadleft(reply)) return 0;
  if (buffer == nullptr || capacity == 0) return err_fail(QV_ERR_ARGUMENT, kErrBufferTooSmall, "no room for a piece");
  return xch_readdata(reply, static_cast<uint8_t*>(buffer), capacity, count);
}

int api_settingitem(Client& c, int item, char* answer) {
  const InForce f(c);
  return api_settings()("", item, answer);
}

int api_probesettings(Client& c, int* os_error) {
  const InForce f(c);
  if (cfg_probesettings(c.settings.source, os_error) == 0) return 0;
  // As qv_init: the file's path and the system's reason.
  char path[1024];
  // If the path cannot be made native, it is shown as the settings source holds it.
  if (!plat_nativepath(c.settings.source.path(), path, sizeof path))
    std::snprintf(path, sizeof path, "%s", c.settings.source.path());
  char reason[256];
  plat_errortext(*os_error, reason, sizeof reason);
  char detail[kErrorDetailSize];
  // The detail reads as the path followed by the system's reason in parentheses.
  std::snprintf(detail, sizeof detail, "%s (%s)", path, reason);
  return err_fail(QV_ERR_CONFIG, kErrSettingsFile, detail);
}
