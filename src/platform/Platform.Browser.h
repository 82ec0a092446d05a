#pragma once

// The browser the WhatsApp engine drives: where this system's users have one, which version
// it is, and how a browser of this system introduces itself to a page.

#include <QString>
#include <QStringList>
#include <chrono>

namespace platform {

// Browsers installed as this system installs them, existing files only, in the order to try.
// Windows: Microsoft Edge (part of Windows 10 and 11), then Google Chrome, then Chromium, each
// from the registry's App Paths (the user's, then the machine's) and from its usual folders
// under %ProgramFiles%, %ProgramFiles(x86)% and %LOCALAPPDATA%. Linux: none (browsers are
// commands on the PATH, which the engine looks for by name).
QStringList InstalledBrowsers();

// The executable registered under Name ("msedge" or "msedge.exe") as Windows' Run dialog finds
// it (App Paths); empty when there is none, and always on Linux.
QString RegisteredExecutable(const QString& Name);

// The browser's version ("120.0.6099.224"), empty when it cannot be told within Bound. Windows
// reads the executable's version resource (a Windows browser started with --version opens a
// window instead of answering); Linux asks the browser (--version).
QString BrowserVersion(const QString& Executable, std::chrono::milliseconds Bound);

// How a windowed browser of this system names it to a page: the system in its user agent,
// navigator.platform, and the platform and its version in the user-agent client hints.
struct TBrowserSystem {
  QString UserAgentOs;
  QString NavigatorPlatform;
  QString Platform;
  QString PlatformVersion;
};
TBrowserSystem BrowserSystem();

}  // namespace platform
