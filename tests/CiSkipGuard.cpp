// Linked into every test program. Under CI a test that skips (no browser, no database
// server, no display) fails instead: CI must never pass without running what it names.
#include <gtest/gtest.h>

#include "support/Ci.h"

namespace {

using kptest::UnderCi;

class TSkipFailsUnderCi : public ::testing::EmptyTestEventListener {
  // Test-end events reach the listeners in reverse order, so this one runs before the
  // result printer: the test is printed as failed, and ctest does not see it as skipped.
  void OnTestEnd(const ::testing::TestInfo& Info) override {
    if (UnderCi() && Info.result() && Info.result()->Skipped())
      ADD_FAILURE() << "skipped under CI (CI=" << std::getenv("CI")
                    << "): what this test needs must be installed and running there";
  }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TSkipFailsUnderCi);
  return true;
}();

}  // namespace
