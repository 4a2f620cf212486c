#include "api/client.h"

namespace {

// The library's own Client and the Client in force. The own one is never
// destroyed (a union member is not destroyed with its holder): its destructor
// would close connections at unload, with line I/O and waits while the host
// exits; the system takes back what is left, as it always has.
struct ClientHolder {
  ClientHolder() : own() { in_force = &own; }
  ~ClientHolder() {}
  ClientHolder(const ClientHolder&) = delete;
  ClientHolder& operator=(const ClientHolder&) = delete;

  union {
    Client own;
  };
  Client* in_force = nullptr;
};

ClientHolder the_clients;

}  // namespace

Client& lib_client() { return *the_clients.in_force; }

Diagnostics& lib_diag() { return the_clients.in_force->diag; }

PlatformSeams& plat_seams() { return the_clients.in_force->seams; }

LibraryDefaults& cfg_defaults() { return the_clients.in_force->defaults; }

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
    if (slot.in_use != 0) xch_close(&slot, CloseAnswer::None);
}
