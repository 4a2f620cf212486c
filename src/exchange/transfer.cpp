// The exchange layer's calls of the transport driver operations.
#include "exchange/transfer.h"

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "platform/clock.h"
#include "transport/transport.h"

namespace {

// What a driver returns for a write it refused without raising an error.
constexpr int16_t kUnraisedWriteFailure = -1;

// Scratch room for input that is read only to be thrown away.
constexpr uint32_t kDrainPiece = 256;

bool usable(const TransportHandle* transport) {
  return transport != nullptr && transport->driver != nullptr;
}

}  // namespace

int16_t xch_read(TransportHandle* transport, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  if (count) *count = 0;
  if (!usable(transport) || !transport->driver->read) return err_fail(QV_ERR_COMM, kErrTransport);
  uint32_t got = 0;
  const int16_t result = transport->driver->read(transport->handle, buffer, capacity, &got, wait_ms);
  // A driver never hands back more than it was offered room for.
  if (got > capacity) got = capacity;
  if (count) *count = got;
  return result;
}

int16_t xch_write(TransportHandle* transport, const uint8_t* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  if (!usable(transport) || !transport->driver->write) return err_fail(QV_ERR_COMM, kErrTransport);
  uint32_t put = 0;
  int16_t result = transport->driver->write(transport->handle, data, length, &put);
  if (put > length) put = length;
  if (count) *count = put;
  // A driver may refuse a write without raising it (a failed TCP send gives
  // -1, which is no class of the library): it is raised here as the line's
  // failure, so the host always sees a class with a code and a text.
  if (result == kUnraisedWriteFailure) result = err_fail(QV_ERR_COMM, kErrReceive);
  return result;
}

int16_t xch_writeall(TransportHandle* transport, const uint8_t* data, uint32_t n, uint32_t deadline) {
  if (!usable(transport)) return err_fail(QV_ERR_COMM, kErrTransport);
  uint32_t done = 0;
  while (done < n) {
    uint32_t put = 0;
    const int16_t result = xch_write(transport, data + done, n - done, &put);
    if (result != 0) return result;
    done += put;
    if (put > 0) continue;
    // Nothing taken: the transport must get on with its own work (the link's
    // acknowledgements) before there is room, and it is given until the
    // deadline; then the write has failed.
    const int16_t polled = xch_poll(transport, kTransportWriteWaitMs);
    if (polled < 0) return polled;
    if (xch_overdue(deadline)) return err_fail(QV_ERR_COMM, kErrTransport);
  }
  return 0;
}

// Throws away input that is already there, before a new request. Only bytes
// that have arrived are taken, so draining never waits for the peer.
int16_t xch_drain(TransportHandle* transport) {
  if (!usable(transport)) return err_fail(QV_ERR_COMM, kErrTransport);
  uint8_t scratch[kDrainPiece];
  for (;;) {
    uint32_t got = 0;
    const int16_t result = xch_read(transport, scratch, sizeof scratch, &got, 0);
    if (result != 0) return result;
    if (got == 0) return 0;
  }
}

int16_t xch_poll(TransportHandle* transport, uint32_t wait_ms) {
  if (!usable(transport) || !transport->driver->poll) return 0;
  return transport->driver->poll(transport->handle, wait_ms);
}

bool xch_overdue(uint32_t deadline) { return plat_now() > deadline; }
