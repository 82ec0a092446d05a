/*
 * Simulates a WhatsApp account for TInject callers, with its own engine thread running
 * time-ordered tasks from a TEngineQueue. Post inserts a task by due time, and EngineLoop runs
 * each one outside the lock. FormQrCodeStart posts the QR code and then a delayed scan that
 * authenticates and starts a once-a-second poll of the incoming folder. FLoginGeneration, bumped
 * by each login request and by EndSession, makes stale scans and polls do nothing. A send is
 * checked, appended as one JSON line to the sent log, and followed by posted acks 1, 2 and 3.
 * Settings are read from Config.ini again at each scan and send, so edits apply without a restart.
 */
#include "whatsapp/engine/SandboxInject.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QtDebug>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.Message.h"
#include "data/Model.Settings.h"
#include "platform/Platform.File.h"
#include "whatsapp/engine/QrPng.h"

namespace {

QString Folder(const QString& appFolder) {
  return appFolder.endsWith(QLatin1Char('/')) ? appFolder : appFolder + QLatin1Char('/');
}

// A JSON string literal, escaped.
QByteArray JsonString(const QString& s) {
  QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
  // Serialises a one-element array and strips the brackets, keeping the quotes: "ab" becomes
  // ["ab"] and then "ab" with its quotes.
  return array.mid(1, array.size() - 2);
}

QString NewQrCodeText() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  QString text = QStringLiteral("SANDBOX-");
  // Four words of 8 zero-padded hex digits each give 32 hex characters after the prefix.
  for (quint32 w : words) text += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
  return text;
}

// The digits of the address before its '@'.
QString AddressDigits(const QString& address) {
  // section() returns the text before the first '@', or the whole string when there is none.
  return SomenteDigitos(address.section(QLatin1Char('@'), 0, 0));
}

}  // namespace

TSandboxSettings LoadSandboxSettings(const QString& appFolder) {
  TSandboxSettings settings;
  const TIniFile ini = TIniFile::Load(Folder(appFolder) + QStringLiteral("Config.ini"));
  const QString numero = SomenteDigitos(ReadSetting(ini, sWhatsAppSandboxNumero));
  // An empty or digit-less setting keeps the default number.
  if (!numero.isEmpty()) settings.Numero = numero;
  const QString recusar = ReadSetting(ini, sWhatsAppSandboxRecusar);
  // Comma-separated list; entries without any digit are dropped.
  for (const QString& item : recusar.split(QLatin1Char(','))) {
    const QString digits = SomenteDigitos(item);
    if (!digits.isEmpty()) settings.Recusar << digits;
  }
  settings.EntregueMs = ReadSettingInt(ini, sWhatsAppSandboxEntregueMs);
  settings.LidaMs = ReadSettingInt(ini, sWhatsAppSandboxLidaMs);
  return settings;
}

TSandboxInject::TSandboxInject(const QString& appFolder, std::chrono::milliseconds scanDelay)
    : FAppFolder(Folder(appFolder)),
      FScanDelay(scanDelay),
      FThread([queue = FQueue] { EngineLoop(queue); }) {}

TSandboxInject::~TSandboxInject() {
  {
    std::lock_guard lock(FQueue->Lock);
    FQueue->Stopping = true;
    // Pending tasks are dropped, not run.
    FQueue->Tasks.clear();
  }
  FQueue->Wake.notify_all();
  // Freeing the component from inside its own event is not supported, but must not hang:
  // the thread cannot join itself, so it is let go and stops at its next turn.
  if (FThread.get_id() == std::this_thread::get_id())
    FThread.detach();
  else
    FThread.join();
}

QString TSandboxInject::MyNumber() const {
  std::lock_guard lock(FNumberLock);
  return FMyNumber;
}

QString TSandboxInject::SentLogPath() const {
  return FAppFolder + QStringLiteral("sandbox/enviadas.jsonl");
}

bool TSandboxInject::StartMainProcess(QString& ErrorMsg) {
  ErrorMsg.clear();
  return true;
}

void TSandboxInject::Post(std::function<void()> Run, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(FQueue->Lock);
    if (FQueue->Stopping) return;
    TTask task{TClock::now() + delay, std::move(Run)};
    auto& tasks = FQueue->Tasks;
    // upper_bound places the task after any with the same Due, so equal times run in posting
    // order.
    auto at = std::upper_bound(tasks.begin(), tasks.end(), task.Due,
                               [](TClock::time_point due, const TTask& t) { return due < t.Due; });
    tasks.insert(at, std::move(task));
  }
  // Notified even when the new task is not first; the loop reads the front again after each
  // wakeup.
  FQueue->Wake.notify_all();
}

void TSandboxInject::EngineLoop(const std::shared_ptr<TEngineQueue>& Queue) {
  std::unique_lock lock(Queue->Lock);
  while (!Queue->Stopping) {
    auto& tasks = Queue->Tasks;
    if (tasks.empty()) {
      Queue->Wake.wait(lock);
      continue;
    }
    // A copy: the wait lets go of the lock, and a Post or the destructor may then move or
    // free the task it was read from.
    const TClock::time_point due = tasks.front().Due;
    if (TClock::now() < due) {
      // A Post of an earlier task can end this wait early; the continue then looks at the front
      // again.
      Queue->Wake.wait_until(lock, due);
      continue;
    }
    TTask task = std::move(tasks.front());
    tasks.pop_front();
    // The task runs without the lock, so it can call Post, which takes the same lock.
    lock.unlock();
    // Nothing may escape the engine thread; a subscriber's failure is only reported.
    try {
      task.Run();
    } catch (const std::exception& e) {
      qWarning().noquote() << "sandbox:" << ExceptionMessage(e);
    } catch (...) {
      qWarning() << "sandbox: unknown failure in an event handler";
    }
    // Releases the task's captures while the lock is still not held.
    task.Run = nullptr;
    lock.lock();
  }
}

void TSandboxInject::Raise(const TInjectNotifyEvent& Event) {
  if (Event) Event(this);
}

void TSandboxInject::FormQrCodeStart(bool /*PViewForm*/) {
  // Both posted tasks carry this generation and act only if it is still current.
  const uint64_t generation = ++FLoginGeneration;
  Post([this, generation] {
    // A newer login request or a logout came after this task was posted.
    if (generation != FLoginGeneration.load()) return;
    if (FAuthenticated.load()) {
      // Already logged in: report the session again, as a real account would.
      FStatus = Server_Connected;
      Raise(OnGetStatus);
      return;
    }
    FStatus = Inject_Initializing;
    Raise(OnGetStatus);
    FStatus = Inject_Initialized;
    Raise(OnGetStatus);
    TResultQRCodeClass qr;
    qr.AQrCode = NewQrCodeText();
    qr.AQrCodeImageStream = QrCodePng(qr.AQrCode);
    if (OnGetQrCode) OnGetQrCode(this, qr);
  });
  // The "scan" fires FScanDelay after the request; nothing happens if a session already started.
  Post(
      [this, generation] {
        if (generation != FLoginGeneration.load() || FAuthenticated.load()) return;
        const TSandboxSettings settings = LoadSandboxSettings(FAppFolder);
        {
          std::lock_guard lock(FNumberLock);
          // The number is stored before FAuthenticated turns true, so a caller that sees the
          // session authenticated also sees its number.
          FMyNumber = settings.Numero;
        }
        FAuthenticated = true;
        FStatus = Server_Connected;
        Raise(OnGetStatus);
        Raise(OnGetMyNumber);
        // The poll chain is tied to this generation and stops when a logout bumps it.
        SchedulePoll(generation);
      },
      FScanDelay);
}

void TSandboxInject::EndSession() {
  // Invalidates every queued scan and poll of the current session.
  ++FLoginGeneration;
  FAuthenticated = false;
  std::lock_guard lock(FNumberLock);
  FMyNumber.clear();
}

void TSandboxInject::Logtout() {
  // Ends at once for sends; the reports follow from the engine thread.
  EndSession();
  // Sends are refused at once by the cleared flag; only the status reports wait for the engine
  // thread.
  Post([this] {
    FStatus = Server_Disconnected;
    Raise(OnGetStatus);
    Raise(OnDisconnected);
  });
}

void TSandboxInject::SimulatePhoneLogout() {
  // Here EndSession runs on the engine thread, so sends are still accepted until this task runs.
  Post([this] {
    EndSession();
    FStatus = Server_Disconnected;
    Raise(OnDisconnectedBrute);
  });
}

void TSandboxInject::SimulateConnectionDrop() {
  Post([this] {
    EndSession();
    FStatus = Server_Disconnected;
    Raise(OnDisconnected);
  });
}

void TSandboxInject::CheckSend(const QString& PNumberPhone) {
  if (!FAuthenticated.load())
    throw EKpError(QStringLiteral("WhatsApp não está pronto para envio."));
  const QString digits = AddressDigits(PNumberPhone);
  if (digits.isEmpty())
    throw EKpError(QStringLiteral("Número inválido para o sandbox: ") + PNumberPhone);
  // Config.ini is read at each send, so the refused list can change during a test.
  if (LoadSandboxSettings(FAppFolder).Recusar.contains(digits))
    throw EWhatsAppRefused(QStringLiteral("Número recusado pelo sandbox: ") + PNumberPhone);
}

QString TSandboxInject::Send(const QString& PNumberPhone, const QString& PMessage,
                             const QString& /*PEtapa*/) {
  CheckSend(PNumberPhone);
  const QString id = AppendSent(PNumberPhone, PMessage, QString());
  ScheduleReceipts(id);
  return id;
}

QString TSandboxInject::SendFile(const QString& PNumberPhone, const QString& PFileName,
                                 const QString& PMessage) {
  CheckSend(PNumberPhone);
  const QString id = AppendSent(PNumberPhone, PMessage, PFileName);
  ScheduleReceipts(id);
  return id;
}

void TSandboxInject::ScheduleReceipts(const QString& Id) {
  const TSandboxSettings settings = LoadSandboxSettings(FAppFolder);
  const auto ack = [this, Id](int value) {
    return [this, Id, value] {
      if (OnAck) OnAck(Id, value);
    };
  };
  // Ack 1, on the server, has no delay.
  Post(ack(1));
  if (settings.EntregueMs >= 0) Post(ack(2), std::chrono::milliseconds(settings.EntregueMs));
  if (settings.LidaMs >= 0)
    Post(ack(3), std::chrono::milliseconds(std::max(settings.LidaMs, settings.EntregueMs)));
}

QString TSandboxInject::IncomingFolder() const {
  return FAppFolder + QStringLiteral("sandbox/recebidas");
}

void TSandboxInject::SchedulePoll(uint64_t Generation) {
  Post(
      [this, Generation] {
        if (Generation != FLoginGeneration.load() || !FAuthenticated.load()) return;
        ReadIncoming();
        // Each run posts the next one, giving one poll a second until the generation changes or
        // the session ends.
        SchedulePoll(Generation);
      },
      std::chrono::seconds(1));
}

// Runs on the engine thread.
void TSandboxInject::ReadIncoming() {
  QDir dir(IncomingFolder());
  if (!dir.exists()) return;
  const QFileInfoList files =
      dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Time | QDir::Reversed);
  for (const QFileInfo& info : files) {
    QFile file(info.filePath());
    // A file that cannot be opened is left in place and tried again at the next poll.
    if (!file.open(QIODevice::ReadOnly)) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    const QJsonObject o = doc.object();
    TIncomingMessage m;
    m.From = o.value(QStringLiteral("de")).toString();
    m.FromLid = o.value(QStringLiteral("lid")).toBool();
    // A privacy id is kept as written; any other sender is reduced to digits.
    if (!m.FromLid) m.From = SomenteDigitos(m.From);
    if (error.error != QJsonParseError::NoError || !doc.isObject() || m.From.isEmpty()) {
      // Not a message: kept aside for the person who wrote it, never read again.
      qWarning().noquote() << "sandbox: mensagem recebida inválida:" << info.fileName();
      // The new name no longer matches *.json, so the file is left out of later polls.
      QFile::rename(info.filePath(), info.filePath() + QStringLiteral(".invalido"));
      continue;
    }
    m.Text = o.value(QStringLiteral("texto")).toString();
    m.QuotedMsgId = o.value(QStringLiteral("citada")).toString();
    const QString attached = o.value(QStringLiteral("arquivo")).toString();
    if (!attached.isEmpty()) {
      QFile media(attached);
      // An unreadable attachment leaves Media empty but still reports its file name.
      if (media.open(QIODevice::ReadOnly)) {
        m.Media = media.readAll();
        m.MediaSize = m.Media.size();
      }
      m.FileName = QFileInfo(attached).fileName();
      m.MimeType = QStringLiteral("application/octet-stream");
    }
    m.Timestamp = QDateTime::currentSecsSinceEpoch();
    quint32 words[3];
    QRandomGenerator::system()->fillRange(words);
    m.MsgId = QStringLiteral("SANDBOXIN");
    for (quint32 w : words) m.MsgId += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    m.MsgId = m.MsgId.toUpper();
    // Removed before the event is raised, so a failing subscriber does not get the same message
    // again.
    QFile::remove(info.filePath());
    if (OnIncoming) OnIncoming(m);
  }
}

QString TSandboxInject::AppendSent(const QString& Destino, const QString& Texto,
                                   const QString& FilePath) {
  QByteArray arquivo = "null", bytes = "0", sha256 = "null";
  // Null, not empty, means a text send: Send passes QString(), while an empty but non-null path is
  // still opened.
  if (!FilePath.isNull()) {
    // Size and hash of what is handed over now; the caller may delete the file afterwards.
    QFile file(FilePath);
    if (!file.open(QIODevice::ReadOnly))
      throw EKpError(QStringLiteral("Não foi possível ler o arquivo para envio: ") + FilePath);
    // Size and hash come from the same reads, so they describe the same bytes.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    for (;;) {
      const qint64 n = file.read(chunk.data(), chunk.size());
      if (n < 0)
        throw EKpError(QStringLiteral("Não foi possível ler o arquivo para envio: ") + FilePath);
      if (n == 0) break;
      hash.addData(QByteArrayView(chunk.constData(), n));
      total += n;
    }
    arquivo = JsonString(QFileInfo(FilePath).fileName());
    bytes = QByteArray::number(total);
    // The hex digits need no escaping, so plain quotes are enough for the JSON string.
    sha256 = '"' + hash.result().toHex() + '"';
  }
  const QDateTime now = QDateTime::currentDateTime();
  // Converting to an explicit offset makes the ISO text end with that offset instead of no zone.
  const QString quando = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
  quint32 words[3];
  QRandomGenerator::system()->fillRange(words);
  QString id = QStringLiteral("SANDBOX");
  for (quint32 w : words) id += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
  // "SANDBOX" plus 24 hex digits, all in upper case.
  id = id.toUpper();
  QByteArray line = "{\"quando\":" + JsonString(quando) + ",\"id\":" + JsonString(id) +
                    ",\"destino\":" + JsonString(Destino) + ",\"texto\":" + JsonString(Texto) +
                    ",\"arquivo\":" + arquivo + ",\"bytes\":" + bytes + ",\"sha256\":" + sha256 +
                    "}\n";

  const QString folder = FAppFolder + QStringLiteral("sandbox");
  if (!QDir().mkpath(folder))
    throw EKpError(QStringLiteral("Não foi possível criar a pasta ") + folder);
  // Serialises appends from several sending threads; the folder is created before the lock is
  // taken.
  std::lock_guard guard(FSendLock);
  // One write of the whole line, on a fresh line when an earlier crash left one unfinished;
  // anything short of that is taken back.
  platform::TFileError err;
  if (!platform::AppendDurably(SentLogPath(), line, false, err, true))
    throw EKpError(QStringLiteral("Não foi possível registrar o envio em %1: %2")
                       .arg(SentLogPath(), err.Text));
  return id;
}
