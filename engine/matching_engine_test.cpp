#include "matching_engine.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { mbo::MatchingEngineCpp e; EXPECT_EQ(e.position(), 0); }
