#pragma once

#include <QString>

#include "GuiFixture.h"
#include "support/Ci.h"

// Why the private desktop could not be had; empty when it runs.
extern QString gDesktopError;

// A test on the private desktop. Without one it fails under CI and is skipped elsewhere.
class TDesktopTest : public TGuiTest {
 protected:
  // The application is made by main(), on the private display.
  static void SetUpTestSuite() {}
  void SetUp() override {
    if (!gDesktopError.isEmpty()) return kptest::Missing(gDesktopError.toStdString());
    TGuiTest::SetUp();
  }
};
