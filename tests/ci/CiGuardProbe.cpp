// Run by CiGuard_test with and without CI: one test that skips, one that passes.
#include <gtest/gtest.h>

TEST(Probe, NeedsSomethingMissing) { GTEST_SKIP() << "the server is not running"; }

TEST(Probe, Passes) { EXPECT_EQ(1 + 1, 2); }
