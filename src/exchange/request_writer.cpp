// The write steps of a request's payload: one transport write per step, from
// the payload in memory (or its compressed copy) or from the file through
// send_buffer (kSendBufferSize at a time), so that a file is never held whole
// in memory.
#include "exchange/request_writer.h"

#include <algorithm>
#include <cstdio>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/exchange_state.h"
#include "exchange/transfer.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace {

// After a write step: a transport that took nothing (a full link window) gets
// on with its own work before the next step, and when it has taken nothing
// for the connection's time-out the send has failed.
int16_t after_step(Connection* conn, uint32_t put) {
  RequestWriter& w = conn->writer;
  if (put != 0 || w.send_remaining == 0) {
    w.stalled_since = 0;
    return 0;
  }
  const uint32_t now = plat_now();
  if (w.stalled_since == 0) {
    w.stalled_since = now;
  } else if (now - w.stalled_since > conn->timeout) {
    w.stalled_since = 0;
    return err_fail(QV_ERR_COMM, kErrTransport);
  }
  return xch_poll(conn->transport, kTransportWriteWaitMs);
}

// A file's progress is reported once per kSendStep bytes of the file, with
// the bytes done before that step, however many steps one write carried or
// however few bytes it took: the host hears of a file the same way whatever
// the transport takes at a time.
void report_file_steps(uint32_t done, uint32_t put, uint32_t total) {
  const uint64_t end = static_cast<uint64_t>(done) + put;
  for (uint64_t at = (static_cast<uint64_t>(done) + kSendStep - 1) / kSendStep * kSendStep; at < end; at += kSendStep) {
    const double percent = total ? static_cast<double>(at) / total * 100.0 : 100.0;
    err_report(8, 1008, {percent, static_cast<uint32_t>(at), total});
  }
}

}  // namespace

int16_t xch_sendchunk(Connection* conn) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  RequestWriter& w = conn->writer;
  uint32_t put = 0;
  if (w.send_remaining > 0) {
    uint32_t offer = w.send_remaining;
    if (w.send_piece != nullptr) {
      // The next piece of the caller's payload is enciphered once, when the
      // previous one is out; the key runs on across the pieces.
      if (w.piece_left == 0) {
        const uint32_t n = std::min(w.send_remaining, kCipherPiece);
        crypt_encipher(&conn->cipher_key, conn->cipher_variant, w.send_plain, n, w.send_piece);
        w.send_plain += n;
        w.send_cursor = w.send_piece;
        w.piece_left = n;
      }
      offer = w.piece_left;
    }
    const int16_t r = xch_write(conn->transport, w.send_cursor, offer, &put);
    if (r < 0) return r;
    if (put > offer) put = offer;
    if (w.send_piece != nullptr) w.piece_left -= put;
  }
  w.send_remaining -= put;
  if (w.send_cursor) w.send_cursor += put;
  if (put != 0) {
    const uint32_t done = w.send_total - w.send_remaining - w.send_buffered;
    const double percent = w.send_total ? static_cast<double>(done) / w.send_total * 100.0 : 100.0;
    err_report(8, 1008, {percent, done, w.send_total});
  }
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  if (w.send_remaining == 0) {
    xch_releasesend(conn);
    xch_requestwritten(*conn);
  }
  return after_step(conn, put);
}

int16_t xch_flush(Connection* conn) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  // A payload that was the caller's is gone (below).
  if (conn->phase == ExchangePhase::Failed) return err_fail(QV_ERR_COMM, kErrTransport);
  while (conn->phase == ExchangePhase::Sending) {
    int16_t r = xch_poll(conn->transport, 0);
    if (r < 0) return r;
    r = conn->writer.send_file ? xch_sendfilechunk(conn) : xch_sendchunk(conn);
    if (r < 0) {
      // An uncompressed payload is written (or enciphered piece by piece)
      // from the caller's own buffer, which is the caller's again once this
      // failure is handed back: no later step may read it, so the
      // connection is done.
      if (conn->writer.send_file == nullptr && conn->writer.send_copy == nullptr) {
        xch_exchangefailed(*conn);
        xch_releasesend(conn);
      }
      return r;
    }
  }
  return 0;
}

void xch_releasesend(Connection* conn) {
  if (conn == nullptr) return;
  if (conn->writer.send_file) std::fclose(conn->writer.send_file);
  conn->writer.send_file = nullptr;
  plat_free(conn->writer.send_copy);
  conn->writer.send_copy = nullptr;
  plat_free(conn->writer.send_piece);
  conn->writer.send_piece = nullptr;
  conn->writer.send_plain = nullptr;
  conn->writer.piece_left = 0;
  conn->writer.send_cursor = nullptr;
  conn->writer.send_remaining = 0;
  conn->writer.send_buffered = 0;
  conn->writer.stalled_since = 0;
}

int16_t xch_sendfilechunk(Connection* conn) {
  if (conn == nullptr) return err_fail(QV_ERR_NOCONN, kErrNoConnection);
  if (conn->writer.send_remaining == 0) {
    // Nothing (left) to write, e.g. an announced empty file.
    xch_releasesend(conn);
    xch_requestwritten(*conn);
    return 0;
  }
  if (conn->writer.send_file == nullptr) {
    xch_releasesend(conn);
    xch_exchangefailed(*conn);
    return err_fail(QV_ERR_FILE, kErrSendFile);
  }
  if (conn->writer.send_buffered == 0) {
    const uint32_t want = std::min(conn->writer.send_remaining, kSendBufferSize);
    const std::size_t n = std::fread(conn->writer.send_buffer, 1, want, conn->writer.send_file);
    if (n == 0) {
      // The file gave out before the size it was announced with: the frame
      // can never be completed, so the send ends here.
      xch_releasesend(conn);
      xch_exchangefailed(*conn);
      return err_fail(QV_ERR_FILE, kErrSendFile);
    }
    conn->writer.send_buffered = static_cast<uint32_t>(n);
    conn->writer.send_cursor = conn->writer.send_buffer;
    if (conn->encrypt)
      crypt_encipher(&conn->cipher_key, conn->cipher_variant, conn->writer.send_buffer, conn->writer.send_buffered,
                     conn->writer.send_buffer);
  }

  const uint32_t offer = std::min({conn->writer.send_remaining, kSendBufferSize, conn->writer.send_buffered});
  uint32_t put = 0;
  const int16_t r = xch_write(conn->transport, conn->writer.send_cursor, offer, &put);
  if (r < 0) return r;
  if (put > offer) put = offer;
  report_file_steps(conn->writer.send_total - conn->writer.send_remaining, put, conn->writer.send_total);
  conn->writer.send_remaining -= put;
  conn->writer.send_buffered -= put;
  conn->writer.send_cursor += put;
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  if (conn->writer.send_remaining == 0) {
    std::fclose(conn->writer.send_file);
    conn->writer.send_file = nullptr;
    conn->writer.send_cursor = nullptr;
    xch_requestwritten(*conn);
  }
  return after_step(conn, put);
}
