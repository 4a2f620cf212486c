// Ending a connection: the control frame that tells the switch how the last
// reply was taken, the transport's close and the slot given back.
#include "exchange/close.h"

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/reply.h"
#include "exchange/reply_reader.h"
#include "exchange/request_writer.h"
#include "exchange/transfer.h"
#include "platform/clock.h"
#include "transport/link_turn.h"
#include "transport/transport.h"

namespace {

int16_t send_control(Connection* conn, const uint8_t type[2], int event) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  uint8_t frame[7];
  xch_controlframe(type, frame);
  err_report(5, event);
  lnk_sendturn();
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  return xch_writeall(conn->transport, frame, sizeof frame, conn->deadline);
}

}  // namespace

int16_t xch_sendack(Connection* conn) { return send_control(conn, kAckFrameType, 1011); }

int16_t xch_sendreject(Connection* conn) { return send_control(conn, kRejectFrameType, 1012); }

int16_t xch_close(Connection* conn) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);

  if (conn->reply != nullptr && conn->verdict != ReplyVerdict::None) {
    // Acknowledged only when the host got every byte the reply carried.
    if (conn->verdict == ReplyVerdict::Refused || conn->phase == ExchangePhase::ReadingPayload) {
      xch_sendreject(conn);
    } else if (conn->reply->update_flag != 0 && conn->auto_update == 1 && xch_fetchupdate(conn) != 0) {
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
