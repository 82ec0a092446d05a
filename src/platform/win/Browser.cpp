#include <QDir>
#include <QFileInfo>
#include <vector>

#include "platform/Platform.Browser.h"
#include "platform/win/WinError.h"

namespace platform {

namespace {

// The default value of App Paths\<Name> under Root in one view of the registry: the
// executable's full path, perhaps quoted, perhaps with %variables%.
QString AppPath(HKEY Root, REGSAM View, const QString& Name) {
  const std::wstring key =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + Name.toStdWString();
  HKEY h = nullptr;
  if (RegOpenKeyExW(Root, key.c_str(), 0, KEY_QUERY_VALUE | View, &h) != ERROR_SUCCESS) return {};
  QString path;
  DWORD size = 0;
  // REG_SZ, or REG_EXPAND_SZ given expanded.
  const DWORD kinds = RRF_RT_REG_SZ;
  if (RegGetValueW(h, nullptr, nullptr, kinds, nullptr, nullptr, &size) == ERROR_SUCCESS &&
      size > 0) {
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(h, nullptr, nullptr, kinds, nullptr, text.data(), &size) == ERROR_SUCCESS)
      path = QString::fromWCharArray(text.data()).trimmed();
  }
  RegCloseKey(h);
  if (path.size() >= 2 && path.startsWith(QLatin1Char('"')) && path.endsWith(QLatin1Char('"')))
    path = path.mid(1, path.size() - 2);
  return path;
}

bool IsProgram(const QString& Path) {
  const QFileInfo fi(Path);
  return !Path.isEmpty() && fi.isFile();
}

QString Clean(const QString& Path) { return QDir::cleanPath(QDir::fromNativeSeparators(Path)); }

}  // namespace

QString RegisteredExecutable(const QString& Name) {
  QString name = Name.trimmed();
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
    return {};
  if (!name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) name += QStringLiteral(".exe");
  // The user's registration first, as the shell looks; the machine's in both of its views
  // (a 32-bit installer writes the other one).
  const struct {
    HKEY Root;
    REGSAM View;
  } places[] = {{HKEY_CURRENT_USER, 0},
                {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
  for (const auto& p : places) {
    const QString path = AppPath(p.Root, p.View, name);
    if (IsProgram(path)) return Clean(path);
  }
  return {};
}

QStringList InstalledBrowsers() {
  const struct {
    const char* Registered;  // its App Paths name; none for Chromium, whose chrome.exe is Chrome's
    const char* Folder;      // below each of the usual roots
  } browsers[] = {{"msedge.exe", "Microsoft/Edge/Application/msedge.exe"},
                  {"chrome.exe", "Google/Chrome/Application/chrome.exe"},
                  {nullptr, "Chromium/Application/chrome.exe"}};
  QStringList roots;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
    const QString root = qEnvironmentVariable(var).trimmed();
    if (!root.isEmpty()) roots << Clean(root);
  }
  QStringList found;
  auto add = [&](const QString& Path) {
    if (IsProgram(Path) && !found.contains(Clean(Path), Qt::CaseInsensitive)) found << Clean(Path);
  };
  for (const auto& b : browsers) {
    if (b.Registered) add(RegisteredExecutable(QString::fromLatin1(b.Registered)));
    for (const QString& root : roots) add(root + QLatin1Char('/') + QLatin1String(b.Folder));
  }
  return found;
}

QString BrowserVersion(const QString& Executable, std::chrono::milliseconds) {
  const std::wstring path = NativePath(Executable);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return {};
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, info.data())) return {};
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    return {};
  return QStringLiteral("%1.%2.%3.%4")
      .arg(HIWORD(fixed->dwFileVersionMS))
      .arg(LOWORD(fixed->dwFileVersionMS))
      .arg(HIWORD(fixed->dwFileVersionLS))
      .arg(LOWORD(fixed->dwFileVersionLS));
}

TBrowserSystem BrowserSystem() {
  // Chrome's reduced user agent says Windows NT 10.0 on Windows 10 and 11 alike.
  return {QStringLiteral("Windows NT 10.0; Win64; x64"), QStringLiteral("Win32"),
          QStringLiteral("Windows"), QStringLiteral("10.0.0")};
}

}  // namespace platform
