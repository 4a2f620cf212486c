// The exports that connect, send requests, read replies and disconnect.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "api/client.h"
#include "api/client_calls.h"
#include "api/handle_calls.h"
#include "api/request_staging.h"
#include "api/state_exports.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "exchange/receive_loop.h"
#include "exchange/reply.h"
#include "exchange/request.h"
#include "qvapi.h"

namespace {

constexpr uint32_t kDiscardPiece = 16;

// The reply's failure becomes the library's error state; the host hears of it
// through the error event like any other failure, once: a transport failure
// was reported where it happened.
int take_reply_error(Client& c, const Received& got) {
  const ErrorPair& failure = got.failure;
  int16_t error_class = failure.error_class;
  if (got.reported)
    err_set(c.diag, failure.error_class, failure.error_code);
  else
    error_class = err_fail(c.diag, failure.error_class, failure.error_code);
  txt_copycut(c.status_text, sizeof c.status_text, c.diag.errors.text);
  return error_class;
}

// The payload an export hands over: a length of 0 with a non-empty text names
// the file to send; anything else is bytes in memory (an empty path too).
RequestPayload payload_of(const void* data, uint32_t length) {
  const char* text = static_cast<const char*>(data);
  if (length == 0 && text != nullptr && text[0] != '\0') return PayloadFile{text};
  return payload_bytes(data, length);
}

// A path ending in either separator names a directory, on every host.
bool is_separator(char c) { return c == '\\' || c == '/'; }

void begin_read(Client& s) {
  s.notice_pending = 0;
  s.result_pending = 0;
  s.settings.send_options = 0;
  s.status_text[0] = '\0';
}

// Waits for the reply of the current connection (without a limit of its own,
// so a reply or a failure always comes back).
Received await_reply(Client& c) {
  const Received got = !c.reply_in_hand.empty() ? std::exchange(c.reply_in_hand, Received{})
                                                : xch_receive(c.connections, c.connection, 0);
  c.notice_pending = got.reply != nullptr && got.reply->notice_flag != 0 ? 1 : 0;
  return got;
}

}  // namespace

int api_connect(Client& s) {
  if (api_incallback(s)) return kReentryRefused;
  if (s.connected == 1) return 0;
  s.reply_in_hand = Received{};
  s.call_status = 1;
  api_placecatalogue(s);
  const ErrorPair opened = xch_open(s.connections, "", &s.connection, api_settings(s));
  if (opened.failed()) {
    api_setforward(s);
    txt_copycut(s.status_text, sizeof s.status_text, err_text(s.diag, nullptr));
    s.call_status = static_cast<uint16_t>(opened.error_code);
    return opened.error_class;
  }
  s.connected = 1;
  api_settimeout(s, s.settings.reply_timeout);
  return 0;
}

// The start of every request: connect on demand, then the host's compress and
// encrypt choices become the connection's own for this and later requests.
static int prepare_request(Client& s, int compress, int encrypt, Connection** conn) {
  s.typed_request = 0;
  s.reply_in_hand = Received{};
  if (s.connected == 0) {
    const int result = api_connect(s);
    if (result != 0) return result;
  }
  *conn = s.connection;
  (*conn)->choices.compress = static_cast<uint8_t>(compress);
  (*conn)->choices.encrypt = static_cast<uint8_t>(encrypt);
  return 0;
}

void api_settimeout(Client& c, int seconds) {
  if (api_incallback(c)) return;
  if (c.connection != nullptr) c.connection->choices.timeout = static_cast<uint32_t>(seconds);
}

int api_send(Client& s, const void* data, unsigned int length, int compress, int encrypt, const char* source,
             const char* password, const char* item_name, int kind, int option, const char* subject) {
  if (api_incallback(s)) return kReentryRefused;
  s.call_status = 1;
  // A command cut to what fits would be another command, a mailbox name cut
  // to 8 characters another mailbox: refused whole, before anything is sent.
  if (!req_commandfits(static_cast<int16_t>(kind), data) ||
      !req_mailboxfits(static_cast<int16_t>(kind), item_name))
    return err_fail(s.diag, QV_ERR_ARGUMENT, kErrTooLong);
  Connection* conn = nullptr;
  if (const int result = prepare_request(s, compress, encrypt, &conn); result != 0) return result;
  s.call_status = 1;
  const StagedRequest staged = req_stage(s, static_cast<int16_t>(kind), data, length);
  int16_t result = xch_send(conn, {.payload = payload_of(staged.data, staged.length),
                                   .source_id = source,
                                   .password = password,
                                   .options = s.settings.send_options,
                                   .kind = staged.request_kind,
                                   .option = static_cast<uint8_t>(option),
                                   .subject = subject,
                                   .item_name = item_name != nullptr ? item_name : ""});
  if (result != 0) return result;
  return xch_flush(conn).error_class;
}

int api_sendfile(Client& s, const char* file_path, int compress, int encrypt, const char* source,
                 const char* password, const char* item_name, int kind, int option, const char* subject) {
  if (api_incallback(s)) return kReentryRefused;
  if (!req_mailboxfits(static_cast<int16_t>(kind), item_name)) return err_fail(s.diag, QV_ERR_ARGUMENT, kErrTooLong);
  Connection* conn = nullptr;
  if (const int result = prepare_request(s, compress, encrypt, &conn); result != 0) return result;
  // Only the kind is staged: the payload is the file, whatever the kind.
  const StagedRequest staged = req_stage(s, static_cast<int16_t>(kind), file_path, 0);
  return xch_send(conn, {.payload = payload_of(file_path, 0),
                         .source_id = source,
                         .password = password,
                         .options = s.settings.send_options,
                         .kind = staged.request_kind,
                         .option = static_cast<uint8_t>(option),
                         .subject = subject,
                         .item_name = item_name != nullptr ? item_name : ""});
}

int api_get(Client& s, void* buffer, unsigned int capacity, unsigned int* received, unsigned int* reference) {
  if (api_incallback(s)) return kReentryRefused;
  begin_read(s);
  const Received got = await_reply(s);
  s.call_status = 1;
  if (got.failed()) {
    s.call_status = 0;
    return take_reply_error(s, got);
  }
  Reply* const reply = got.reply;
  // No buffer holds nothing.
  if (buffer == nullptr) capacity = 0;
  if (capacity < reply->data_size) {
    // Nothing is read: the reply waits for a call whose buffer holds it.
    char needed[96];
    std::snprintf(needed, sizeof needed, "the reply needs %lu bytes, the buffer holds %u",
                  static_cast<unsigned long>(reply->data_size), capacity);
    return err_fail(s.diag, QV_ERR_RESOURCE, kErrBufferTooSmall, needed);
  }
  uint32_t count = 0;
  if (received != nullptr) *received = 0;
  if (s.typed_request == 1 && reply->result_flag != 0) s.result_pending = 1;
  // Every byte the frame carries is delivered, as far as the buffer holds.
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (xch_payloadleft(reply)) {
    uint32_t delivered = 0;
    const int16_t result = xch_readdata(reply, out + count, capacity - count, &delivered);
    count += delivered;
    if (received != nullptr) *received = count;
    if (result != 0) return result;
  }
  if (reference != nullptr) *reference = reply_reference(reply);
  return 0;
}

int api_getfile(Client& c, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option) {
  return api_getfile_saving(c, path, reference, kind, option, kSaveReplace);
}

int api_getfile_saving(Client& s, char* path, unsigned int* reference, unsigned char* kind, unsigned char* option,
                       int save_mode, bool* none_waits) {
  if (none_waits != nullptr) *none_waits = false;
  if (api_incallback(s)) return kReentryRefused;
  begin_read(s);
  const Received got = await_reply(s);
  Reply* const reply = got.reply;

  // A failure without a reply of its own reads as kind 0, option 0.
  uint8_t mapped = static_cast<uint8_t>(reply != nullptr ? reply->reply_kind & 0xFF : 0);
  req_replykind(mapped, &mapped);
  if (kind != nullptr) *kind = mapped;
  if (option != nullptr) *option = reply != nullptr ? reply->reply_option : 0;

  if (mapped == 0 && !got.failed()) {
    // Kind 0 says the reply carries no file: the empty answer to a Fetch when
    // nothing waits, which stays accepted. Kinds whose low byte is 0 (256,
    // 512, ...) look the same here; a reply that carries bytes or names a
    // file is such a document, and the host does not get it from this call:
    // it is refused, so the switch keeps it.
    uint8_t discard[kDiscardPiece];
    uint32_t carried = 0;
    while (xch_payloadleft(reply)) {
      uint32_t delivered = 0;
      const int16_t result = xch_readdata(reply, discard, kDiscardPiece, &delivered);
      carried += delivered;
      if (result != 0) return result;
    }
    // Such a document is told apart from "nothing waits" by its own code
    // and its reference, so that a host does not stop while documents wait.
    const bool document = carried != 0 || reply->data_size != 0 || reply->file_name[0] != '\0';
    if (document) {
      xch_refusereply(reply);
      if (reference != nullptr) *reference = reply_reference(reply);
    }
    const int16_t result = err_fail(s.diag, QV_ERR_SEQUENCE, document ? kErrKindNoFile : kErrNoFile);
    txt_copycut(s.status_text, sizeof s.status_text, s.diag.errors.text);
    if (none_waits != nullptr) *none_waits = !document;
    return result;
  }
  if (got.failed()) return take_reply_error(s, got);

  // Every way out before the file is stored leaves the reply refused, so the
  // close rejects it and the switch keeps it.
  if (path == nullptr) {
    xch_refusereply(reply);
    return err_fail(s.diag, QV_ERR_ARGUMENT, kErrNotStored, "no path given");
  }
  // The host's buffer is taken to hold kSavePathSize bytes; a text without a
  // terminator inside it is not a path.
  std::size_t given = 0;
  while (given < kSavePathSize && path[given] != '\0') ++given;
  if (given == kSavePathSize) {
    xch_refusereply(reply);
    return err_fail(s.diag, QV_ERR_ARGUMENT, kErrNotStored, "the path is too long");
  }

  // The name is appended in a copy, since the host's text may not have room.
  char full[kSavePathSize];
  std::memcpy(full, path, given + 1);
  const bool names_directory = given == 0 || is_separator(path[given - 1]);
  const int16_t result = xch_savefile(reply, full, save_mode);
  // The name used goes into the host's text only where the host asked for
  // it: a path ending in a separator. An empty path promises no room.
  // A numbered name is handed back too: only the handle API asks for one,
  // with a buffer of its own.
  const bool renamed = names_directory || save_mode == kSaveNumbered;
  if (renamed && given > 0) std::memcpy(path + given, full + given, std::strlen(full + given) + 1);
  if (result != 0) return result;
  if (reference != nullptr) *reference = reply_reference(reply);
  return 0;
}

int api_sendget(Client& c, const void* data, unsigned int length, int compress, int encrypt, const char* source,
                const char* password, const char* item_name, int kind, int option, const char* subject,
                void* buffer, unsigned int capacity, unsigned int* received, unsigned int* reference) {
  if (api_incallback(c)) return kReentryRefused;
  const int result = api_send(c, data, length, compress, encrypt, source, password, item_name, kind, option, subject);
  if (result != 0) return result;
  return api_get(c, buffer, capacity, received, reference);
}

int api_disconnect(Client& s) {
  if (api_incallback(s)) return kReentryRefused;
  s.reply_in_hand = Received{};
  if (s.connected == 1) {
    // The update pass runs on the connection before it closes, and decides
    // how its close answers the last reply.
    Connection* conn = s.connection;
    xch_close(conn, xch_updatepass(conn, xch_closeanswer(conn)));
  }
  s.connected = 0;
  return 0;
}

int api_end(Client& c) {
  if (api_incallback(c)) return kReentryRefused;
  if (c.connected == 1) api_disconnect(c);
  return 0;
}

extern "C" {

QV_API int QV_CALL qv_connect(void) { return api_connect(api_default_client()); }

QV_API void QV_CALL qv_settimeout(int seconds) { api_settimeout(api_default_client(), seconds); }

QV_API int QV_CALL qv_send(const void* data, unsigned int length, int compress, int encrypt,
                           const char* source, const char* password, const char* item_name,
                           int kind, int option, const char* subject) {
  return api_send(api_default_client(), data, length, compress, encrypt, source, password, item_name, kind, option,
                  subject);
}

QV_API int QV_CALL qv_sendfile(const char* file_path, int compress, int encrypt, const char* source,
                               const char* password, const char* item_name, int kind, int option,
                               const char* subject) {
  return api_sendfile(api_default_client(), file_path, compress, encrypt, source, password, item_name, kind, option,
                      subject);
}

QV_API int QV_CALL qv_get(void* buffer, unsigned int capacity, unsigned int* received,
                          unsigned int* reference) {
  return api_get(api_default_client(), buffer, capacity, received, reference);
}

QV_API int QV_CALL qv_getfile(char* path, unsigned int* reference, unsigned char* kind,
                              unsigned char* option) {
  return api_getfile(api_default_client(), path, reference, kind, option);
}

QV_API int QV_CALL qv_sendget(const void* data, unsigned int length, int compress, int encrypt,
                              const char* source, const char* password, const char* item_name,
                              int kind, int option, const char* subject, void* buffer,
                              unsigned int capacity, unsigned int* received,
                              unsigned int* reference) {
  return api_sendget(api_default_client(), data, length, compress, encrypt, source, password, item_name, kind,
                     option, subject, buffer, capacity, received, reference);
}

QV_API int QV_CALL qv_disconnect(void) { return api_disconnect(api_default_client()); }

QV_API int QV_CALL qv_end(void) { return api_end(api_default_client()); }

}  // extern "C"
