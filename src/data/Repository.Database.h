#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Errors.h"
#include "Model.BankConfig.h"

class TTableFileStore;

// An empty file, or one that starts as every SQLite database does.
bool IsSqliteDatabaseFile(const QString& Path);
// The message for a file at a SQLite path that is something else (never to be deleted).
QString NotASqliteDatabase(const QString& Path);

// The one connection to the configured data source.
//
// Qt SQL ties a connection to the thread that opened it, so every statement (ours, the
// repository's and the migrations') runs on a private database thread owned by this object;
// callers post a task and wait for its result. That also serialises the interface thread
// and the dispatch worker: tasks never interleave.
//
// "DBF" and "PARADOX" are folders holding INTEGRACAO.dbf / INTEGRACAO.db; they have no
// SQL connection, and TableFileStore() gives the store that works on the file.
class TDatabaseConnection {
 public:
  TDatabaseConnection();
  ~TDatabaseConnection();
  TDatabaseConnection(const TDatabaseConnection&) = delete;
  TDatabaseConnection& operator=(const TDatabaseConnection&) = delete;

  // Disconnects first when connected, keeps Config for EnsureConnected, opens.
  // Raises EKpError with the database layer's message.
  void Connect(const TBankConfig& Config);
  void Disconnect();
  // Reopens with the configuration of the last Connect when the connection is closed.
  void EnsureConnected();
  bool IsConnected();
  // Whether the file the connection holds (a SQLite database, a dBase or Paradox table) is
  // still the file at its path: one replaced, renamed or deleted since it was opened is let
  // go and the file at the path now is opened; when there is none, the next operation says
  // it is missing, as a first connect does. True once a file other than the one opened by
  // the last Connect (or the last true) is open: its table is another. Called once at the
  // start of a batch. Never raises.
  bool RecheckSourceFile();
  // Tries Config on a temporary connection of the calling thread and checks that INTEGRACAO
  // is there with the dispatch's columns; creates nothing, never raises and never touches
  // the main connection. Missing: set when what failed is a source that can be created.
  bool TestConnection(const TBankConfig& Config, QString& ErrorMsg, bool* Missing = nullptr);
  // The configuration of the last Connect (empty before the first).
  TBankConfig Config() const;
  // Upper-cased DriverID of the last Connect.
  QString DriverCode() const;

  // Where the time limit of a database server comes from, in seconds (read at each
  // connect); unset or below 1: no limit beyond the drivers' own connect timeouts.
  void SetTimeLimitSource(std::function<int32_t()> Source);

  // The program ends on SIGINT and SIGTERM itself, closing its connections last: the
  // database client libraries are asked to leave those signals alone (Firebird's would cut
  // every connection of the process first). Any thread, any time.
  static void ProgramEndsOnSignals();

  // The program is ending: a connect or statement in hand on a server is cut (its sockets
  // shut down, where the system lists them) and no connection opens from now on, so that
  // whoever waits on this connection gets its failure at once. Any thread.
  void Interrupt();
  bool Interrupted() const { return FInterrupted.load(); }

  // The parameter list of a configuration, one "name=value" line each, in order.
  static QStringList BuildConnectionParams(const TBankConfig& Config);

  // Runs f(QSqlDatabase&) on the database thread and returns its result; exceptions
  // travel back to the caller. Called from the database thread itself, runs at once.
  template <class F>
  auto Run(F&& f) -> std::invoke_result_t<F&, QSqlDatabase&>;

  // Like Run, after EnsureConnected, in one hand-off.
  template <class F>
  auto RunConnected(F&& f) -> std::invoke_result_t<F&, QSqlDatabase&>;

  // Only on the database thread, for "DBF" and "PARADOX" after EnsureConnected: the store
  // of the table file. Null for the SQL drivers.
  TTableFileStore* TableFileStore();

  // Only on the database thread: raises EKpError with the message of a failed statement.
  // When the failure means the server is gone, closes the connection first, so that the
  // next EnsureConnected opens it again.
  [[noreturn]] void RaiseStatementError(const QSqlError& Error);

  // The message of a database error: the database text, then the driver text.
  static QString ErrorText(const QSqlError& Error);
  // A failed statement's message for the operator: what happened, in Portuguese, then the
  // driver's own text (ErrorText) on the same line. Code: the upper-cased driver code.
  static QString StatementErrorText(const QSqlError& Error, const QString& Code);

 private:
  struct TTask {
    void (*Fn)(void* Ctx, QSqlDatabase& Db) = nullptr;
    void* Ctx = nullptr;
    std::exception_ptr Error;
    std::atomic<bool> Done{false};
  };

  void Post(TTask& Task);
  // Sets the watchdog's limit for the connection to Config's server (none for local files
  // and local sockets) and returns the configured limit (0: none).
  int32_t ArmTimeLimit(const TBankConfig& Config);
  int32_t ConfiguredTimeLimit();
  // A statement or connect on a server that stopped answering: cuts our sockets to it, so
  // that the blocked call fails and the next operation opens a new connection.
  void Abandon();
  void ThreadLoop();
  bool OnDbThread() const { return std::this_thread::get_id() == FThreadId; }

  // These run on the database thread.
  void DoConnect(const TBankConfig& Config);
  void DoDisconnect();
  void DoEnsureConnected();
  void DoOpen();
  bool DoIsOpen() const;
  void SetConfig(const TBankConfig& Config);

  mutable std::mutex FConfigLock;
  TBankConfig FConfig;
  bool FConnected = false;  // database thread only
  QString FConnectionName;  // database thread only
  QSqlDatabase FDb;         // database thread only
  QString FCode;            // upper-cased FConfig.DriverID; database thread only
  std::unique_ptr<TTableFileStore> FTableFile;  // database thread only
  // The file the open connection holds, as it was when opened; database thread only.
  struct THeldFile {
    QString Path;  // empty: none (a server, or closed)
    uint64_t Device = 0;
    uint64_t Inode = 0;
  } FHeldFile;
  bool FFileLetGo = false;  // a file was let go and its successor not yet reported; db thread
  void HoldFile(const QString& Path);

  // Time limit of the server in use; 0: none. A watchdog on the caller's side.
  std::function<int32_t()> FTimeLimitSource;  // under FConfigLock
  std::atomic<int32_t> FTimeLimitSec{0};
  std::atomic<int> FServerPort{0};
  std::atomic<bool> FAbandoned{false};  // set by Abandon; cleared by a fresh open
  std::atomic<bool> FInterrupted{false};
  std::mutex FSocketLock;
  std::vector<uint64_t> FSocketBaseline;  // sockets that predate the connection in use

  // Hand-off: a short spin on both sides before sleeping, since a batch posts one
  // statement right after another.
  std::mutex FQueueLock;
  std::condition_variable FQueueCv;
  std::condition_variable FDoneCv;
  std::deque<TTask*> FQueue;
  std::atomic<unsigned> FPosted{0};
  bool FWorkerSleeping = false;  // under FQueueLock
  int FDoneWaiters = 0;          // under FQueueLock
  bool FStop = false;
  std::thread::id FThreadId;
  std::thread FThread;
};

template <class F>
auto TDatabaseConnection::Run(F&& f) -> std::invoke_result_t<F&, QSqlDatabase&> {
  using R = std::invoke_result_t<F&, QSqlDatabase&>;
  if (OnDbThread()) return f(FDb);
  if constexpr (std::is_void_v<R>) {
    struct Ctx {
      F* f;
    } ctx{&f};
    TTask task;
    task.Fn = [](void* c, QSqlDatabase& db) { (*static_cast<Ctx*>(c)->f)(db); };
    task.Ctx = &ctx;
    Post(task);
    if (task.Error) std::rethrow_exception(task.Error);
  } else {
    struct Ctx {
      F* f;
      std::optional<R> result;
    } ctx{&f, std::nullopt};
    TTask task;
    task.Fn = [](void* c, QSqlDatabase& db) {
      auto* x = static_cast<Ctx*>(c);
      x->result.emplace((*x->f)(db));
    };
    task.Ctx = &ctx;
    Post(task);
    if (task.Error) std::rethrow_exception(task.Error);
    return std::move(*ctx.result);
  }
}

template <class F>
auto TDatabaseConnection::RunConnected(F&& f) -> std::invoke_result_t<F&, QSqlDatabase&> {
  return Run([this, &f](QSqlDatabase& db) -> std::invoke_result_t<F&, QSqlDatabase&> {
    DoEnsureConnected();
    return f(db);
  });
}
