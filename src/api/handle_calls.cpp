// The handle API's own calls on a Client (handle_calls.h), beside the
// exports' (request_exports.cpp); each passes its Client's parts down, as the
// exports' calls do.
#include "api/handle_calls.h"

#include <cstdio>

#include "api/client_calls.h"
#include "api/request_staging.h"
#include "api/state_exports.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/receive_loop.h"
#include "exchange/reply.h"
#include "settings/settings_provider.h"

namespace {

// The reply in hand, or else the one awaited, which then is in hand.
Received reply_in_hand(Client& c) {
  if (c.reply_in_hand.empty()) c.reply_in_hand = xch_receive(c.connections, c.connection, 0);
  return c.reply_in_hand;
}

}  // namespace

int api_replyfacts(Client& c, ReplyFacts* facts) {
  if (api_incallback(c)) return kReentryRefused;
  const Received got = reply_in_hand(c);
  // A reply that failed is taken as the exports take it.
  if (got.failed()) return api_get(c, nullptr, 0, nullptr, nullptr);
  const Reply* reply = got.reply;
  facts->size = reply->data_size;
  facts->reference = reply_reference(reply);
  uint8_t mapped = static_cast<uint8_t>(reply->reply_kind & 0xFF);
  req_replykind(mapped, &mapped);
  facts->kind = mapped;
  facts->option = reply->reply_option;
  facts->notice = reply->notice_flag != 0 ? 1 : 0;
  facts->result = reply->result_flag != 0 ? 1 : 0;
  std::snprintf(facts->file_name, sizeof facts->file_name, "%s", reply->file_name);
  return 0;
}

int api_readpiece(Client& c, void* buffer, unsigned int capacity, unsigned int* count) {
  *count = 0;
  if (api_incallback(c)) return kReentryRefused;
  const Received got = reply_in_hand(c);
  if (got.failed()) return api_get(c, nullptr, 0, nullptr, nullptr);
  Reply* reply = got.reply;
  if (!xch_payloadleft(reply)) {
    c.reply_in_hand = Received{};  // read to its end: the piece of 0 bytes
    return 0;
  }
  if (buffer == nullptr || capacity == 0)
    return err_fail(c.diag, QV_ERR_ARGUMENT, kErrMissingArgument, "no room for a piece");
  return xch_readdata(reply, static_cast<uint8_t*>(buffer), capacity, count);
}

int api_settingitem(Client& c, int item, char* answer) {
  return api_settings(c)("", item, answer);
}
