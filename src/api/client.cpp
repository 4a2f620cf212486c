#include "api/client.h"

#include "api/client_calls.h"

namespace {

// The library's own Client and the Client in force.
struct ClientHolder {
  ClientHolder() = default;
  // At unload the own Client's open connections are left to the system, as
  // they always were: closing them would mean line I/O and waits while the
  // host exits. Their slots are given back unclosed, so that the Client's
  // destructor, which closes, finds none; what the Client holds itself is
  // freed.
  ~ClientHolder() {
    for (Connection& slot : own.connections.slots) xch_freeconnection(&slot);
  }
  ClientHolder(const ClientHolder&) = delete;
  ClientHolder& operator=(const ClientHolder&) = delete;

  // Declared first so that it outlives `own`, whose destructor puts itself in
  // force while it closes.
  Client* in_force = &own;
  Client own;
};

ClientHolder the_clients;

}  // namespace

Client& lib_client() { return *the_clients.in_force; }

// The exports act on the Client in force: the own one, unless a test or a
// benchmark put its own in its place.
Client& api_default_client() { return *the_clients.in_force; }

Diagnostics& lib_diag() { return the_clients.in_force->diag; }

PlatformSeams& plat_seams() { return the_clients.in_force->seams; }


Connections& xch_connections() { return the_clients.in_force->connections; }

ClientInPlace::ClientInPlace(Client& client) : previous_(the_clients.in_force) { the_clients.in_force = &client; }

ClientInPlace::~ClientInPlace() { the_clients.in_force = previous_; }

Client::~Client() {
  // The close reaches the connections, the clock and the diagnostics through
  // the Client in force: this one, while it closes.
  const ClientInPlace closing(*this);
  chat_callback = nullptr;
  diag.events = EventChannel{};
  for (Connection& slot : connections.slots)
    if (slot.in_use) xch_close(&slot, CloseAnswer::None);
}
