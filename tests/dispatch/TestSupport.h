#pragma once
// Helpers shared by the dispatch, controller and service tests: a scripted waiter, a
// messaging component double, the INTEGRACAO table in SQLite, and a log recorder.

#include <QCoreApplication>
#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/Errors.h"
#include "data/Model.BankConfig.h"
#include "dispatch/Waiter.h"
#include "whatsapp/Inject.h"

namespace kptest {

// The table exactly as a new SQLite data source holds it.
inline const char* kCreateIntegracaoSqlite =
    "CREATE TABLE INTEGRACAO (  ID INTEGER PRIMARY KEY AUTOINCREMENT,  DESTINO VARCHAR(20),  "
    "TEXTO TEXT,  ARQUIVO BLOB,  NOME_ARQUIVO VARCHAR(255),  STATUS INTEGER DEFAULT 0,  "
    "DATA_PROCESSADO DATE,  HORA_PROCESSADO TIME,  TENTATIVAS INTEGER DEFAULT 0)";

// Returns at once; records every wait and can run a hook inside it (the moment the real
// program would be sleeping).
class TScriptedWaiter : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds d) override {
    if (FStopped) return false;
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard<std::mutex> g(FLock);
      FWaits.push_back(d);
      hook = OnWait;
    }
    if (hook) hook(d);
    return !FStopped;
  }
  void Stop() override { FStopped = true; }
  bool Stopped() const override { return FStopped; }
  // Runs ahead of the real clock, so a message file the test has just written is old
  // enough to be read; zero lets a test see a producer's own timing.
  std::chrono::system_clock::time_point Now() const override {
    const auto fixed = FixedNow.load();
    return fixed != std::chrono::system_clock::time_point{}
               ? fixed
               : std::chrono::system_clock::now() + Ahead.load();
  }
  std::atomic<std::chrono::milliseconds> Ahead{std::chrono::hours(1)};
  // When set, the clock stands still at this time.
  std::atomic<std::chrono::system_clock::time_point> FixedNow{};
  std::vector<long long> WaitsMs() {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<long long> r;
    for (auto w : FWaits) r.push_back(w.count());
    return r;
  }
  std::function<void(std::chrono::milliseconds)> OnWait;

 private:
  std::mutex FLock;
  std::vector<std::chrono::milliseconds> FWaits;
  std::atomic<bool> FStopped{false};
};

// Blocks in its waits until released or stopped, like the real one but under test control.
class TGateWaiter : public TWaiter {
 public:
  bool Wait(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> l(FLock);
    ++FWaiting;
    FCv.notify_all();
    FCv.wait(l, [&] { return FOpen || FStopped; });
    --FWaiting;
    return !FStopped;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(FLock);
    FStopped = true;
    FCv.notify_all();
  }
  bool Stopped() const override { return FStopped; }
  void Open() {
    std::lock_guard<std::mutex> l(FLock);
    FOpen = true;
    FCv.notify_all();
  }
  // Later waits block again until Open() or Stop().
  void Close() {
    std::lock_guard<std::mutex> l(FLock);
    FOpen = false;
  }
  // Waits (bounded) until a cycle sits in a pause.
  bool AwaitWaiting() {
    std::unique_lock<std::mutex> l(FLock);
    return FCv.wait_for(l, std::chrono::seconds(20), [&] { return FWaiting > 0; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FCv;
  int FWaiting = 0;
  bool FOpen = false;
  std::atomic<bool> FStopped{false};
};

// A messaging component that accepts sends in memory.
class TFakeInject : public TInject {
 public:
  struct TSent {
    QString Destino, Texto, File;
    bool FileExisted = false;
    QByteArray FileBytes;
  };
  TStatusType Status() const override {
    Note("Status");
    return StatusValue;
  }
  bool Authenticated() const override {
    Note("Authenticated");
    return AuthenticatedValue;
  }
  QString MyNumber() const override { return QStringLiteral("5511900000000"); }
  void SetFormQrCodeType(TFormQrCodeType) override {}
  void FormQrCodeStart(bool) override {}
  void SetFormQrCodeShowing(bool) override {}
  void Logtout() override {}
  QString Send(const QString& Destino, const QString& Texto, const QString&) override {
    Check(Destino);
    std::lock_guard<std::mutex> g(FLock);
    FSent.push_back({Destino, Texto, QString(), false, {}});
    return {};
  }
  QString SendFile(const QString& Destino, const QString& File, const QString& Texto) override {
    Check(Destino);
    QFile f(File);
    const bool exists = f.open(QIODevice::ReadOnly);
    std::lock_guard<std::mutex> g(FLock);
    FSent.push_back({Destino, Texto, File, exists, exists ? f.readAll() : QByteArray()});
    return {};
  }
  void GetMe() override {}
  bool StartMainProcess(QString&) override { return true; }
  QString EngineName() const override { return QStringLiteral("FAKE"); }

  std::vector<TSent> Sent() {
    std::lock_guard<std::mutex> g(FLock);
    return FSent;
  }
  // Addresses whose send raises, as a definite failure of the component does.
  std::set<QString> Recusar;
  // Addresses WhatsApp cannot take just now (a lookup without answer).
  std::set<QString> Indisponivel;
  std::atomic<bool> AuthenticatedValue{true};
  std::atomic<TStatusType> StatusValue{Server_Connected};
  // The properties read, in order.
  std::vector<std::string> Reads() {
    std::lock_guard<std::mutex> g(FLock);
    return FReads;
  }

 private:
  void Note(const char* what) const {
    std::lock_guard<std::mutex> g(FLock);
    FReads.push_back(what);
  }
  void Check(const QString& Destino) {
    if (Recusar.count(Destino)) throw EKpError(QStringLiteral("Número recusado: ") + Destino);
    if (Indisponivel.count(Destino))
      throw EWhatsAppUnavailable(QStringLiteral("Sem resposta para ") + Destino);
  }
  mutable std::mutex FLock;
  std::vector<TSent> FSent;
  mutable std::vector<std::string> FReads;
};

// Log lines as "I:text" or "E:text", in arrival order, from any thread.
class TLogRecorder {
 public:
  std::function<void(const QString&, bool)> Sink() {
    return [this](const QString& m, bool e) {
      std::lock_guard<std::mutex> g(FLock);
      FLines << (e ? QStringLiteral("E:") : QStringLiteral("I:")) + m;
    };
  }
  QStringList Lines() {
    std::lock_guard<std::mutex> g(FLock);
    return FLines;
  }
  QStringList Take() {
    std::lock_guard<std::mutex> g(FLock);
    QStringList r = FLines;
    FLines.clear();
    return r;
  }

 private:
  std::mutex FLock;
  QStringList FLines;
};

// One test connection to a database, on the test's thread.
class TTestDb {
 public:
  explicit TTestDb(const QString& driver) : FName(QUuid::createUuid().toString()) {
    FDb = QSqlDatabase::addDatabase(driver, FName);
  }
  ~TTestDb() {
    FDb.close();
    FDb = QSqlDatabase();
    QSqlDatabase::removeDatabase(FName);
  }
  QSqlDatabase& Db() { return FDb; }
  void Exec(const QString& sql) {
    QSqlQuery q(FDb);
    if (!q.exec(sql)) throw EKpError(sql + QStringLiteral(": ") + q.lastError().text());
  }
  int Insert(const QString& destino, const QString& texto, const QString& nome = QString(),
             const QByteArray& blob = QByteArray(), int tentativas = 0) {
    QSqlQuery q(FDb);
    q.prepare(QStringLiteral(
        "INSERT INTO INTEGRACAO (DESTINO, TEXTO, NOME_ARQUIVO, ARQUIVO, STATUS, TENTATIVAS) "
        "VALUES (:d, :t, :n, :a, 0, :k)"));
    q.bindValue(QStringLiteral(":d"), destino);
    q.bindValue(QStringLiteral(":t"), texto);
    q.bindValue(QStringLiteral(":n"), nome.isNull() ? QVariant() : QVariant(nome));
    q.bindValue(QStringLiteral(":a"), blob.isNull() ? QVariant(QMetaType::fromType<QByteArray>())
                                                     : QVariant(blob));
    q.bindValue(QStringLiteral(":k"), tentativas);
    if (!q.exec()) throw EKpError(q.lastError().text());
    QSqlQuery id(FDb);
    id.exec(QStringLiteral("SELECT MAX(ID) FROM INTEGRACAO"));
    id.next();
    return id.value(0).toInt();
  }
  struct TRow {
    int Status = -1;
    int Tentativas = -1;
    bool HasDate = false;
    bool HasTime = false;
  };
  std::optional<TRow> Row(int id) {
    QSqlQuery q(FDb);
    q.prepare(QStringLiteral("SELECT STATUS, TENTATIVAS, DATA_PROCESSADO, HORA_PROCESSADO "
                             "FROM INTEGRACAO WHERE ID = :id"));
    q.bindValue(QStringLiteral(":id"), id);
    if (!q.exec()) throw EKpError(q.lastError().text());
    if (!q.next()) return std::nullopt;
    return TRow{q.value(0).toInt(), q.value(1).toInt(), !q.value(2).isNull(),
                !q.value(3).isNull()};
  }

 private:
  QString FName;
  QSqlDatabase FDb;
};

// A Config.ini with the keys the dispatch reads.
inline void WriteConfigIni(const QString& path, const QString& driver, const QString& database,
                           int cleanMode = 0, int maxRetries = 3, bool add55 = true,
                           const QString& extra = QString()) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw EKpError(path);
  const QString s = QStringLiteral(
                        "[Banco]\r\nDriverID=%1\r\nServer=\r\nPort=0\r\nDatabase=%2\r\n"
                        "[Config]\r\nCleanMode=%3\r\nCleanDays=30\r\nAdd55=%4\r\n"
                        "MinDelaySec=1\r\nMaxDelaySec=1\r\nMaxRetries=%5\r\n")
                        .arg(driver, database)
                        .arg(cleanMode)
                        .arg(add55 ? 1 : 0)
                        .arg(maxRetries) +
                    extra;
  f.write(s.toUtf8());
}

// A test server as scripts/start-test-databases names it in a KP_TEST_* variable,
// "host=H;port=P;db=D;user=U;password=W", laid over Base (keys not given keep its values).
inline TBankConfig ServerAddress(const QString& Text, TBankConfig Base) {
  for (const QString& part : Text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype eq = part.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = part.left(eq).trimmed();
    const QString value = part.mid(eq + 1);
    if (key == QLatin1String("host"))
      Base.Server = value;
    else if (key == QLatin1String("port"))
      Base.Port = value.toInt();
    else if (key == QLatin1String("db"))
      Base.Database = value;
    else if (key == QLatin1String("user"))
      Base.UserName = value;
    else if (key == QLatin1String("password"))
      Base.Password = value;
  }
  return Base;
}

// Polls until pred holds (bounded), processing queued Qt calls meanwhile.
inline bool WaitUntil(const std::function<bool()>& pred, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kptest
