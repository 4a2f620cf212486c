// Ending a connection: the control frame that tells the switch how the last
// reply was taken, the transport's close and the slot given back.
#include "exchange/close.h"

#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/frames.h"
#include "exchange/receive.h"
#include "exchange/reply.h"
#include "exchange/send_state.h"
#include "exchange/transfer.h"
#include "transport/link_turn.h"
#include "transport/transport.h"

namespace {

int16_t send_control(Connection* conn, const uint8_t type[2], int event) {
  if (conn == nullptr) return err_fail(-11, 54);
  uint8_t frame[7];
  xch_controlframe(type, frame);
  err_report(nullptr, 5, event);
  lnk_sendturn();
  return xch_writeall(conn->transport, frame, sizeof frame, conn->timeout);
}

// A frame whose reading failed or that was refused carries its own error
// code; an accepted one (a remote error included) carries code 0.
bool accepted(const Reply* reply) { return reply->error_code == 0; }

}  // namespace

int16_t xch_sendack(Connection* conn) { return send_control(conn, kAckFrameType, 1011); }

int16_t xch_sendreject(Connection* conn) { return send_control(conn, kRejectFrameType, 1012); }

int16_t xch_close(Connection* conn) {
  if (conn == nullptr) return err_fail(-11, 54);

  if (conn->pending_bytes != 0) {
    xch_sendreject(conn);
  } else if (conn->reply != nullptr) {
    if (!accepted(conn->reply)) {
      // The last frame was not taken: acknowledging it would let the switch
      // drop a reply the host never got.
      xch_sendreject(conn);
    } else {
      bool refused_update = false;
      if (conn->reply->update_flag != 0 && conn->auto_update == 1)
        refused_update = xch_fetchupdate(conn) != 0;
      if (refused_update)
        xch_sendreject(conn);
      else if (conn->reply_seen)
        xch_sendack(conn);
      else if (conn->reply_rejected)
        xch_sendreject(conn);
    }
  }

  if (conn->transport != nullptr) drv_close(conn->transport);
  conn->transport = nullptr;
  xch_releasesend(conn);
  xch_freereply(conn);
  xch_freeconnection(conn);
  return 0;
}
