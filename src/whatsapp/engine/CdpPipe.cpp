/*
 * Runs a browser as a child process and drives it with DevTools commands over a pair of pipes,
 * matching each answer to the caller waiting for it. Launch starts the child and a reader thread.
 * ReadLoop cuts the byte stream at NUL bytes into messages for HandleMessage, which completes the
 * TPending stored under the message's id or hands an id-less message to FOnEvent. Call registers a
 * TPending under FLock, writes under FWriteLock and waits on FAnswered. When the stream ends,
 * FOpen turns false, every waiting call fails and FOnClosed runs. Close, also run by the
 * destructor, joins the reader before the pipes are released.
 */
#include "whatsapp/engine/CdpPipe.h"

#include <QJsonDocument>

#include "data/Errors.h"

TCdpPipe::TCdpPipe(TEventHandler OnEvent, TClosedHandler OnClosed)
    : FOnEvent(std::move(OnEvent)), FOnClosed(std::move(OnClosed)) {}

// Close joins the reader thread, so ReadLoop, which uses this object, has ended before the members
// are destroyed.
TCdpPipe::~TCdpPipe() { Close(std::chrono::seconds(5)); }

bool TCdpPipe::Launch(const QString& Executable, const QStringList& Args, const QString& StderrFile,
                      QString& ErrorMsg) {
  if (!FChild.Start(Executable, QStringList(Args) << QStringLiteral("--remote-debugging-pipe"),
                    StderrFile, ErrorMsg))
    return false;
  FOpen = true;
  // FOpen is set before the thread starts, so a Call made right after Launch is accepted.
  FReader = std::thread([this] { ReadLoop(); });
  return true;
}

void TCdpPipe::ReadLoop() {
  QByteArray buffer;
  char chunk[65536];
  for (;;) {
    const int64_t n = FChild.Read(chunk, sizeof chunk);
    // A result of zero or less ends the stream and the loop.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<qsizetype>(n));
    qsizetype start = 0;
    for (;;) {
      // Example: buffer "A\0B\0C" hands over "A" and "B", leaves start at 4, and the removal keeps
      // "C" to be completed by the next read.
      qsizetype end = buffer.indexOf('\0', start);
      if (end < 0) break;
      HandleMessage(buffer.mid(start, end - start));
      start = end + 1;
    }
    buffer.remove(0, start);
  }
  {
    std::lock_guard lock(FLock);  // Call() checks it under the same lock
    FOpen = false;
  }
  // Runs after FOpen is false under FLock, so no Call can register a new entry after the map is
  // cleared.
  FailAllPending(QStringLiteral("o navegador foi fechado"));
  if (FOnClosed) FOnClosed();
}

void TCdpPipe::HandleMessage(const QByteArray& Text) {
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(Text, &err);
  if (!doc.isObject()) return;
  QJsonObject msg = doc.object();
  // Only answers carry an id; anything else is treated as an event.
  if (msg.contains(QStringLiteral("id"))) {
    int id = msg.value(QStringLiteral("id")).toInt();
    std::lock_guard lock(FLock);
    auto it = FPending.find(id);
    if (it == FPending.end()) return;  // its caller stopped waiting
    auto& p = *it->second;
    p.Done = true;
    if (msg.contains(QStringLiteral("error"))) {
      p.Failed = true;
      p.Error =
          msg.value(QStringLiteral("error")).toObject().value(QStringLiteral("message")).toString();
    } else {
      p.Result = msg.value(QStringLiteral("result")).toObject();
    }
    // Erased here, so a later erase of the same id by Call's timeout path finds nothing and does
    // no harm.
    FPending.erase(it);
    FAnswered.notify_all();
    return;
  }
  if (FOnEvent) {
    FOnEvent(msg.value(QStringLiteral("method")).toString(),
             msg.value(QStringLiteral("params")).toObject(),
             msg.value(QStringLiteral("sessionId")).toString());
  }
}

void TCdpPipe::FailAllPending(const QString& Why) {
  std::lock_guard lock(FLock);
  for (auto& [id, p] : FPending) {
    p->Done = true;
    p->Failed = true;
    p->Error = Why;
  }
  FPending.clear();
  FAnswered.notify_all();
}

bool TCdpPipe::WriteAll(const QByteArray& Data) {
  std::lock_guard lock(FWriteLock);
  return FChild.WriteAll(Data.constData(), Data.size());
}

QJsonObject TCdpPipe::Call(const QString& Method, const QJsonObject& Params,
                           const QString& SessionId, std::chrono::milliseconds Timeout) {
  // A fast check without the lock; it is repeated under FLock because the reader may clear FOpen
  // in between.
  if (!FOpen) throw EKpError(QStringLiteral("Navegador fechado (%1).").arg(Method));
  auto pending = std::make_shared<TPending>();
  int id;
  {
    std::lock_guard lock(FLock);
    if (!FOpen) throw EKpError(QStringLiteral("Navegador fechado (%1).").arg(Method));
    // Ids start at 1 and only grow, so every pending entry has its own key.
    id = FNextId++;
    FPending[id] = pending;
  }
  QJsonObject msg{{QStringLiteral("id"), id},
                  {QStringLiteral("method"), Method},
                  {QStringLiteral("params"), Params}};
  if (!SessionId.isEmpty()) msg.insert(QStringLiteral("sessionId"), SessionId);
  QByteArray text = QJsonDocument(msg).toJson(QJsonDocument::Compact);
  // The NUL byte ends the message on the pipe, as the reader expects of incoming messages too.
  text.append('\0');
  if (!WriteAll(text)) {
    std::lock_guard lock(FLock);
    FPending.erase(id);
    throw EKpError(QStringLiteral("Navegador fechado (%1).").arg(Method));
  }
  std::unique_lock lock(FLock);
  // The predicate covers spurious wakeups and wakeups meant for other calls; the shared_ptr keeps
  // the result alive after the entry has been erased from the map.
  if (!FAnswered.wait_for(lock, Timeout, [&] { return pending->Done; })) {
    FPending.erase(id);
    throw EKpError(QStringLiteral("O navegador não respondeu a %1.").arg(Method));
  }
  if (pending->Failed) throw EKpError(QStringLiteral("%1: %2").arg(Method, pending->Error));
  return pending->Result;
}

void TCdpPipe::Close(std::chrono::milliseconds Grace) {
  if (FChild.Pid() > 0) {
    if (FOpen) {
      try {
        // Any failure of this call, closed pipe or no answer within Grace, falls through to the
        // wait and kill below.
        Call(QStringLiteral("Browser.close"), {}, {}, Grace);
      } catch (const EKpError&) {
        // Killed below.
      }
    }
    FChild.WaitExit(Grace);
    FChild.Kill();
  }
  {
    std::lock_guard lock(FWriteLock);
    // Taken under FWriteLock so the pipes are not shut in the middle of a WriteAll from another
    // thread.
    FChild.ShutdownPipes();
  }
  if (FReader.joinable()) FReader.join();
  // The pipes are closed only after the join, when the reader can no longer touch them.
  FChild.ClosePipes();
  FChild.Forget();
}
