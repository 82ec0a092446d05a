// The WEB engine on Windows, under Wine, with a stand-in browser (StandinBrowser.cpp): found
// where a Windows user has Edge, Chrome or Chromium, started with the DevTools pipe on the C
// runtime's descriptors 3 and 4 and no other handle of ours, driven through a login and a
// send, ended with us, also when we are killed; and the session folder for the user alone.

#include <windows.h>
// (after windows.h)
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <map>
#include <memory>
#include <vector>

#include "platform/Platform.File.h"
#include "platform/Platform.Process.h"
#include "support/Recorders.h"
#include "support/Wait.h"
#include "whatsapp/engine/WebInject.h"

using namespace std::chrono_literals;

namespace {

const QString kStandin = QStringLiteral(KP_STANDIN_BROWSER);
const wchar_t* const kAppPaths = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

QString Native(const QString& Path) { return QDir::toNativeSeparators(Path); }

QJsonObject ReadJson(const QString& Path) {
  QFile f(Path);
  return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                     : QJsonObject();
}

std::vector<QJsonObject> ReadLines(const QString& Path) {
  std::vector<QJsonObject> out;
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.isEmpty()) out.push_back(QJsonDocument::fromJson(line).object());
  return out;
}

bool EndsWithin(int64_t Pid, std::chrono::milliseconds Bound) {
  return kptest::WaitUntil([&] { return !platform::IsProcessAlive(Pid); }, Bound);
}

// The machine's browser places for one test: %ProgramFiles%, %ProgramFiles(x86)% and
// %LOCALAPPDATA% in a folder of its own, and the user's App Paths entries it made, removed
// again at its end.
class TMachine {
 public:
  TMachine() {
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
      FSaved[var] = qgetenv(var);
      QDir().mkpath(Root(var));
      qputenv(var, Native(Root(var)).toLocal8Bit());
    }
  }
  ~TMachine() {
    for (const auto& [var, value] : FSaved) qputenv(var.c_str(), value);
    for (const std::wstring& name : FRegistered)
      RegDeleteKeyW(HKEY_CURRENT_USER, (kAppPaths + name).c_str());
  }
  QString Root(const char* Var) const {
    return FDir.filePath(
        QString::fromLatin1(Var).remove(QLatin1Char('(')).remove(QLatin1Char(')')));
  }
  // "VAR|relative/path" as a path.
  QString Path(const QString& Where) const {
    return QDir::cleanPath(Root(Where.section(QLatin1Char('|'), 0, 0).toLatin1().constData()) +
                           QLatin1Char('/') + Where.section(QLatin1Char('|'), 1));
  }
  // The stand-in at Where ("VAR|relative/path"); its path.
  QString Install(const QString& Where) {
    const QString path = Path(Where);
    QDir().mkpath(QFileInfo(path).absolutePath());
    EXPECT_TRUE(QFile::copy(kStandin, path)) << qPrintable(path);
    return path;
  }
  // The user's App Paths entry Name -> Path, as an installer for the user writes it (quoted).
  void Register(const QString& Name, const QString& Path) {
    const std::wstring value = L"\"" + Native(Path).toStdWString() + L"\"";
    FRegistered.push_back(Name.toStdWString());
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, (kAppPaths + Name.toStdWString()).c_str(), nullptr,
                              REG_SZ, value.c_str(), DWORD((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

 private:
  QTemporaryDir FDir;
  std::map<std::string, QByteArray> FSaved;
  std::vector<std::wstring> FRegistered;
};

// --- Finding the browser -------------------------------------------------------------------

struct TFindCase {
  const char* Name;
  std::vector<const char*> Installed;                           // "VAR|relative path"
  std::vector<std::pair<const char*, const char*>> Registered;  // App Paths name, "VAR|path"
  const char* Configured;  // [WhatsApp] Navegador; {VAR} is that folder, written natively
  const char* Expected;    // "VAR|path", or "" for none
};
const char* const kEdge = "ProgramFiles(x86)|Microsoft/Edge/Application/msedge.exe";
const char* const kChrome = "ProgramFiles|Google/Chrome/Application/chrome.exe";
const char* const kUserChromium = "LOCALAPPDATA|Chromium/Application/chrome.exe";

const TFindCase kFindCases[] = {
    {"NadaInstalado", {}, {}, "", ""},
    {"ChromiumDoUsuario", {kUserChromium}, {}, "", kUserChromium},
    {"ChromeAntesDoChromium", {kUserChromium, kChrome}, {}, "", kChrome},
    {"EdgeAntesDoChrome", {kChrome, kEdge, kUserChromium}, {}, "", kEdge},
    {"ChromeDoUsuario",
     {"LOCALAPPDATA|Google/Chrome/Application/chrome.exe", kUserChromium},
     {},
     "",
     "LOCALAPPDATA|Google/Chrome/Application/chrome.exe"},
    // Installed elsewhere, found through its registration, before Chromium.
    {"ChromeRegistradoEmOutraPasta",
     {"LOCALAPPDATA|Programas/Navegador/chrome.exe", kUserChromium},
     {{"chrome.exe", "LOCALAPPDATA|Programas/Navegador/chrome.exe"}},
     "",
     "LOCALAPPDATA|Programas/Navegador/chrome.exe"},
    // The setting wins over what is installed: a path as Explorer copies it, in quotes.
    {"ConfiguradoPorCaminho",
     {kEdge, "LOCALAPPDATA|Meu Navegador/navegador.exe"},
     {},
     "\"{LOCALAPPDATA}\\Meu Navegador\\navegador.exe\"",
     "LOCALAPPDATA|Meu Navegador/navegador.exe"},
    // A name, as the Run dialog takes it.
    {"ConfiguradoPeloNome",
     {kChrome, "LOCALAPPDATA|Edge Beta/msedge.exe"},
     {{"msedge.exe", "LOCALAPPDATA|Edge Beta/msedge.exe"}},
     "msedge",
     "LOCALAPPDATA|Edge Beta/msedge.exe"},
    // A setting that names nothing is an error, not another browser.
    {"ConfiguradoQueNaoExiste", {kEdge}, {}, "{LOCALAPPDATA}\\falta\\navegador.exe", ""},
};

// Rows of one test: each program under Wine takes seconds to start.
TEST(FindBrowserOnWindows, TriesWhatAWindowsUserHasInOrder) {
  for (const TFindCase& c : kFindCases) {
    SCOPED_TRACE(c.Name);
    TMachine m;
    for (const char* where : c.Installed) m.Install(QString::fromLatin1(where));
    for (const auto& [name, where] : c.Registered)
      m.Register(QString::fromLatin1(name), m.Path(QString::fromLatin1(where)));
    QString configured = QString::fromUtf8(c.Configured);
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"})
      configured.replace(QStringLiteral("{%1}").arg(QLatin1String(var)), Native(m.Root(var)));
    const QString found = FindBrowser(configured);
    const QString expected = *c.Expected ? m.Path(QString::fromLatin1(c.Expected)) : QString();
    EXPECT_EQ(QDir::cleanPath(found).toLower().toStdString(), expected.toLower().toStdString());
    if (!*c.Expected && !*c.Configured) {
      // What the operator reads then: the browsers a Windows user would install.
      TWebInject web(TWebOptions{});
      QString why;
      EXPECT_FALSE(web.StartMainProcess(why));
      EXPECT_TRUE(why.contains(QStringLiteral("Microsoft Edge")) &&
                  why.contains(QStringLiteral("[WhatsApp] Navegador")))
          << qPrintable(why);
    }
  }
}

// --- The session folder ---------------------------------------------------------------------

std::vector<unsigned char> CurrentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

// The access list of Path as Windows reads it back: whether it is protected from the folder
// above, and each entry as "allowed|denied:<is the user>:<mask>:<inherited>".
struct TAcl {
  bool Read = false;
  bool Protected = false;
  QStringList Entries;
};
TAcl AclOf(const QString& Path) {
  TAcl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring path = Native(Path).toStdWString();
  if (GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  out.Read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.Protected = (control & SE_DACL_PROTECTED) != 0;
  std::vector<unsigned char> user = CurrentUserSid();
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout as denied
    const bool isUser = EqualSid(PSID(const_cast<DWORD*>(&allowed->SidStart)), PSID(user.data()));
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(PSID(const_cast<DWORD*>(&allowed->SidStart)), &text);
    const QString who = isUser ? QStringLiteral("user") : QString::fromWCharArray(text);
    LocalFree(text);
    out.Entries << QStringLiteral("%1:%2:%3:%4")
                       .arg(header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allowed" : "other")
                       .arg(who)
                       .arg(allowed->Mask, 0, 16)
                       .arg(header->AceFlags & INHERITED_ACE ? "inherited" : "own");
  }
  LocalFree(sd);
  return out;
}

// Wine keeps no access list for a file of the Linux file system: it sets the file's mode from
// the list it is given (owner, others) and reads a list back from the mode (the user, the
// system account, Everyone while others may read).
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The entries that let someone other than the user in (the system account as Wine reads a
// mode back excepted).
QStringList Strangers(const TAcl& Acl) {
  QStringList out;
  for (const QString& e : Acl.Entries)
    if (!e.startsWith(QStringLiteral("allowed:user:")) &&
        !(UnderWine() && e.startsWith(QStringLiteral("allowed:S-1-5-18:"))))
      out << e;
  return out;
}

const QString kUserOnly = QStringLiteral("allowed:user:%1:own").arg(FILE_ALL_ACCESS, 0, 16);

TEST(SessionFolder, OnlyTheUserMayOpenItOrWhatItHolds) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("WhatsAppSession"));
  ASSERT_TRUE(QDir().mkpath(folder));
  // Before: what the folder above hands down (Everyone may read, under Wine).
  const TAcl before = AclOf(folder);
  ASSERT_TRUE(platform::MakeFolderPrivate(folder));
  const TAcl after = AclOf(folder);
  ASSERT_TRUE(after.Read);
  EXPECT_TRUE(after.Entries.contains(kUserOnly)) << qPrintable(after.Entries.join(' '));
  EXPECT_EQ(Strangers(after), QStringList()) << "before: " << qPrintable(before.Entries.join(' '));
  if (UnderWine()) return;  // the rest is the list itself, which Wine does not keep
  EXPECT_TRUE(after.Protected) << "still inherits from the folder above";
  EXPECT_EQ(after.Entries, QStringList{kUserOnly});
  // What the browser writes there later inherits the same.
  QFile cookie(folder + QStringLiteral("/Cookies"));
  ASSERT_TRUE(cookie.open(QIODevice::WriteOnly));
  cookie.close();
  EXPECT_EQ(AclOf(cookie.fileName()).Entries,
            QStringList{QStringLiteral("allowed:user:%1:inherited").arg(FILE_ALL_ACCESS, 0, 16)});
}

// --- What the browser inherits ---------------------------------------------------------------

// An inheritable handle of ours, of a file named kp-sonda, as the handles of the other
// programs we start are: a browser that gets it could write into it.
struct TProbe {
  QTemporaryDir Dir;
  HANDLE Handle = INVALID_HANDLE_VALUE;
  TProbe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle = CreateFileW(
        Native(Dir.filePath(QStringLiteral("kp-sonda.txt"))).toStdWString().c_str(), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    qputenv("KP_STANDIN_SONDA", QByteArray::number(qulonglong(uintptr_t(Handle))));
  }
  ~TProbe() {
    qunsetenv("KP_STANDIN_SONDA");
    CloseHandle(Handle);
  }
};

struct TInheritCase {
  const char* Name;
  bool ByEngine;  // started as the engine starts the browser; else by a plain QProcess
  bool SeesProbe;
};
void PrintTo(const TInheritCase& c, std::ostream* os) { *os << c.Name; }

class BrowserHandles : public ::testing::TestWithParam<TInheritCase> {};

TEST_P(BrowserHandles, OnlyThePipeAndTheStandardHandlesReachTheBrowser) {
  const TInheritCase& c = GetParam();
  TProbe probe;
  ASSERT_NE(probe.Handle, INVALID_HANDLE_VALUE);
  QTemporaryDir profile;
  const QStringList args{QStringLiteral("--user-data-dir=") + Native(profile.path())};
  const QString started = profile.filePath(QStringLiteral("standin-inicio.json"));
  platform::TPipedChild child;
  QProcess plain;
  if (c.ByEngine) {
    QString why;
    ASSERT_TRUE(child.Start(kStandin, args, QString(), why)) << qPrintable(why);
  } else {
    plain.start(kStandin, args);
    ASSERT_TRUE(plain.waitForStarted(10000));
  }
  ASSERT_TRUE(kptest::WaitUntil([&] { return !ReadJson(started).isEmpty(); }, 20s));
  const QJsonObject start = ReadJson(started);
  // The control: a QProcess hands every inheritable handle over, so the probe is seen then.
  EXPECT_EQ(start.value(QStringLiteral("sondaVisivel")).toBool(), c.SeesProbe);
  if (c.ByEngine) {
    // Descriptors 0 to 2 the null device (standard error: none asked), 3 and 4 the pipe, 5
    // nothing.
    EXPECT_EQ(
        start.value(QStringLiteral("fds")).toArray().toVariantList(),
        (QVariantList{"dispositivo", "dispositivo", "dispositivo", "pipe", "pipe", "nenhum"}));
    child.Kill();
  } else {
    plain.waitForFinished(10000);
  }
  const int64_t renderer = start.value(QStringLiteral("renderer")).toInteger();
  EXPECT_TRUE(EndsWithin(renderer, 10s));
}

const TInheritCase kInheritCases[] = {{"PeloMotor", true, false}, {"PorQProcess", false, true}};
INSTANTIATE_TEST_SUITE_P(Cases, BrowserHandles, ::testing::ValuesIn(kInheritCases),
                         [](const ::testing::TestParamInfo<TInheritCase>& I) {
                           return std::string(I.param.Name);
                         });

// --- The engine -----------------------------------------------------------------------------

QString ScriptFolder(const QTemporaryDir& Work) {
  const QString dir = Work.filePath(QStringLiteral("bin"));
  QDir().mkpath(dir);
  QFile::copy(QStringLiteral(KP_BRIDGE_JS), dir + QStringLiteral("/bridge.js"));
  return dir;
}

TEST(WindowsWebEngine, LogsInSendsAndClosesTheEdgeItFound) {
  TMachine m;
  const QString edge = m.Install(QString::fromLatin1(kEdge));
  QTemporaryDir work;
  TWebOptions o;
  o.ScriptFolder = ScriptFolder(work);
  o.WaJsFile.clear();  // the stand-in is the page; bridge.js is still injected
  // Blanks and accents: one argument to the browser all the same.
  o.ProfileFolder = work.filePath(QStringLiteral("Sessão do WhatsApp"));
  o.StartTimeout = 30s;
  o.SendTimeout = 30s;
  auto web = std::make_unique<TWebInject>(o);
  kptest::TInjectEvents rec;
  rec.Attach(*web);
  QString why;
  ASSERT_TRUE(web->StartMainProcess(why)) << qPrintable(why);
  const int64_t browser = web->BrowserPid();
  ASSERT_GT(browser, 0);

  web->FormQrCodeStart(true);
  ASSERT_TRUE(rec.WaitFor(QStringLiteral("qr"))) << qPrintable(rec.Snapshot().join(' '));
  EXPECT_TRUE(rec.QrSnapshot().first().AQrCode.startsWith(QStringLiteral("2@standin-")));
  EXPECT_FALSE(web->Authenticated());
  QFile(o.ProfileFolder + QStringLiteral("/standin-escanear")).open(QIODevice::WriteOnly);
  ASSERT_TRUE(rec.WaitFor(QStringLiteral("number:5511900000000")))
      << qPrintable(rec.Snapshot().join(' '));
  EXPECT_TRUE(rec.Has(QStringLiteral("connected")));
  EXPECT_TRUE(web->Authenticated());

  const QString text = QStringLiteral("Olá, Conceição! Seu pedido nº 42 saiu às 14h — obrigado.");
  const QString key = web->Send(QStringLiteral("5511977776666@c.us"), text, {});
  EXPECT_EQ(key, QStringLiteral("STANDIN00000001"));
  const auto sent = ReadLines(o.ProfileFolder + QStringLiteral("/standin-enviadas.jsonl"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value(QStringLiteral("para")).toString(), QStringLiteral("5511977776666"));
  EXPECT_EQ(sent[0].value(QStringLiteral("texto")).toString(), text);

  const QJsonObject start = ReadJson(o.ProfileFolder + QStringLiteral("/standin-inicio.json"));
  QStringList args;
  for (const QJsonValue& a : start.value(QStringLiteral("args")).toArray()) args << a.toString();
  EXPECT_EQ(QDir::cleanPath(QDir::fromNativeSeparators(args.value(0))).toLower(), edge.toLower());
  for (const QString& expected :
       {QStringLiteral("--remote-debugging-pipe"), QStringLiteral("--headless=new"),
        QStringLiteral("--user-data-dir=") + o.ProfileFolder})
    EXPECT_TRUE(args.contains(expected))
        << qPrintable(expected) << " not in " << qPrintable(args.join(QLatin1Char(' ')));
  // The user agent of a windowed Edge of the version its file carries, read from the file:
  // a Windows browser asked --version opens a window.
  EXPECT_TRUE(args.contains(QStringLiteral(
      "--user-agent=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
      "Gecko) Chrome/120.0.0.0 Safari/537.36")))
      << qPrintable(args.join(QLatin1Char(' ')));
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(edge).absolutePath() +
                                 QStringLiteral("/standin-versao-pedida.txt")));
  QJsonObject override;
  for (const QJsonObject& call :
       ReadLines(o.ProfileFolder + QStringLiteral("/standin-chamadas.jsonl")))
    if (call.value(QStringLiteral("method")).toString() ==
        QStringLiteral("Emulation.setUserAgentOverride"))
      override = call.value(QStringLiteral("params")).toObject();
  EXPECT_EQ(override.value(QStringLiteral("platform")).toString(), QStringLiteral("Win32"));
  EXPECT_EQ(override.value(QStringLiteral("userAgentMetadata"))
                .toObject()
                .value(QStringLiteral("platform"))
                .toString(),
            QStringLiteral("Windows"));
  EXPECT_EQ(Strangers(AclOf(o.ProfileFolder)), QStringList());

  // Closed with the engine, as a browser closes (Browser.close), and its children with it.
  const int64_t renderer = start.value(QStringLiteral("renderer")).toInteger();
  EXPECT_TRUE(platform::IsProcessAlive(renderer));
  web.reset();
  EXPECT_TRUE(QFileInfo::exists(o.ProfileFolder + QStringLiteral("/standin-fim.txt")));
  EXPECT_TRUE(EndsWithin(browser, 10s));
  EXPECT_TRUE(EndsWithin(renderer, 10s)) << "o processo filho do navegador sobreviveu";
}

TEST(WindowsWebEngine, TheBrowserAndItsChildrenEndWhenTheProgramIsKilled) {
  QTemporaryDir work;
  const QString exe = work.filePath(QStringLiteral("navegador/msedge.exe"));
  QDir().mkpath(QFileInfo(exe).absolutePath());
  ASSERT_TRUE(QFile::copy(kStandin, exe));
  const QString profile = work.filePath(QStringLiteral("WhatsAppSession"));
  QProcess host;
  host.start(QStringLiteral(KP_ENGINE_HOST), {exe, ScriptFolder(work), profile});
  ASSERT_TRUE(host.waitForStarted(10000));
  QByteArray line;
  QElapsedTimer clock;
  clock.start();
  while (!line.contains('\n') && clock.elapsed() < 30000) {
    host.waitForReadyRead(200);
    line += host.readAllStandardOutput();
  }
  bool ok = false;
  const int64_t browser = line.trimmed().toLongLong(&ok);
  ASSERT_TRUE(ok) << line.constData() << host.readAllStandardError().constData();
  const int64_t renderer = ReadJson(profile + QStringLiteral("/standin-inicio.json"))
                               .value(QStringLiteral("renderer"))
                               .toInteger();
  ASSERT_TRUE(platform::IsProcessAlive(browser));
  ASSERT_TRUE(platform::IsProcessAlive(renderer));
  host.kill();  // TerminateProcess: nothing of the engine runs
  ASSERT_TRUE(host.waitForFinished(10000));
  EXPECT_TRUE(EndsWithin(browser, 10s)) << "o navegador " << browser << " sobreviveu ao programa";
  EXPECT_TRUE(EndsWithin(renderer, 10s)) << "o filho " << renderer << " do navegador sobreviveu";
  EXPECT_FALSE(QFileInfo::exists(profile + QStringLiteral("/standin-fim.txt")));
}

}  // namespace
