#pragma once

// Shared by the browser engine's tests and their crashing child program.
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "support/Ci.h"
#include "support/Recorders.h"
#include "support/Wait.h"
#include "whatsapp/engine/WebInject.h"

using namespace std::chrono_literals;

namespace webtest {

inline const QString DataDir = QStringLiteral(KP_TEST_DATA_DIR);
inline const QString BridgeDir = QStringLiteral(KP_BRIDGE_DIR);
inline constexpr auto Bound = 60s;  // generous: the browser shares two cores with the build

// The browser the engine would start (Name: one it looks for by itself, or any): false, and
// the test ends (see kptest::Missing), when there is none.
inline bool RequireBrowser(const QString& Name = QString()) {
  if (!FindBrowser(Name).isEmpty()) return true;
  kptest::Missing(Name.isEmpty() ? std::string("no chromium, google-chrome or msedge on the PATH")
                                 : Name.toStdString() + " is not installed");
  return false;
}

inline QString Sha256(const QString& Path) {
  QFile f(Path);
  f.open(QIODevice::ReadOnly);
  return QString::fromLatin1(
      QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

// Script folder as installed: bridge.js and a wa-js file (the fake wa-js) side by side.
inline QString MakeScriptFolder(const QString& Root, const QString& Bridge = BridgeDir) {
  QString dir = Root + QStringLiteral("/bin");
  QDir().mkpath(dir);
  QFile::copy(Bridge + QStringLiteral("/bridge.js"), dir + QStringLiteral("/bridge.js"));
  QFile::copy(DataDir + QStringLiteral("/fake-whatsapp/fake-wa.js"),
              dir + QStringLiteral("/fake-wa.js"));
  return dir;
}

// KP_BRIDGE_UNDER_TEST names another folder holding a bridge.js to run the tests against
// (an older one, to see which faults they catch).
inline QString BridgeUnderTest() {
  const QByteArray other = qgetenv("KP_BRIDGE_UNDER_TEST");
  return other.isEmpty() ? BridgeDir : QString::fromLocal8Bit(other);
}

inline TWebOptions OptionsFor(const QString& Root, const QString& Url) {
  TWebOptions o;
  o.PageUrl = Url;
  o.ScriptFolder = MakeScriptFolder(Root, BridgeUnderTest());
  o.WaJsFile = QStringLiteral("fake-wa.js");
  o.WaJsSha256 = Sha256(o.ScriptFolder + QStringLiteral("/fake-wa.js"));
  o.ProfileFolder = Root + QStringLiteral("/WhatsAppSession");
  o.SendTimeout = 30s;
  o.RestartDelay = 300ms;
  return o;
}

// Whether the browser has written Text to the profile's local storage (the fake page keeps its
// session there): a browser killed before that comes back logged out.
inline bool InLocalStorage(const QString& Profile, const QByteArray& Text) {
  QDirIterator it(Profile, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    if (!p.contains(QStringLiteral("Local Storage"))) continue;
    QFile f(p);
    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(Text)) return true;
  }
  return false;
}

// Processes whose command line names this profile folder: our browser and its helpers.
inline int ProcessesUsing(const QString& Profile) {
  int count = 0;
  QDir proc(QStringLiteral("/proc"));
  for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool isPid = false;
    pid.toInt(&isPid);
    if (!isPid) continue;
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) continue;
    if (f.readAll().contains(Profile.toLocal8Bit())) ++count;
  }
  return count;
}

using kptest::TInjectEvents;
using kptest::WaitUntil;

}  // namespace webtest
