// The exports that start the library and report its state.
#include "api/state_exports.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "qvapi.h"
#include "settings/ini_reader.h"
#include "settings/settings_provider.h"

namespace {

constexpr const char* kSettingsFile = "qvbroker.ini";
constexpr uint8_t kUnknownFormatOption = 0x01;  // send_options bit 0

// Marks the time the host's chat callback runs (see api_incallback).
class CallbackScope {
 public:
  CallbackScope() { lib_client().callback_running = true; }
  ~CallbackScope() { lib_client().callback_running = false; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

// Builds the settings file's path from QVDIR. False when the path would not
// fit: a cut path could name some other file.
bool build_settings_path() {
  LibrarySettings& s = lib_client().settings;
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
  const int16_t result = cfg_getitem(s.settings.source, profile, item, answer, &note);
  if (note.unknown_format) s.settings.send_options = static_cast<uint8_t>(s.settings.send_options | kUnknownFormatOption);
  if (note.reply_timeout) s.settings.reply_timeout = *note.reply_timeout;
  return result;
}

}  // namespace

SettingsProvider api_settings() {
  // Without a settings path (no qv_init yet) nothing can be read.
  Client& client = lib_client();
  return SettingsProvider(answer_and_apply, &client, !client.settings.source.empty());
}

void api_placecatalogue() {
  Client& s = lib_client();
  if (s.settings.catalogue_placed) return;
  if (s.settings.has_library_dir) txt_copycut(s.diag.catalogue.dir, sizeof s.diag.catalogue.dir, s.settings.library_dir);
  // Without a settings file (no qv_init yet) the place is decided at a later set-up.
  s.settings.catalogue_placed = !s.settings.source.empty();
}

void err_forward(int level, const char* text, void* /*context*/) {
  qv_chat_callback callback = lib_client().chat_callback;
  if (!callback) return;
  const CallbackScope scope;
  callback(static_cast<int16_t>(level), text, 0);
}

bool api_incallback() { return lib_client().callback_running; }

bool err_forward_wanted() { return lib_client().chat_callback != nullptr; }

extern "C" {

QV_API int QV_CALL qv_init(void) {
  if (api_incallback()) return kReentryRefused;
  Client& s = lib_client();
  s.call_status = 1;
  const bool built = build_settings_path();
  // The catalogue is looked for in the library directory too, from now on.
  s.diag.catalogue.library_dir = s.settings.has_library_dir ? s.settings.library_dir : nullptr;
  if (!built) return err_fail(QV_ERR_CONFIG, kErrSettingsFile, "the QVDIR directory's path is too long");
  int os_error = 0;
  if (cfg_probesettings(s.settings.source, &os_error) != 0) {
    // The text names the file and the system's reason, as the probe's did.
    char path[1024];
    if (!plat_nativepath(s.settings.source.path(), path, sizeof path))
      txt_copycut(path, sizeof path, s.settings.source.path());
    char reason[256];
    plat_errortext(os_error, reason, sizeof reason);
    char detail[kErrorDetailSize];
    std::snprintf(detail, sizeof detail, "%s (%s)", path, reason);
    return err_fail(QV_ERR_CONFIG, kErrSettingsFile, detail);
  }
  err_setsink(err_forward, err_forward_wanted);
  return 0;
}

QV_API qv_chat_callback QV_CALL qv_setchat(qv_chat_callback callback) {
  // From inside the callback: refused, the callback stays as it is.
  if (api_incallback()) return nullptr;
  lib_client().chat_callback = callback;
  return callback;
}

QV_API const char* QV_CALL qv_errormsg(void) { return err_text(nullptr); }

QV_API void QV_CALL qv_getstatus(int* reserved, int* notice, int* result, int* error_code,
                                 int* call_status, char** status_text) {
  // From inside the callback nothing is handed over: handing over clears the
  // flags and rewrites the status text.
  if (api_incallback()) return;
  Client& s = lib_client();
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
  txt_copycut(s.status_text, sizeof s.status_text, err_text(nullptr));
  if (status_text) *status_text = s.status_text;
}

QV_API void QV_CALL qv_cancel(...) {}

QV_API void QV_CALL qv_getheader(...) {}

}  // extern "C"
