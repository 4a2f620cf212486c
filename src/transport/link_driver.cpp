// The "ASYNC" driver slots over the link engine.
#include "transport/link_driver.h"

#include <algorithm>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text_number.h"
#include "transport/link_engine.h"
#include "transport/modem_dial.h"
#include "transport/serial_port.h"

const TransportDriver async_driver = {
    "ASYNC",
    lnk_read,
    lnk_write,
    lnk_open,
    lnk_close,
    lnk_poll,
};

namespace {

constexpr std::size_t kPortNameSize = 128;
constexpr std::size_t kDialModeSize = 128;
constexpr int32_t kDefaultBaud = 9600;

LinkDialer g_dialer = mdm_dial;

// Asks one item into a field of `size` bytes; false when the provider cannot answer.
bool ask(SettingsProvider provider, const char* profile, int item, char* field, std::size_t size) {
  char answer[kSettingAnswerSize] = "";
  if (!provider || provider(profile, item, answer) != 0) return false;
  answer[kSettingAnswerSize - 1] = '\0';
  cfg_copyanswer(field, size, answer);
  return true;
}

// The failure of a channel that can no longer read or write.
int16_t ended(const LinkChannel& ch) {
  return err_fail(QV_ERR_COMM, ch.state == LinkChannelState::LineLost ? kErrReceive : kErrLinkDead);
}

}  // namespace

void lnk_setdialer(LinkDialer dialer) { g_dialer = dialer ? dialer : mdm_dial; }

int16_t lnk_open(const char* profile, void** handle, SettingsProvider provider) {
  if (handle) *handle = nullptr;
  if (!lnk_registered()) lnk_register(lnk_controlhook);

  char port_name[kPortNameSize] = "";
  if (!ask(provider, profile, kItemSerialPort, port_name, sizeof port_name)) return err_fail(QV_ERR_CONFIG, kErrNoSerialPort);
  char dial_mode[kDialModeSize] = "";
  if (!ask(provider, profile, kItemDialMode, dial_mode, sizeof dial_mode)) return err_fail(QV_ERR_CONFIG, kErrConnectionType);
  char baud[kSettingAnswerSize] = "";
  const int32_t rate = ask(provider, profile, kItemBaud, baud, sizeof baud) ? txt_decimal(baud) : kDefaultBaud;

  if (!handle) return err_fail(QV_ERR_COMM, kErrTransport);
  const SerialLineOps* ops = dial_line_ops;
  void* line = nullptr;
  int16_t fresh = 0;
  const int16_t opened = ops->open(port_name, rate, &line, &fresh);
  // A refusal of the line settings comes back unraised; it is a port that
  // cannot be opened all the same.
  if (opened == kLineSettingsRefused) return err_fail(QV_ERR_COMM, kErrSerialPortOpen);
  if (opened != 0) return opened;

  int16_t result = 0;
  LinkChannel* channel = lnk_openchannel(line, &result);
  if (!channel) {
    // No channel for a line this call opened: nobody else holds it.
    if (fresh == 1) ops->close(line);
    return result;
  }
  *handle = channel;
  if (channel->port->baud == 0 && rate > 0) channel->port->baud = static_cast<uint32_t>(rate);
  if (fresh == 0) return 0;

  const int16_t dialled = g_dialer(line, profile, dial_mode, provider);
  if (dialled != 0) {
    // The channel was the line's only one, so closing it hangs the line up.
    lnk_closechannel(channel);
    *handle = nullptr;
    return dialled;
  }
  return 0;
}

int16_t lnk_close(void* handle) {
  if (!handle) return err_fail(QV_ERR_COMM, kErrTransport);
  return lnk_closechannel(static_cast<LinkChannel*>(handle));
}

int16_t lnk_read(void* handle, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  if (count) *count = 0;
  auto* ch = static_cast<LinkChannel*>(handle);
  if (!ch) return err_fail(QV_ERR_COMM, kErrTransport);
  // With nothing held the step may wait for the switch. A failure of this
  // channel's own link (its line, or the link giving up) is passed on once
  // what was received is delivered; others stay in the error state.
  int16_t step = 0;
  if (ch->state == LinkChannelState::Open) step = lnk_service(ch, ch->rx.count > 0 ? 0 : wait_ms);
  uint32_t taken = 0;
  if (buffer && capacity > 0) taken = ring_get(ch->rx, std::span<uint8_t>(buffer, capacity));
  if (count) *count = taken;
  // Bytes received before the channel ended are the host's all the same:
  // the switch often ends a session right behind its last reply.
  if (taken > 0) {
    if (ch->state == LinkChannelState::Open) ch->ack_due = true;  // the window has grown
    return 0;
  }
  ch->reader_waiting = true;
  if (ch->state == LinkChannelState::Open) return 0;
  return step < 0 ? step : ended(*ch);
}

int16_t lnk_write(void* handle, const uint8_t* data, uint32_t length, uint32_t* count) {
  if (count) *count = 0;
  auto* ch = static_cast<LinkChannel*>(handle);
  if (!ch) return err_fail(QV_ERR_COMM, kErrTransport);
  if (ch->state != LinkChannelState::Open) return ended(*ch);
  uint32_t taken = 0;
  if (data && length > 0) {
    const uint32_t n = std::min(length, kLinkSendLimit - ch->queued);
    ch->queued += n;
    taken = ring_put(ch->tx, std::span<const uint8_t>(data, n));
  }
  if (count) *count = taken;
  const int16_t r = lnk_service(nullptr);
  return r < 0 ? r : 0;
}

int16_t lnk_poll(void* handle, uint32_t wait_ms) {
  auto* ch = static_cast<LinkChannel*>(handle);
  return lnk_service(ch, wait_ms);
}
