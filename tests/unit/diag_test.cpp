/*
 * Checks that the error text reads SUCCESS after a fresh reset.
 */
#include <gtest/gtest.h>

#include "diag/error_state.h"
#include "diag/library_state.h"

TEST(ErrorText, SuccessBeforeAnyError) {
  state_reset_for_tests();
  EXPECT_STREQ(err_text(nullptr), "SUCCESS");
}
