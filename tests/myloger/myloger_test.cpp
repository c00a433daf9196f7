#include "myloger/myloger.h"

#include <gtest/gtest.h>

TEST(Quote, AddsOneQuoteEachSide) {
  EXPECT_EQ(myloger::quote("ssh"), "\"ssh\"");
  EXPECT_EQ(myloger::quote(""), "\"\"");
}
