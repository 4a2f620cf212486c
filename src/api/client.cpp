#include "api/client.h"

#include <optional>

#include "api/client_calls.h"

namespace {

// The library's own Client.
struct ClientHolder {
  ClientHolder() { own.emplace(); }
  // At unload the own Client's open connections are left to the system, as
  // they always were: closing them would mean line I/O and waits while the
  // host exits. Their slots are given back unclosed, so that the Client's
  // destructor, which closes, finds none; what the Client holds itself is
  // freed.
  ~ClientHolder() {
    for (Connection& slot : own->connections.slots) xch_freeconnection(&slot);
  }
  ClientHolder(const ClientHolder&) = delete;
  ClientHolder& operator=(const ClientHolder&) = delete;

  std::optional<Client> own;  // always holds one; optional so that it can be made anew in place
};

ClientHolder the_client;

}  // namespace

Client& api_default_client() { return *the_client.own; }

void api_renewdefaultclient() {
  the_client.own.reset();
  the_client.own.emplace();
}

Client::~Client() {
  chat_callback = nullptr;
  diag.events = EventChannel{};
  for (Connection& slot : connections.slots)
    if (slot.in_use) xch_close(&slot, CloseAnswer::None);
}
