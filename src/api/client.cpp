#include "api/client.h"

#include "api/client_calls.h"
#include "platform/thread_pointer.h"

namespace {

// The library's own Client.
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

  Client own;
};

ClientHolder the_clients;

// The Client in force on this thread is the per-thread pointer; null: the
// library's own. Each thread has its own, so that two Clients used from two
// threads at once each act on themselves while the layers below still reach
// the Client through it.
Client* in_force() { return static_cast<Client*>(plat_threadpointer()); }

Client& current() {
  Client* client = in_force();
  return client != nullptr ? *client : the_clients.own;
}

}  // namespace

Client& lib_client() { return current(); }

// The exports act on the Client in force: the own one, unless a test or a
// benchmark put its own in its place.
Client& api_default_client() { return current(); }

Diagnostics& lib_diag() { return current().diag; }

PlatformSeams& plat_seams() { return current().seams; }


Connections& xch_connections() { return current().connections; }

ClientInPlace::ClientInPlace(Client& client) : previous_(in_force()) { plat_setthreadpointer(&client); }

ClientInPlace::~ClientInPlace() { plat_setthreadpointer(previous_); }

Client::~Client() {
  chat_callback = nullptr;
  diag.events = EventChannel{};
  bool open = false;
  for (const Connection& slot : connections.slots) open = open || slot.in_use;
  // Nothing to close: the per-thread pointer is left alone. The library's own
  // Client dies at unload with its slots already given back, when the
  // thread's storage may be gone.
  if (!open) return;
  // The close reaches the connections, the clock and the diagnostics through
  // the Client in force: this one, while it closes.
  const ClientInPlace closing(*this);
  for (Connection& slot : connections.slots)
    if (slot.in_use) xch_close(&slot, CloseAnswer::None);
}
