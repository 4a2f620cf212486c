// The library-wide error state and its text forms.
#include "diag/error_state.h"

#include <cstdio>
#include <cstring>

#include "diag/catalogue.h"
#include "diag/library_state.h"

char error_text[1024];
char remote_error_text[512];
ErrorDetail error_detail;

namespace {

bool detail_applies() {
  const LibraryState& s = library_state;
  return error_detail.text[0] != '\0' && error_detail.pair.error_class == s.error_class &&
         error_detail.pair.error_code == s.error_code;
}

void forget_detail_unless_current() {
  if (!detail_applies()) error_detail = ErrorDetail{};
}

}  // namespace

void err_set(int16_t error_class, int16_t error_code) {
  library_state.error_class = error_class;
  library_state.error_code = error_code;
  forget_detail_unless_current();
}

void err_setcode(int16_t error_code) {
  library_state.error_code = error_code;
  forget_detail_unless_current();
}

int16_t err_fail(int16_t error_class, int16_t error_code) { return err_fail(error_class, error_code, nullptr); }

int16_t err_fail(int16_t error_class, int16_t error_code, const char* detail) {
  // A new failure: whatever an earlier one of the same pair concerned is gone.
  error_detail = ErrorDetail{};
  err_set(error_class, error_code);
  if (detail != nullptr && detail[0] != '\0') {
    error_detail.pair = ErrorPair{error_class, error_code};
    std::snprintf(error_detail.text, sizeof error_detail.text, "%s", detail);
  }
  err_report(8, 1006, {err_text(nullptr)});
  return error_class;
}

const char* err_text(const ErrorPair* reply) {
  if (reply) err_set(reply->error_class, reply->error_code);
  const LibraryState& s = library_state;
  if (s.error_class == 0) {
    std::snprintf(error_text, sizeof error_text, "SUCCESS");
  } else if (s.error_code == kErrRemote) {
    std::snprintf(error_text, sizeof error_text, "REMOTE ERROR : %s", remote_error_text);
  } else {
    char text[kCatalogueLineSize];
    char missing[kCataloguePlacesSize];
    const bool detail = detail_applies();
    // "<text>: <detail>" when there is a detail.
    const char* colon = detail ? ": " : "";
    const char* what = detail ? error_detail.text : "";
    if (err_lookup(text, s.error_code)) {
      std::snprintf(error_text, sizeof error_text, "API ERROR %s%s%s", text, colon, what);
    } else if (!err_catalogue_places(missing, sizeof missing)) {
      std::snprintf(error_text, sizeof error_text, "API ERROR (%d %d) %s%s%s", s.error_class, s.error_code,
                    "Message not found in file", colon, what);
    } else if (detail) {
      // Without any catalogue the numbers and the detail are all there is: say why.
      std::snprintf(error_text, sizeof error_text,
                    "API ERROR (%d %d) %s (no message catalogue: message.cfg is in none of %s)", s.error_class,
                    s.error_code, error_detail.text, missing);
    } else {
      std::snprintf(error_text, sizeof error_text,
                    "API ERROR (%d %d) No message catalogue: message.cfg is in none of %s", s.error_class,
                    s.error_code, missing);
    }
  }
  return error_text;
}

void err_reset_for_tests() {
  err_setsink(nullptr);
  std::memset(catalogue_dir, 0, sizeof catalogue_dir);
  err_catalogue_changed();
  std::memset(error_text, 0, sizeof error_text);
  std::memset(remote_error_text, 0, sizeof remote_error_text);
  error_detail = ErrorDetail{};
}
