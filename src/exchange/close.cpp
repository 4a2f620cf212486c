// Ending a connection: the control frame that tells the switch how the last
// reply was taken, the transport's close and the slot given back.
#include "exchange/close.h"

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/reply.h"
#include "exchange/exchange_state.h"
#include "exchange/reply_reader.h"
#include "exchange/request_writer.h"
#include "exchange/transfer.h"
#include "platform/clock.h"
#include "transport/transport.h"

namespace {

int16_t send_control(Connection* conn, const uint8_t type[2], int event) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  uint8_t frame[7];
  xch_controlframe(type, frame);
  err_report(5, event);
  drv_control(conn->transport, DriverControlCode::RequestTurn);
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  return xch_writeall(conn->transport, frame, sizeof frame, conn->deadline);
}

// Replies carry no request number, so input that waits unread once the last
// reply was read (a switch that repeated an earlier reply late) means the
// host may have read a stale copy while its own reply is still on the line:
// nothing may be confirmed then. A look without waiting; a transport that
// fails the look cannot carry a confirmation either.
bool input_waiting(Connection* conn) {
  uint8_t probe = 0;
  uint32_t got = 0;
  if (xch_read(conn->transport, &probe, 1, &got, 0) != 0) return true;
  if (got == 0) return false;
  err_fail(QV_ERR_SEQUENCE, kErrUnreadInput);
  return true;
}

// The last reply may be confirmed: taken whole, and nothing after it.
bool confirmable(Connection* conn) {
  if (conn->verdict != ReplyVerdict::Accepted || conn->phase == ExchangePhase::ReadingPayload) return false;
  return !input_waiting(conn);
}

}  // namespace

int16_t xch_sendack(Connection* conn) { return send_control(conn, kAckFrameType, 1011); }

int16_t xch_sendreject(Connection* conn) { return send_control(conn, kRejectFrameType, 1012); }

int16_t xch_close(Connection* conn) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);

  if (conn->reply != nullptr && conn->verdict != ReplyVerdict::None) {
    // Acknowledged only when the host got every byte the reply carried (a
    // file: on the disk) and nothing unread follows it; the update pass runs
    // only behind such a reply, and its own last reply is held to the same.
    const bool update = conn->reply->update_flag != 0 && conn->auto_update == 1;
    if (!confirmable(conn)) {
      xch_sendreject(conn);
    } else if (update && (xch_fetchupdate(conn) != 0 || input_waiting(conn))) {
      xch_sendreject(conn);
    } else {
      xch_sendack(conn);
    }
  }

  if (conn->transport != nullptr) drv_close(conn->transport);
  conn->transport = nullptr;
  xch_releasesend(conn);
  xch_freereply(conn);
  xch_freeconnection(conn);
  return 0;
}
