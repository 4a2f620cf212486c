// The library defaults, asked of the settings provider under the profile
// "Defaults" when the first connection is set up.
#include "settings/library_defaults.h"

#include <cstdio>
#include <cstring>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "diag/text.h"
#include "diag/text_number.h"

namespace {

constexpr const char* kDefaultsProfile = "Defaults";
constexpr int32_t kUnansweredTimeout = 120;
constexpr int32_t kNoValidateSize = -1;

}  // namespace


int16_t cfg_loaddefaults(LibraryDefaults& d, SettingsProvider provider) {

  if (d.client_code[0] == '\0') {
    // The client identification carried in every request frame.
    std::snprintf(d.client_code, sizeof d.client_code, "%-2s%-3s", "w3", "cor");
    d.client_version[0] = 2;
    d.client_version[1] = 11;
  }
  if (!provider) return 0;

  char answer[kSettingAnswerSize];
  auto ask = [&](int item) {
    answer[0] = '\0';
    return provider(kDefaultsProfile, item, answer) == 0;
  };
  // A field whose item is not answered keeps what it held.
  if (ask(kItemSourceId)) txt_copycut(d.default_source_id, sizeof d.default_source_id, answer);
  if (ask(kItemPassword)) txt_copycut(d.default_password, sizeof d.default_password, answer);
  if (ask(kItemConnectionType)) txt_copycut(d.default_profile, sizeof d.default_profile, answer);
  if (ask(kItemPackageCode))
    txt_copycut(d.default_package_code, sizeof d.default_package_code, answer);
  else
    d.default_package_code[0] = '\0';
  d.validate_size = ask(kItemValidateSize) ? txt_decimal(answer) : kNoValidateSize;
  d.default_timeout = ask(kItemDefaultTimeout) ? txt_decimal(answer) : kUnansweredTimeout;
  ask(kItemDebugLevel);
  return 0;
}
