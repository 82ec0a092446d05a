// A stand-in for a Windows Chromium (Edge, Chrome), for the WEB engine's tests under Wine,
// where no Windows browser can be installed. The engine starts it as it starts a browser, and
// it speaks DevTools over the pipe as Chromium does (content/browser/devtools/
// devtools_pipe_handler.cc): the C runtime's descriptors 3 (commands) and 4 (answers and
// events), ReadFile and WriteFile on their _get_osfhandle handles, each message a JSON text
// followed by a NUL byte; unknown methods answer error -32601 "'<method>' wasn't found". The
// answers have the shapes of Chromium's (Browser.getVersion, Target.*, Page.navigate's events
// of a main frame) and, behind the binding, of bridge.js's events over the fake WhatsApp Web
// (tests/data/fake-whatsapp/fake-wa.js): a QR code "2@...", then, once the test "scans" it
// (a file standin-escanear in the profile), authenticated and ready with the account's number;
// a sendText gets sending {msgId "true_<to>_<id>", key, to} and result {ok}.
//
// What it saw goes into its profile folder (--user-data-dir) for the test to read:
//   standin-inicio.json     at start: pid, arguments, descriptors 0 to 5, whether the handle
//                           named by KP_STANDIN_SONDA is the test's probe file, the renderer's pid
//   standin-chamadas.jsonl  each DevTools call, {method, params} (long sources cut short)
//   standin-enviadas.jsonl  each text sent, {para, texto}
//   standin-fim.txt         when Browser.close ended it, as Chromium ends
// --type=renderer: a child of its own that only waits, as Chromium's renderers, which must
// end with the browser. --version: noted in standin-versao-pedida.txt beside the executable
// (a Windows browser asked that opens a window).

#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

const char* const kVersion = "120.0.6099.224";  // as in StandinBrowser.rc
const char* const kNumber = "5511900000000";
const QString kTarget = QStringLiteral("6A4C1E0F3B2D47A1B5C8D9E0F1A2B3C4");
const QString kSession = QStringLiteral("F0E1D2C3B4A5968778695A4B3C2D1E0F");
const QString kFrame = kTarget;

QString Profile;
HANDLE Out = INVALID_HANDLE_VALUE;
std::mutex WriteLock;
QString Binding;
bool BridgeInjected = false;
std::atomic<bool> QrShown{false};
std::atomic<bool> Ready{false};
int Sent = 0;

QString InProfile(const char* Name) { return Profile + QLatin1Char('/') + QLatin1String(Name); }

void AppendLine(const char* Name, const QJsonObject& O) {
  QFile f(InProfile(Name));
  if (f.open(QIODevice::Append)) f.write(QJsonDocument(O).toJson(QJsonDocument::Compact) + '\n');
}

void Write(const QJsonObject& Message) {
  const QByteArray text = QJsonDocument(Message).toJson(QJsonDocument::Compact);
  std::lock_guard lock(WriteLock);
  // As PipeWriterASCIIZ: the message, then its NUL.
  for (const QByteArray& part : {text, QByteArray(1, '\0')}) {
    const char* p = part.constData();
    DWORD left = DWORD(part.size());
    while (left > 0) {
      DWORD n = 0;
      if (!WriteFile(Out, p, left, &n, nullptr)) ExitProcess(5);
      p += n;
      left -= n;
    }
  }
}

void Answer(int Id, const QJsonObject& Result, const QString& Session) {
  QJsonObject m{{QStringLiteral("id"), Id}, {QStringLiteral("result"), Result}};
  if (!Session.isEmpty()) m.insert(QStringLiteral("sessionId"), Session);
  Write(m);
}

void Event(const QString& Method, const QJsonObject& Params, const QString& Session = kSession) {
  QJsonObject m{{QStringLiteral("method"), Method}, {QStringLiteral("params"), Params}};
  if (!Session.isEmpty()) m.insert(QStringLiteral("sessionId"), Session);
  Write(m);
}

// What bridge.js sends through its binding: {"event": name, ...} as a JSON text.
void Bridge(const QString& Name, QJsonObject Data = {}) {
  if (Binding.isEmpty() || !BridgeInjected) return;
  Data.insert(QStringLiteral("event"), Name);
  Event(QStringLiteral("Runtime.bindingCalled"),
        {{QStringLiteral("name"), Binding},
         {QStringLiteral("payload"),
          QString::fromUtf8(QJsonDocument(Data).toJson(QJsonDocument::Compact))},
         {QStringLiteral("executionContextId"), 2}});
}

QJsonObject TargetInfo(bool Attached) {
  return {{QStringLiteral("targetId"), kTarget},
          {QStringLiteral("type"), QStringLiteral("page")},
          {QStringLiteral("title"), QStringLiteral("about:blank")},
          {QStringLiteral("url"), QStringLiteral("about:blank")},
          {QStringLiteral("attached"), Attached},
          {QStringLiteral("canAccessOpener"), false},
          {QStringLiteral("browserContextId"), QStringLiteral("A1B2C3D4E5F60718293A4B5C6D7E8F90")}};
}

bool LoggedIn() { return QFile::exists(InProfile("standin-sessao")); }

void ShowQr() {
  QrShown = true;
  Bridge(QStringLiteral("qr"),
         {{QStringLiteral("code"),
           QStringLiteral("2@standin-%1,sk1,ik1,key1==").arg(GetTickCount64())}});
}

// bridge.js's start(): loaded, the stream mode, then ready or the QR code.
void PageLoaded() {
  const bool in = LoggedIn();
  Bridge(QStringLiteral("loaded"), {{QStringLiteral("authenticated"), in}});
  Bridge(QStringLiteral("mode"), {{QStringLiteral("mode"), in ? "MAIN" : "QR"}});
  if (in) {
    Ready = true;
    Bridge(QStringLiteral("ready"), {{QStringLiteral("me"), kNumber}});
  } else {
    ShowQr();
  }
}

// The phone scans the code: what bridge.js reports for conn.authenticated, then ready.
void WatchScan() {
  for (;;) {
    Sleep(50);
    if (!QrShown || Ready || !QFile::exists(InProfile("standin-escanear"))) continue;
    QFile(InProfile("standin-sessao")).open(QIODevice::WriteOnly);
    Bridge(QStringLiteral("authenticated"));
    Ready = true;
    Bridge(QStringLiteral("mode"), {{QStringLiteral("mode"), QStringLiteral("MAIN")}});
    Bridge(QStringLiteral("ready"), {{QStringLiteral("me"), kNumber}});
  }
}

// The arguments of a bridge call in an engine's expression "...b.<call>(<args>);...": JSON
// texts (the engine writes them so), read as one array.
QJsonArray CallArgs(const QString& Expression, const QString& Call) {
  const qsizetype at = Expression.indexOf(Call + QLatin1Char('('));
  const qsizetype end = Expression.indexOf(QStringLiteral(");return"), at);
  if (at < 0 || end < 0) return {};
  const qsizetype from = at + Call.size() + 1;
  return QJsonDocument::fromJson(
             QStringLiteral("[%1]").arg(Expression.mid(from, end - from)).toUtf8())
      .array();
}

QJsonObject Value(const char* Type, const QJsonValue& V = {}) {
  QJsonObject r{{QStringLiteral("type"), QLatin1String(Type)}};
  if (!V.isUndefined() && !V.isNull()) r.insert(QStringLiteral("value"), V);
  return {{QStringLiteral("result"), r}};
}

QJsonObject Evaluate(const QString& E) {
  if (E.contains(QStringLiteral("__kpBridge.hello()"))) {
    Bridge(QStringLiteral("hello"), {{QStringLiteral("bridge"), QStringLiteral("4")},
                                     {QStringLiteral("wajs"), QString()},
                                     {QStringLiteral("authenticated"), bool(Ready)},
                                     {QStringLiteral("ready"), bool(Ready)},
                                     {QStringLiteral("mode"), Ready ? "MAIN" : "QR"},
                                     {QStringLiteral("me"), Ready ? kNumber : ""}});
    return Value("undefined");
  }
  if (E.contains(QStringLiteral("refreshQr()"))) {
    if (!Ready) ShowQr();
    return Value("undefined");
  }
  if (E.contains(QStringLiteral("b.sendText("))) {
    const QJsonArray a = CallArgs(E, QStringLiteral("b.sendText"));
    const QString req = a.at(0).toString();
    if (!Ready) {
      Bridge(QStringLiteral("result"), {{QStringLiteral("reqId"), req},
                                        {QStringLiteral("ok"), false},
                                        {QStringLiteral("error"), QStringLiteral("not_ready")}});
      return Value("boolean", true);
    }
    const QString to = a.at(1).toString() + QStringLiteral("@c.us");
    const QString key = QStringLiteral("STANDIN%1").arg(++Sent, 8, 10, QLatin1Char('0'));
    const QString msgId = QStringLiteral("true_") + to + QLatin1Char('_') + key;
    AppendLine("standin-enviadas.jsonl",
               {{QStringLiteral("para"), a.at(1)}, {QStringLiteral("texto"), a.at(2)}});
    Bridge(QStringLiteral("sending"), {{QStringLiteral("reqId"), req},
                                       {QStringLiteral("msgId"), msgId},
                                       {QStringLiteral("key"), key},
                                       {QStringLiteral("to"), to}});
    Bridge(QStringLiteral("result"), {{QStringLiteral("reqId"), req},
                                      {QStringLiteral("ok"), true},
                                      {QStringLiteral("msgId"), msgId},
                                      {QStringLiteral("to"), to}});
    return Value("boolean", true);
  }
  if (E.contains(QStringLiteral("settle("))) return Value("string", QStringLiteral("unknown"));
  return Value("undefined");
}

void Handle(const QByteArray& Text) {
  const QJsonObject m = QJsonDocument::fromJson(Text).object();
  const int id = m.value(QStringLiteral("id")).toInt();
  const QString method = m.value(QStringLiteral("method")).toString();
  const QString session = m.value(QStringLiteral("sessionId")).toString();
  QJsonObject params = m.value(QStringLiteral("params")).toObject();
  QJsonObject noted = params;
  if (noted.contains(QStringLiteral("source")))
    noted.insert(QStringLiteral("source"),
                 noted.value(QStringLiteral("source")).toString().left(200));
  AppendLine("standin-chamadas.jsonl",
             {{QStringLiteral("method"), method}, {QStringLiteral("params"), noted}});

  if (method == QStringLiteral("Browser.getVersion")) {
    Answer(id,
           {{QStringLiteral("protocolVersion"), QStringLiteral("1.3")},
            {QStringLiteral("product"), QStringLiteral("HeadlessChrome/") + kVersion},
            {QStringLiteral("revision"), QStringLiteral("@0")},
            {QStringLiteral("userAgent"),
             QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                            "like Gecko) HeadlessChrome/%1 Safari/537.36")
                 .arg(kVersion)},
            {QStringLiteral("jsVersion"), QStringLiteral("12.0.267.17")}},
           session);
  } else if (method == QStringLiteral("Target.getTargets")) {
    Answer(id, {{QStringLiteral("targetInfos"), QJsonArray{TargetInfo(false)}}}, session);
  } else if (method == QStringLiteral("Target.attachToTarget")) {
    Event(QStringLiteral("Target.attachedToTarget"),
          {{QStringLiteral("sessionId"), kSession},
           {QStringLiteral("targetInfo"), TargetInfo(true)},
           {QStringLiteral("waitingForDebugger"), false}},
          QString());
    Answer(id, {{QStringLiteral("sessionId"), kSession}}, session);
  } else if (method == QStringLiteral("Runtime.enable")) {
    Event(QStringLiteral("Runtime.executionContextCreated"),
          {{QStringLiteral("context"),
            QJsonObject{{QStringLiteral("id"), 1},
                        {QStringLiteral("origin"), QStringLiteral("://")},
                        {QStringLiteral("name"), QString()},
                        {QStringLiteral("auxData"),
                         QJsonObject{{QStringLiteral("isDefault"), true},
                                     {QStringLiteral("type"), QStringLiteral("default")},
                                     {QStringLiteral("frameId"), kFrame}}}}}});
    Answer(id, {}, session);
  } else if (method == QStringLiteral("Runtime.addBinding")) {
    Binding = params.value(QStringLiteral("name")).toString();
    Answer(id, {}, session);
  } else if (method == QStringLiteral("Page.addScriptToEvaluateOnNewDocument")) {
    if (params.value(QStringLiteral("source")).toString().contains(QStringLiteral("__kpBridge")))
      BridgeInjected = true;
    static int script = 0;
    Answer(id, {{QStringLiteral("identifier"), QString::number(++script)}}, session);
  } else if (method == QStringLiteral("Page.enable") ||
             method == QStringLiteral("Emulation.setUserAgentOverride") ||
             method == QStringLiteral("Runtime.releaseObjectGroup")) {
    Answer(id, {}, session);
  } else if (method == QStringLiteral("Page.navigate")) {
    const QString url = params.value(QStringLiteral("url")).toString();
    Event(QStringLiteral("Page.frameStartedLoading"), {{QStringLiteral("frameId"), kFrame}});
    Answer(
        id,
        {{QStringLiteral("frameId"), kFrame}, {QStringLiteral("loaderId"), QStringLiteral("L1")}},
        session);
    Event(QStringLiteral("Page.frameNavigated"),
          {{QStringLiteral("frame"),
            QJsonObject{{QStringLiteral("id"), kFrame},
                        {QStringLiteral("loaderId"), QStringLiteral("L1")},
                        {QStringLiteral("url"), url},
                        {QStringLiteral("securityOrigin"), url},
                        {QStringLiteral("mimeType"), QStringLiteral("text/html")}}},
           {QStringLiteral("type"), QStringLiteral("Navigation")}});
    Event(QStringLiteral("Runtime.executionContextsCleared"), {});
    Event(QStringLiteral("Runtime.executionContextCreated"),
          {{QStringLiteral("context"), QJsonObject{{QStringLiteral("id"), 2},
                                                   {QStringLiteral("origin"), url},
                                                   {QStringLiteral("name"), QString()}}}});
    Event(QStringLiteral("Page.loadEventFired"), {{QStringLiteral("timestamp"), 1.0}});
    Event(QStringLiteral("Page.frameStoppedLoading"), {{QStringLiteral("frameId"), kFrame}});
    PageLoaded();
  } else if (method == QStringLiteral("Runtime.evaluate")) {
    Answer(id, Evaluate(params.value(QStringLiteral("expression")).toString()), session);
  } else if (method == QStringLiteral("Browser.close")) {
    Answer(id, {}, session);
    QFile fim(InProfile("standin-fim.txt"));
    if (fim.open(QIODevice::WriteOnly)) fim.write("Browser.close\n");
    fim.close();
    ExitProcess(0);
  } else {
    QJsonObject m{
        {QStringLiteral("id"), id},
        {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32601},
                                              {QStringLiteral("message"),
                                               QStringLiteral("'%1' wasn't found").arg(method)}}}};
    if (!session.isEmpty()) m.insert(QStringLiteral("sessionId"), session);
    Write(m);
  }
}

void IgnoreBadDescriptor(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}

QString TypeOf(HANDLE H) {
  if (H == INVALID_HANDLE_VALUE || !H) return QStringLiteral("nenhum");
  switch (GetFileType(H)) {
    case FILE_TYPE_PIPE:
      return QStringLiteral("pipe");
    case FILE_TYPE_DISK:
      return QStringLiteral("arquivo");
    case FILE_TYPE_CHAR:
      return QStringLiteral("dispositivo");
    default:
      return QStringLiteral("desconhecido");
  }
}

// Whether Value names, in this process, the test's probe file: a handle of the test's that
// the browser must not have.
bool SeesProbe(const QByteArray& Value) {
  bool ok = false;
  const qulonglong v = Value.toULongLong(&ok);
  if (!ok) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(uintptr_t(v));
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  wchar_t path[1024];
  const DWORD n = GetFinalPathNameByHandleW(h, path, 1024, 0);
  return n > 0 && n < 1024 &&
         QString::fromWCharArray(path, int(n)).contains(QStringLiteral("kp-sonda"));
}

HANDLE StartRenderer(const QString& Self, const QString& DataDir) {
  std::wstring line = L"\"" + Self.toStdWString() + L"\" --type=renderer \"--user-data-dir=" +
                      DataDir.toStdWString() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromWCharArray(argv[i]);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const QString selfPath = QString::fromWCharArray(self);
  const QString selfDir = selfPath.left(selfPath.lastIndexOf(QLatin1Char('\\')));

  if (args.contains(QStringLiteral("--version"))) {
    QFile(selfDir + QStringLiteral("\\standin-versao-pedida.txt")).open(QIODevice::WriteOnly);
    return 0;
  }
  if (args.contains(QStringLiteral("--type=renderer"))) {
    Sleep(300000);
    return 0;
  }
  Profile = selfDir;
  for (const QString& a : args)
    if (a.startsWith(QStringLiteral("--user-data-dir="))) Profile = a.mid(16);

  // As Chromium: a descriptor that is not open answers INVALID_HANDLE_VALUE instead of ending
  // the program.
  _set_invalid_parameter_handler(IgnoreBadDescriptor);
  QJsonArray fds;
  HANDLE handles[6];
  for (int fd = 0; fd < 6; ++fd) {
    handles[fd] = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    fds.append(TypeOf(handles[fd]));
  }
  const HANDLE in = handles[3];
  Out = handles[4];
  const HANDLE renderer = StartRenderer(selfPath, Profile);
  QJsonObject start{{QStringLiteral("pid"), qint64(GetCurrentProcessId())},
                    {QStringLiteral("args"), QJsonArray::fromStringList(args)},
                    {QStringLiteral("fds"), fds},
                    {QStringLiteral("sondaVisivel"), SeesProbe(qgetenv("KP_STANDIN_SONDA"))},
                    {QStringLiteral("renderer"), renderer ? qint64(GetProcessId(renderer)) : -1}};
  {
    QFile f(InProfile("standin-inicio.json"));
    if (f.open(QIODevice::WriteOnly)) f.write(QJsonDocument(start).toJson());
  }
  if (TypeOf(in) != QStringLiteral("pipe") || TypeOf(Out) != QStringLiteral("pipe")) {
    if (renderer) TerminateProcess(renderer, 0);
    return 2;  // no DevTools pipe: started by something else than the engine
  }

  std::thread(WatchScan).detach();
  // As PipeReaderASCIIZ: read what comes, hand over each NUL-ended message.
  QByteArray buffer;
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, chunk, sizeof chunk, &n, nullptr) || n == 0) break;
    buffer.append(chunk, qsizetype(n));
    qsizetype from = 0;
    for (qsizetype end; (end = buffer.indexOf('\0', from)) >= 0; from = end + 1)
      Handle(buffer.mid(from, end - from));
    buffer.remove(0, from);
  }
  // The pipe closed without Browser.close: Chromium shuts down as well.
  return 3;
}
