// The connection: its record and the table of ten slots, the set-up from a
// profile, the transitions of its exchange, the exchange's calls of the
// transport, and the close that tells the switch how the last reply was taken.
#include "exchange/connection.h"

#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "diag/text_number.h"
#include "exchange/frames.h"
#include "platform/clock.h"
#include "settings/library_defaults.h"
#include "transport/transport.h"
#include "transport/transport_context.h"

namespace {

// The low 8 bits of a decimal answer.
uint8_t low8(const char* text) { return static_cast<uint8_t>(txt_decimal(text) & 0xFF); }

Connection* free_slot(Connections& all) {
  for (Connection& slot : all.slots)
    if (!slot.in_use) return &slot;
  return nullptr;
}

enum class AutoUpdateAnswer { None, Yes, Other };

// The profile's configuration, read before the slot is taken: nothing, or
// the failure raised.
ErrorPair read_config(Diagnostics& diag, const char* name, SettingsProvider provider, const LibraryDefaults& defaults,
                      ConnectionConfig& config) {
  config.settings = provider;
  config.defaults = defaults;
  config.choices.timeout = static_cast<uint32_t>(config.defaults.default_timeout);

  if (!cfg_ask(provider, name, kItemPackageCode, config.package_code, sizeof config.package_code)) {
    if (config.defaults.default_package_code[0] == '\0') return err_failpair(diag, QV_ERR_CONFIG, kErrNoPackageCode);
    txt_copycut(config.package_code, sizeof config.package_code, config.defaults.default_package_code);
  }

  txt_copycut(config.profile_name, sizeof config.profile_name, name);

  RequestChoices& choices = config.choices;
  cfg_ask(provider, name, kItemSourceId, choices.source_id, sizeof choices.source_id);
  cfg_ask(provider, name, kItemPassword, choices.password, sizeof choices.password);

  char update_word[20] = {};
  AutoUpdateAnswer update = AutoUpdateAnswer::None;
  if (cfg_ask(provider, name, kItemAutoUpdate, update_word, sizeof update_word))
    update = txt_equalnocase(update_word, "y") ? AutoUpdateAnswer::Yes : AutoUpdateAnswer::Other;

  if (!cfg_ask(provider, name, kItemTransport, config.transport_name, sizeof config.transport_name))
    return err_failpair(diag, QV_ERR_CONFIG, kErrNoTransportItem);

  if (std::strcmp(config.transport_name, "IP") == 0) {
    config.auto_update = update != AutoUpdateAnswer::Other ? 1 : 0;
  } else {
    config.auto_update = update == AutoUpdateAnswer::Yes ? 1 : 0;
    char dial_word[20] = {};
    if (!cfg_ask(provider, name, kItemDialMode, dial_word, sizeof dial_word))
      return err_failpair(diag, QV_ERR_CONFIG, kErrConnectionType);
    if (txt_equalnocase(dial_word, "dialup"))
      config.dial_mode = 1;
    else if (txt_equalnocase(dial_word, "radiopad"))
      config.dial_mode = 2;
    else if (txt_equalnocase(dial_word, "x25"))
      config.dial_mode = 3;
    else
      return err_failpair(diag, QV_ERR_CONFIG, kErrConnectionType);
  }

  char number[40] = {};
  if (cfg_ask(provider, name, kItemCompress, number, sizeof number)) choices.compress = low8(number);
  if (cfg_ask(provider, name, kItemEncrypt, number, sizeof number)) {
    choices.encrypt = low8(number);
    config.cipher_variant = 0;
  }
  // Only the low 8 bits are taken here; the connecting export applies the
  // full reply time-out right after a successful open.
  if (cfg_ask(provider, name, kItemReplyTimeout, number, sizeof number)) choices.timeout = low8(number);
  return {};
}

}  // namespace

ErrorPair xch_newconnection(Connections& all, const ConnectionConfig& config, Connection** out) {
  Connection* slot = free_slot(all);
  if (slot == nullptr) return err_failpair(all.diag, QV_ERR_RESOURCE, kErrNoSlot);
  *slot = Connection(static_cast<uint16_t>(slot - all.slots), config, all);
  *out = slot;
  return {};
}

int16_t xch_freeconnection(Connection* conn) {
  if (conn != nullptr) conn->in_use = false;
  return 0;
}

ErrorPair xch_open(Connections& all, const char* profile, Connection** out, SettingsProvider provider) {
  if (out == nullptr) return {QV_ERR_ARGUMENT, 0};  // nowhere to put it: nothing is recorded
  *out = nullptr;

  if (!all.defaults_loaded) {
    cfg_loaddefaults(all.defaults, provider);  // an unanswered item keeps its default: it never fails
    // Without a settings path (no qv_init yet) nothing could be read: the
    // defaults are loaded again once there is one.
    all.defaults_loaded = provider.has_file();
  }

  char name[sizeof(ConnectionConfig::profile_name)] = {};
  txt_copycut(name, sizeof name,
              (profile != nullptr && profile[0] != '\0') ? profile : all.defaults.default_profile);

  err_report<Event::ConnectingWithProfile>(all.diag, static_cast<const char*>(name));

  // No free slot fails before the profile is read.
  if (free_slot(all) == nullptr) return err_failpair(all.diag, QV_ERR_RESOURCE, kErrNoSlot);
  ConnectionConfig config;
  if (const ErrorPair read = read_config(all.diag, name, provider, all.defaults, config); read.failed()) return read;

  err_report<Event::OpeningTransport>(all.diag);

  Connection* conn = nullptr;
  if (const ErrorPair taken = xch_newconnection(all, config, &conn); taken.failed()) return taken;
  const ErrorPair opened = drv_open(all.transports, conn->config().profile_name, &conn->transport, provider);
  if (opened.failed()) {
    conn->transport = nullptr;
    xch_freeconnection(conn);
    return opened;
  }

  err_report<Event::Connected>(all.diag);
  *out = conn;
  return {};
}

namespace {

// A reply is attached and its reading has not come to an end.
bool reply_unfinished(const Connection& c) {
  return c.exchange.reply != nullptr &&
         (c.exchange.phase == ExchangePhase::AwaitingReply || c.exchange.phase == ExchangePhase::ReadingPayload);
}

}  // namespace

bool xch_canrequest(const Connection& c) {
  return c.exchange.phase == ExchangePhase::Idle || c.exchange.phase == ExchangePhase::OutOfStep;
}

bool xch_inexchange(const Connection& c) {
  return c.exchange.phase == ExchangePhase::Sending || c.exchange.phase == ExchangePhase::AwaitingReply ||
         c.exchange.phase == ExchangePhase::ReadingPayload;
}

void xch_requeststarted(Connection& c) {
  c.exchange.phase = ExchangePhase::Sending;
  c.exchange.verdict = ReplyVerdict::None;  // the previous reply is released with it
}

void xch_requestdropped(Connection& c) {
  if (c.exchange.phase == ExchangePhase::Sending) c.exchange.phase = ExchangePhase::Idle;
}

void xch_requestwritten(Connection& c) {
  if (c.exchange.phase == ExchangePhase::Sending) c.exchange.phase = ExchangePhase::AwaitingReply;
}

void xch_replyaccepted(Connection& c) {
  c.exchange.phase = ExchangePhase::ReadingPayload;
  c.exchange.verdict = ReplyVerdict::Accepted;
}

void xch_replynoroom(Connection& c) {
  c.exchange.verdict = ReplyVerdict::Refused;
  c.exchange.phase = ExchangePhase::OutOfStep;
}

void xch_replyrefused(Connection& c) { c.exchange.verdict = ReplyVerdict::Refused; }

void xch_replyread(Connection& c) {
  if (c.exchange.phase == ExchangePhase::ReadingPayload) c.exchange.phase = ExchangePhase::Idle;
}

void xch_replytimedout(Connection& c) {
  if (reply_unfinished(c)) c.exchange.verdict = ReplyVerdict::Refused;
  c.exchange.phase = ExchangePhase::OutOfStep;
}

void xch_backinstep(Connection& c) {
  if (c.exchange.phase == ExchangePhase::OutOfStep) c.exchange.phase = ExchangePhase::Idle;
}

void xch_exchangefailed(Connection& c) {
  if (reply_unfinished(c)) c.exchange.verdict = ReplyVerdict::Refused;
  c.exchange.phase = ExchangePhase::Failed;
}

namespace {

// Scratch room for input that is read only to be thrown away.
constexpr uint32_t kDrainPiece = 256;

bool usable(const TransportHandle* transport) {
  return transport != nullptr && transport->driver != nullptr;
}

}  // namespace

ErrorPair xch_read(Connection& c, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  if (count) *count = 0;
  TransportHandle* const transport = c.transport;
  if (!usable(transport) || !transport->driver->read) return err_failpair(c.diag(), QV_ERR_COMM, kErrTransport);
  uint32_t got = 0;
  const ErrorPair result = transport->driver->read(transport->handle, buffer, capacity, &got, wait_ms);
  // A driver never hands back more than it was offered room for.
  if (got > capacity) got = capacity;
  if (count) *count = got;
  return result;
}

ErrorPair xch_write(Connection& c, const uint8_t* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  TransportHandle* const transport = c.transport;
  if (!usable(transport) || !transport->driver->write) return err_failpair(c.diag(), QV_ERR_COMM, kErrTransport);
  uint32_t put = 0;
  const DriverResult result = transport->driver->write(transport->handle, data, length, &put);
  if (put > length) put = length;
  if (count) *count = put;
  // A driver may refuse a write without raising it (a failed TCP send): it is
  // raised here as the line's failure, so the host always sees a class with a
  // code and a text.
  if (result.note == DriverNote::WriteUnraised) return err_failpair(c.diag(), QV_ERR_COMM, kErrReceive);
  return result.failure;
}

ErrorPair xch_writeall(Connection& c, const uint8_t* data, uint32_t n, uint64_t deadline) {
  if (!usable(c.transport)) return err_failpair(c.diag(), QV_ERR_COMM, kErrTransport);
  uint32_t done = 0;
  while (done < n) {
    uint32_t put = 0;
    const ErrorPair written = xch_write(c, data + done, n - done, &put);
    if (written.failed()) return written;
    done += put;
    if (put > 0) continue;
    // Nothing taken: the transport must get on with its own work (the link's
    // acknowledgements) before there is room, and it is given until the
    // deadline; then the write has failed.
    const ErrorPair polled = xch_poll(c, kTransportWriteWaitMs);
    if (polled.failed()) return polled;
    if (xch_overdue(c.seams(), deadline)) return err_failpair(c.diag(), QV_ERR_COMM, kErrTransport);
  }
  return {};
}

// Throws away input that is already there, before a new request. Only bytes
// that have arrived are taken, so draining never waits for the peer.
ErrorPair xch_drain(Connection& c) {
  if (!usable(c.transport)) return err_failpair(c.diag(), QV_ERR_COMM, kErrTransport);
  uint8_t scratch[kDrainPiece];
  for (;;) {
    uint32_t got = 0;
    const ErrorPair read = xch_read(c, scratch, sizeof scratch, &got, 0);
    if (read.failed()) return read;
    if (got == 0) return {};
  }
}

ErrorPair xch_poll(Connection& c, uint32_t wait_ms) {
  TransportHandle* const transport = c.transport;
  if (!usable(transport) || !transport->driver->poll) return {};
  // A handled frame is the transport's own business here.
  return transport->driver->poll(transport->handle, wait_ms).failure;
}

bool xch_overdue(const PlatformSeams& seams, uint64_t deadline) { return plat_steady_ms(seams) > deadline; }

namespace {

template <Event E>
int16_t send_control(Connection* conn, const uint8_t type[2]) {
  if (conn == nullptr) return QV_ERR_NOCONN;  // no connection: no diagnostics to tell either
  uint8_t frame[7];
  xch_controlframe(type, frame);
  err_report<E>(conn->diag());
  drv_control(conn->transport, DriverControlCode::RequestTurn);
  xch_renewdeadline(*conn);
  return xch_writeall(*conn, frame, sizeof frame, conn->exchange.deadline).error_class;
}

}  // namespace

int16_t xch_sendack(Connection* conn) { return send_control<Event::ReplyAccepted>(conn, kAckFrameType); }

int16_t xch_sendreject(Connection* conn) { return send_control<Event::ReplyRefused>(conn, kRejectFrameType); }

// A switch that repeated an earlier reply late leaves the host's own reply
// still on the line while the host read a stale copy.
bool xch_inputwaiting(Connection* conn) {
  uint8_t probe = 0;
  uint32_t got = 0;
  if (xch_read(*conn, &probe, 1, &got, 0).failed()) return true;
  if (got == 0) return false;
  err_fail(conn->diag(), QV_ERR_SEQUENCE, kErrUnreadInput);
  return true;
}

CloseAnswer xch_closeanswer(Connection* conn) {
  if (conn == nullptr || conn->exchange.reply == nullptr || conn->exchange.verdict == ReplyVerdict::None)
    return CloseAnswer::None;
  // Confirmed only when the host got every byte the reply carried (a file: on
  // the disk) and nothing unread follows it.
  if (conn->exchange.verdict != ReplyVerdict::Accepted || conn->exchange.phase == ExchangePhase::ReadingPayload)
    return CloseAnswer::Reject;
  return xch_inputwaiting(conn) ? CloseAnswer::Reject : CloseAnswer::Confirm;
}

void xch_releasesend(Connection* conn) {
  if (conn != nullptr) conn->exchange.writer = RequestWriter{};
}

void xch_freereply(Connection* conn) {
  if (conn == nullptr || conn->exchange.reply == nullptr) return;
  conn->exchange.reader.inflate.reset();
  conn->exchange.reply.reset();
}

int16_t xch_close(Connection* conn, CloseAnswer answer) {
  if (conn == nullptr) return QV_ERR_NOCONN;  // no connection: no diagnostics to tell either

  if (answer == CloseAnswer::Confirm)
    xch_sendack(conn);
  else if (answer == CloseAnswer::Reject)
    xch_sendreject(conn);

  if (conn->transport != nullptr) drv_close(conn->transport);
  conn->transport = nullptr;
  xch_releasesend(conn);
  xch_freereply(conn);
  xch_freeconnection(conn);
  return 0;
}
