// The library-wide error state and its text forms.
#include "diag/error_state.h"

#include <cstdio>
#include <cstring>

#include "diag/catalogue.h"
#include "diag/library_state.h"

char error_text[1024];
char remote_error_text[512];

namespace {
char failure_cause[512];  // the detail of err_fail; belongs to the error state it came with
}

void err_set(int16_t error_class, int16_t error_code) {
  library_state.error_class = error_class;
  library_state.error_code = error_code;
  failure_cause[0] = '\0';
}

void err_setcode(int16_t error_code) {
  library_state.error_code = error_code;
  failure_cause[0] = '\0';
}

int16_t err_fail(int16_t error_class, int16_t error_code) {
  err_set(error_class, error_code);
  err_report(8, 1006, {err_text(nullptr)});
  return error_class;
}

int16_t err_fail(int16_t error_class, int16_t error_code, const char* detail) {
  err_set(error_class, error_code);
  if (detail) std::snprintf(failure_cause, sizeof failure_cause, "%s", detail);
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
    if (!err_lookup(text, s.error_code))
      std::snprintf(error_text, sizeof error_text, "API ERROR (%d %d) %s", s.error_class,
                    s.error_code, "Message not found in file");
    else if (failure_cause[0] != '\0')
      std::snprintf(error_text, sizeof error_text, "API ERROR %s: %s", text, failure_cause);
    else
      std::snprintf(error_text, sizeof error_text, "API ERROR %s", text);
  }
  return error_text;
}

void err_reset_for_tests() {
  err_setsink(nullptr);
  std::memset(catalogue_dir, 0, sizeof catalogue_dir);
  err_catalogue_changed();
  std::memset(error_text, 0, sizeof error_text);
  std::memset(remote_error_text, 0, sizeof remote_error_text);
  failure_cause[0] = '\0';
}
