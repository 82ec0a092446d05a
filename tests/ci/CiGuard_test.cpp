// The skip guard linked into every test program, seen as ctest sees a test: its exit code
// and whether its output carries gtest's "[  SKIPPED ]" mark, which ctest reads as a skip
// whatever the exit code.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>

namespace {

struct TProbeRun {
  int ExitCode = -1;
  QString Out;
};

// The probe's output as shown in a failure message: its gtest skip marks defused, since ctest
// reads "[  SKIPPED ]" anywhere in this test's output as a skip and would hide the failure.
// The mark itself is spelled in two pieces so that a failed expectation that quotes it does
// not carry it either.
const QString kSkipped = QStringLiteral("[  SKIPP") + QStringLiteral("ED ] ");
std::string Shown(const QString& Out) {
  QString s = Out;
  return s.replace(kSkipped, QStringLiteral("[ skipped ] ")).toStdString();
}

TProbeRun RunProbe(const char* Ci, const QString& Probe = QStringLiteral(KP_CI_GUARD_PROBE),
                   int WithinMs = 60000) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("CI"));
  if (Ci) env.insert(QStringLiteral("CI"), QString::fromLatin1(Ci));
  env.remove(QStringLiteral("KP_TEST_PG"));
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(Probe, {});
  TProbeRun r;
  if (!p.waitForFinished(WithinMs)) {
    p.kill();
    p.waitForFinished();
    r.Out = QStringLiteral("still running after %1 ms: ").arg(WithinMs) +
            QString::fromUtf8(p.readAll());
    return r;
  }
  r.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromUtf8(p.readAll());
  return r;
}

TEST(CiSkipGuard, ASkipFailsUnderCiAndStaysASkipElsewhere) {
  struct TCase {
    const char* Ci;  // null: not set
    bool Fails;
  } const cases[] = {{"true", true}, {"1", true}, {nullptr, false}, {"false", false}, {"", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ci ? c.Ci : "(unset)");
    const TProbeRun r = RunProbe(c.Ci);
    if (c.Fails) {
      EXPECT_NE(r.ExitCode, 0) << Shown(r.Out);
      EXPECT_TRUE(r.Out.contains("[  FAILED  ] Probe.NeedsSomethingMissing")) << Shown(r.Out);
      EXPECT_FALSE(r.Out.contains(kSkipped)) << Shown(r.Out);
    } else {
      EXPECT_EQ(r.ExitCode, 0) << Shown(r.Out);
      EXPECT_TRUE(r.Out.contains(kSkipped + "Probe.NeedsSomethingMissing")) << Shown(r.Out);
    }
    // The test that ran is untouched either way.
    EXPECT_TRUE(r.Out.contains("[       OK ] Probe.Passes")) << Shown(r.Out);
  }
}

// A fixture whose server is not configured: under CI the test fails at once, naming the
// variable, and its body (which would use the missing table) never runs; elsewhere a skip.
TEST(CiSkipGuard, AMissingServerEndsTheTestAtOnceWithItsName) {
  struct TCase {
    const char* Ci;
    bool Fails;
  } const cases[] = {{"true", true}, {"yes", true}, {nullptr, false}, {"0", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ci ? c.Ci : "(unset)");
    // The 5 s bound is what "at once" means here: before, the body ran on a null table, and
    // other fixtures waited 90 s on an empty configuration.
    const TProbeRun r = RunProbe(c.Ci, QStringLiteral(KP_CI_SERVER_PROBE), 5000);
    EXPECT_TRUE(r.Out.contains("KP_TEST_PG")) << Shown(r.Out);
    if (c.Fails) {
      EXPECT_EQ(r.ExitCode, 1) << Shown(r.Out);  // a failed test, not a signal
      EXPECT_TRUE(r.Out.contains("[  FAILED  ] NeedsPg.UsesTheTable")) << Shown(r.Out);
    } else {
      EXPECT_EQ(r.ExitCode, 0) << Shown(r.Out);
      EXPECT_TRUE(r.Out.contains(kSkipped + "NeedsPg.UsesTheTable")) << Shown(r.Out);
    }
  }
}

}  // namespace
