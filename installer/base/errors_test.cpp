#include "base/errors.h"

#include <gtest/gtest.h>

TEST(Errors, SentinelIsFoundThroughWrapping) {
  Error wrapped = wrapError("outer", wrapErrorAs("middle (x)", errUserCanceled()));
  EXPECT_EQ(wrapped.message, "outer: middle (x)");
  EXPECT_TRUE(errorIs(wrapped, errUserCanceled()));
  EXPECT_TRUE(errorIs(errUserCanceled(), errUserCanceled()));
  EXPECT_EQ(errUserCanceled().message, "setup canceled");
}

TEST(Errors, SameTextIsNotTheSentinel) {
  EXPECT_FALSE(errorIs(makeError("setup canceled"), errUserCanceled()));
  EXPECT_FALSE(errorIs(wrapError("x", makeError("setup canceled")), errUserCanceled()));
  EXPECT_FALSE(errorIs(errUserCanceled(), makeSentinel("setup canceled")));
}
