// The driver list and the routines through which the exchange layer opens and
// closes a transport.
#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "platform/memory.h"
#include "transport/link_driver.h"
#include "transport/tcp_driver.h"
#include "transport/transport.h"
#include "transport/transport_context.h"

const TransportDriver* const driver_list[] = {
    &tcp_driver,
    &async_driver,
    nullptr,
};

namespace {

// The transport name field the provider's answer is read into.
constexpr std::size_t kTransportNameSize = 128;

}  // namespace

const TransportDriver* drv_find(const char* name) {
  if (!name) return nullptr;
  for (const TransportDriver* const* d = driver_list; *d; ++d) {
    // The name field is 16 bytes padded with NUL; a longer text never matches.
    if (std::strlen(name) < sizeof (*d)->name && std::strncmp((*d)->name, name, sizeof (*d)->name) == 0)
      return *d;
  }
  return nullptr;
}

ErrorPair drv_open(TransportContext& context, const char* profile, TransportHandle** out, SettingsProvider provider) {
  if (out) *out = nullptr;
  PlatOwned<TransportHandle> transport = plat_allocrecord<TransportHandle>(context.seams);
  if (!transport) return err_failpair(context.diag, QV_ERR_RESOURCE, kErrNoHandleMemory);

  // Every failure gives the handle back, so nothing is left for the caller.
  char answer[kSettingAnswerSize] = "";
  if (!out || !provider || provider(profile, kItemTransport, answer) != 0)
    return err_failpair(context.diag, QV_ERR_CONFIG, kErrNoTransportItem);
  answer[kSettingAnswerSize - 1] = '\0';
  char name[kTransportNameSize];
  txt_copycut(name, sizeof name, answer);

  const TransportDriver* driver = context.driver_override ? context.driver_override : drv_find(name);
  if (!driver) return err_failpair(context.diag, QV_ERR_CONFIG, kErrNoDriver);
  transport->driver = driver;
  const int16_t result = driver->open(context, profile, &transport->handle, provider);
  // The open slot returns the class alone and records its code in the
  // diagnostics it was given: the code is taken from there, at the slot's edge.
  if (result != 0) return {result, context.diag.errors.error_code};
  *out = transport.release();
  return {};
}

int16_t drv_close(TransportHandle* transport) {
  if (!transport) return QV_ERR_COMM;  // no transport: no diagnostics to tell either
  const PlatOwned<TransportHandle> owned(transport);
  return owned->driver->close(owned->handle);
}

int16_t drv_nocontrol(void*, DriverControlCode) { return 0; }

int16_t drv_control(TransportHandle* transport, DriverControlCode code) {
  if (!transport || !transport->driver->control) return 0;
  return transport->driver->control(transport->handle, code);
}
