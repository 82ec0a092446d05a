#pragma once

// What "under CI" means for the whole suite, and what a test does when something it needs
// (a database server, a browser, a display) is missing.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kptest {

// CI set to anything but empty, "0" or "false" (any case). CI starts every server and
// installs every browser, so a missing one there is a broken machine, not a skip.
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::strcmp(ci, "0") != 0 && strcasecmp(ci, "false") != 0;
}

// What names the missing thing. Under CI a fatal failure, elsewhere a skip: either way a
// SetUp that calls this keeps the test body from running, and a body that calls it must
// return (check HasFatalFailure() || IsSkipped(), or the Require* helper's result).
inline void Missing(const std::string& What) {
  if (UnderCi()) {
    GTEST_FAIL() << What << " (CI=" << std::getenv("CI") << ")";
  } else {
    GTEST_SKIP() << What;  // a developer's machine only: never reached under CI
  }
}

}  // namespace kptest
