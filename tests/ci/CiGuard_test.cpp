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

TProbeRun RunProbe(const char* Ci) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("CI"));
  if (Ci) env.insert(QStringLiteral("CI"), QString::fromLatin1(Ci));
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral(KP_CI_GUARD_PROBE), {});
  TProbeRun r;
  if (!p.waitForFinished(60000)) return r;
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
      EXPECT_NE(r.ExitCode, 0) << r.Out.toStdString();
      EXPECT_TRUE(r.Out.contains("[  FAILED  ] Probe.NeedsSomethingMissing"))
          << r.Out.toStdString();
      EXPECT_FALSE(r.Out.contains("[  SKIPPED ]")) << r.Out.toStdString();
    } else {
      EXPECT_EQ(r.ExitCode, 0) << r.Out.toStdString();
      EXPECT_TRUE(r.Out.contains("[  SKIPPED ] Probe.NeedsSomethingMissing"))
          << r.Out.toStdString();
    }
    // The test that ran is untouched either way.
    EXPECT_TRUE(r.Out.contains("[       OK ] Probe.Passes")) << r.Out.toStdString();
  }
}

}  // namespace
