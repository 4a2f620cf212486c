/*
 * Defines the library-wide state, starting at call status 1, with a test reset.
 */
#include "diag/library_state.h"

LibraryState library_state = [] {
  LibraryState s{};
  s.call_status = 1;
  return s;
}();

void state_reset_for_tests() {
  library_state = LibraryState{};
  library_state.call_status = 1;
}
