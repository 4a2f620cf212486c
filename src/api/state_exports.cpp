// The exports that start the library and report its state.
#include "api/state_exports.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/client.h"
#include "api/client_calls.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "exchange/request_codes.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "qvapi.h"
#include "settings/ini_reader.h"
#include "settings/settings_provider.h"

namespace {

constexpr const char* kSettingsFile = "qvbroker.ini";

// Marks the time the host's chat callback runs (see api_incallback).
class CallbackScope {
 public:
  explicit CallbackScope(Client& c) : c_(c) { c_.callback_running = true; }
  ~CallbackScope() { c_.callback_running = false; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  Client& c_;
};

// Builds the settings file's path from QVDIR. False when the path would not
// fit: a cut path could name some other file.
bool build_settings_path(LibrarySettings& s) {
  constexpr std::size_t kPathSize = 1024;
  s.source = SettingsSource{};
  s.library_dir[0] = '\0';
  char dir[2 * kPathSize];
  // An empty QVDIR counts as unset: joined with the backslash it would name
  // the root directory, which nobody means.
  s.has_library_dir = plat_getenv("QVDIR", dir, sizeof dir) && dir[0] != '\0';
  if (!s.has_library_dir) {
    s.source = SettingsSource(kSettingsFile);
    return true;
  }
  // A backslash is added even when the directory ends with one; the probe
  // collapses the pair.
  char path[kPathSize];
  int n = std::snprintf(path, sizeof path, "%s\\%s", dir, kSettingsFile);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
    s.has_library_dir = false;
    return false;
  }
  s.source = SettingsSource(path);
  txt_copycut(s.library_dir, sizeof s.library_dir, dir);
  return true;
}

int16_t answer_and_apply(void* client, const char* profile, int item, char* answer) {
  Client& s = *static_cast<Client*>(client);
  ItemNote note;
  const int16_t result = cfg_getitem(s.diag, s.settings.source, profile, item, answer, &note);
  if (note.unknown_format) s.settings.send_options = static_cast<uint8_t>(s.settings.send_options | kOptionUnknownFormat);
  if (note.reply_timeout) s.settings.reply_timeout = *note.reply_timeout;
  return result;
}

}  // namespace

SettingsProvider api_settings(Client& client) {
  // Without a settings path (no qv_init yet) nothing can be read.
  return SettingsProvider(answer_and_apply, &client, !client.settings.source.empty());
}

void api_placecatalogue(Client& s) {
  if (s.settings.catalogue_placed) return;
  if (s.settings.has_library_dir) txt_copycut(s.diag.catalogue.dir, sizeof s.diag.catalogue.dir, s.settings.library_dir);
  // Without a settings file (no qv_init yet) the place is decided at a later set-up.
  s.settings.catalogue_placed = !s.settings.source.empty();
}

namespace {

// The Client's sink: its events go to the host's chat callback.
void forward(int level, int /*number*/, const char* text, void* user) {
  Client& c = *static_cast<Client*>(user);
  qv_chat_callback callback = c.chat_callback;
  if (!callback) return;
  const CallbackScope scope(c);
  callback(static_cast<int16_t>(level), text, 0);
}

bool forward_wanted(void* user) { return static_cast<Client*>(user)->chat_callback != nullptr; }

}  // namespace

void api_setforward(Client& c) { err_setsink(c.diag.events, forward, forward_wanted, &c); }

bool api_incallback(const Client& c) { return c.callback_running; }

int api_probesettings(Client& c, int* os_error) {
  if (cfg_probesettings(c.diag, c.settings.source, os_error) == 0) return 0;
  // The text names the file and the system's reason.
  char detail[kErrorDetailSize];
  err_filedetail(detail, sizeof detail, c.settings.source.path(), *os_error);
  return err_fail(c.diag, QV_ERR_CONFIG, kErrSettingsFile, detail, *os_error);
}

int api_init(Client& s) {
  if (api_incallback(s)) return kReentryRefused;
  s.call_status = 1;
  const bool built = build_settings_path(s.settings);
  // The catalogue is looked for in the library directory too, from now on.
  s.diag.catalogue.library_dir = s.settings.has_library_dir ? s.settings.library_dir : nullptr;
  if (!built) return err_fail(s.diag, QV_ERR_CONFIG, kErrSettingsFile, "the QVDIR directory's path is too long");
  int os_error = 0;
  if (const int failed = api_probesettings(s, &os_error); failed != 0) return failed;
  api_setforward(s);
  return 0;
}

qv_chat_callback api_setchat(Client& c, qv_chat_callback callback) {
  // From inside the callback: refused, the callback stays as it is.
  if (api_incallback(c)) return nullptr;
  c.chat_callback = callback;
  return callback;
}

const char* api_errormsg(Client& c) { return err_text(c.diag, nullptr); }

void api_getstatus(Client& s, int* reserved, int* notice, int* result, int* error_code, int* call_status,
                   char** status_text) {
  // From inside the callback nothing is handed over: handing over clears the
  // flags and rewrites the status text.
  if (api_incallback(s)) return;
  if (reserved) *reserved = 0;
  // A flag is cleared only when it is handed over: a host that passes null
  // for it has not seen it, and may still ask for it later.
  if (notice) {
    *notice = s.notice_pending ? 1 : 0;
    s.notice_pending = 0;
  }
  if (result) {
    *result = s.result_pending ? 1 : 0;
    s.result_pending = 0;
  }
  if (error_code) *error_code = s.diag.errors.error_code;
  if (call_status) *call_status = s.call_status;
  txt_copycut(s.status_text, sizeof s.status_text, err_text(s.diag, nullptr));
  if (status_text) *status_text = s.status_text;
}

void api_cancel(Client&) {}

void api_getheader(Client&) {}

extern "C" {

QV_API int QV_CALL qv_init(void) { return api_init(api_default_client()); }

QV_API qv_chat_callback QV_CALL qv_setchat(qv_chat_callback callback) {
  return api_setchat(api_default_client(), callback);
}

QV_API const char* QV_CALL qv_errormsg(void) { return api_errormsg(api_default_client()); }

QV_API void QV_CALL qv_getstatus(int* reserved, int* notice, int* result, int* error_code,
                                 int* call_status, char** status_text) {
  api_getstatus(api_default_client(), reserved, notice, result, error_code, call_status, status_text);
}

QV_API void QV_CALL qv_cancel(...) {}

QV_API void QV_CALL qv_getheader(...) {}

}  // extern "C"
