// The library-wide error state and its text forms.
#include "diag/error_state.h"

#include <cstdio>
#include <cstring>

#include "diag/catalogue.h"
#include "diag/diagnostics.h"
#include "platform/files.h"

namespace {

bool detail_applies(const ErrorState& e) {
  return e.detail.text[0] != '\0' && e.detail.pair.error_class == e.error_class &&
         e.detail.pair.error_code == e.error_code;
}

void forget_detail_unless_current(ErrorState& e) {
  if (!detail_applies(e)) e.detail = ErrorDetail{};
}

// Formats the error state into out.
void format_error(Diagnostics& d, char* out, std::size_t size) {
  const ErrorState& s = d.errors;
  if (s.error_class == 0) {
    std::snprintf(out, size, "SUCCESS");
  } else if (s.error_code == kErrRemote) {
    std::snprintf(out, size, "REMOTE ERROR : %s", s.remote_text);
  } else {
    char text[kCatalogueLineSize];
    const bool detail = detail_applies(s);
    // "<text>: <detail>" when there is a detail.
    const char* colon = detail ? ": " : "";
    const char* what = detail ? s.detail.text : "";
    // Without any message.cfg the built-in copy gives the text.
    if (err_lookup(d.catalogue, text, s.error_code))
      std::snprintf(out, size, "API ERROR %s%s%s", text, colon, what);
    else
      std::snprintf(out, size, "API ERROR (%d %d) %s%s%s", s.error_class, s.error_code,
                    "Message not found in file", colon, what);
  }
}

// The call's error takes what the error state now holds; text: its text
// already formatted, or null to format it.
void record_call(Diagnostics& d, int32_t os_error, const char* text) {
  const ErrorState& e = d.errors;
  CallError& call = d.call;
  call.error_class = e.error_class;
  call.error_code = e.error_code;
  // The switch's own error: its status N comes back as -N, apart from the class.
  call.switch_status = e.error_class != 0 && e.error_code == kErrRemote ? -e.error_class : 0;
  call.os_error = os_error;
  std::snprintf(call.concerns, sizeof call.concerns, "%s", detail_applies(e) ? e.detail.text : "");
  if (text != nullptr)
    std::snprintf(call.text, sizeof call.text, "%s", text);
  else
    format_error(d, call.text, sizeof call.text);
}

}  // namespace

void err_filedetail(char* out, std::size_t size, const char* path, int os_error) {
  if (out == nullptr || size == 0) return;
  if (path == nullptr) path = "";
  char native[1024];
  if (!plat_nativepath(path, native, sizeof native)) std::snprintf(native, sizeof native, "%s", path);
  if (os_error == 0) {
    std::snprintf(out, size, "%s", native);
    return;
  }
  char reason[256];
  plat_errortext(os_error, reason, sizeof reason);
  std::snprintf(out, size, "%s (%s)", native, reason);
}

void err_clearcall(Diagnostics& d) { d.call = CallError{}; }

void err_set(Diagnostics& d, int16_t error_class, int16_t error_code) {
  err_set(d.errors, error_class, error_code);
  record_call(d, 0, nullptr);
}

void err_set(ErrorState& e, int16_t error_class, int16_t error_code) {
  e.error_class = error_class;
  e.error_code = error_code;
  forget_detail_unless_current(e);
}

void err_setcode(Diagnostics& d, int16_t error_code) {
  d.errors.error_code = error_code;
  forget_detail_unless_current(d.errors);
  record_call(d, 0, nullptr);
}

int16_t err_fail(Diagnostics& d, int16_t error_class, int16_t error_code, const char* detail, int32_t os_error) {
  ErrorState& e = d.errors;
  // A new failure: whatever an earlier one of the same pair concerned is gone.
  e.detail = ErrorDetail{};
  err_set(e, error_class, error_code);
  if (detail != nullptr && detail[0] != '\0') {
    e.detail.pair = ErrorPair{error_class, error_code};
    std::snprintf(e.detail.text, sizeof e.detail.text, "%s", detail);
  }
  const char* text = err_text(d, nullptr);
  record_call(d, os_error, e.text);
  err_report<Event::Failure>(d, text);
  return error_class;
}

const char* err_text(Diagnostics& d, const ErrorPair* failure) {
  ErrorState& s = d.errors;
  if (failure) err_set(s, failure->error_class, failure->error_code);
  format_error(d, s.text, sizeof s.text);
  return s.text;
}
