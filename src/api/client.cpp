#include "api/client.h"

namespace {

Client the_client;

}  // namespace

Client& lib_client() { return the_client; }

Diagnostics& lib_diag() { return the_client.diag; }

PlatformSeams& plat_seams() { return the_client.seams; }

LibraryDefaults& cfg_defaults() { return the_client.defaults; }

Connections& xch_connections() { return the_client.connections; }

void Client::reset() {
  const PlatformSeams kept = seams;
  static_cast<ClientState&>(*this) = ClientState{};
  seams = kept;
}

void state_reset_for_tests() {
  Client& c = the_client;
  Diagnostics diag = std::move(c.diag);
  const PlatformSeams seams = c.seams;
  const LibraryDefaults defaults = c.defaults;
  static_cast<ClientState&>(c) = ClientState{};
  c.diag = std::move(diag);
  c.seams = seams;
  c.defaults = defaults;
  c.diag.errors.error_class = 0;
  c.diag.errors.error_code = 0;
  c.diag.catalogue.library_dir = nullptr;  // no qv_init yet
}

void err_reset_for_tests() {
  Diagnostics& d = the_client.diag;
  const ErrorState kept{d.errors.error_class, d.errors.error_code};
  d = Diagnostics{};
  d.errors.error_class = kept.error_class;
  d.errors.error_code = kept.error_code;
}
