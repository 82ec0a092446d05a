// The producing program writes while dispatch cycles run: message files written slowly in
// pieces, table-file records appended under its lock, SQLite rows inserted through its own
// connection, and a SQLite write lock held longer than our busy timeout. Every message must
// go out exactly once and none may be read half-written.

#include <fcntl.h>
#include <unistd.h>

#include <QSqlQuery>
#include <QUuid>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "FaultSupport.h"
#include "data/Repository.TableFile.h"
#include "dispatch/MessageFile.h"
#include "support/Producer.h"

using namespace kpfaults;

namespace {

using namespace std::chrono_literals;

// ---- message files ----

class DropFolderProducer : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    StartOnDropFolder();
  }
  int IniFilesLeft() {
    return int(QDir(inbox).entryList({QStringLiteral("*.ini")}, QDir::Files | QDir::Hidden).size());
  }
};

// Writes Bytes to Path in pieces with pauses between them, the file held open throughout,
// as a program that formats its message bit by bit does.
void WriteInPieces(const QString& path, const QByteArray& bytes, int pieces, std::mt19937& rng) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const qsizetype step = std::max<qsizetype>(1, bytes.size() / pieces);
  for (qsizetype at = 0; at < bytes.size(); at += step) {
    const qsizetype n = std::min(step, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.constData() + at, size_t(n)), ssize_t(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + rng() % 15));
  }
  ::close(fd);
}

// A file held open by its writer is not an error: reading it is refused, told by an
// information line, and the file is read again by a later cycle. No error line at all.
void ExpectOnlyStillBeingWrittenErrors(const QStringList& lines) {
  for (const QString& l : lines) EXPECT_FALSE(l.startsWith(QStringLiteral("E:"))) << l.toStdString();
}

TEST_F(DropFolderProducer, FilesWrittenInPiecesGoOutOnceAndWhole) {
  constexpr int kFiles = 24;
  QStringList expected;
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    std::mt19937 rng(20261216);
    for (int i = 0; i < kFiles; ++i) {
      const QString digits = QStringLiteral("1196666%1").arg(i, 4, 10, QLatin1Char('0'));
      // Long enough to be written in many pieces; the end marker shows a whole read.
      const QString texto =
          QStringLiteral("Olá %1, sua fatura de dezembro está disponível. ").arg(i).repeated(6) +
          QStringLiteral("fim %1").arg(i);
      const QString content =
          QStringLiteral("[ENVIO]\r\nDESTINO=%1\r\nTEXTO=%2\\nAtenciosamente\r\n")
              .arg(digits, texto);
      const QString name = QStringLiteral("msg%1").arg(i, 3, 10, QLatin1Char('0'));
      switch (i % 3) {
        case 0:  // UTF-8, written in place
          WriteInPieces(inbox + name + QStringLiteral(".ini"), content.toUtf8(), 8, rng);
          break;
        case 1: {  // UTF-16 with its mark, cut anywhere, even inside a character
          QByteArray b("\xFF\xFE", 2);
          for (QChar ch : content)
            b.append(char(ch.unicode() & 0xFF)).append(char(ch.unicode() >> 8));
          WriteInPieces(inbox + name + QStringLiteral(".INI"), b, 13, rng);
          break;
        }
        default:  // written under another name, then renamed into place
          WriteInPieces(inbox + name + QStringLiteral(".tmp"), content.toLatin1(), 5, rng);
          ASSERT_EQ(::rename(QFile::encodeName(inbox + name + QStringLiteral(".tmp")).constData(),
                             QFile::encodeName(inbox + name + QStringLiteral(".ini")).constData()),
                    0);
      }
      expected << Address(digits) + QLatin1Char('|') +
                      ExpandLineBreaks(texto + QStringLiteral("\\nAtenciosamente"));
    }
    producing = false;
  });
  QStringList lines;
  CycleUntilDrained(
      producing, [&] { return IniFilesLeft() == 0; }, lines);
  producer.join();

  TFigures figures;
  const QMap<QString, int> counts = SendCounts(folder);
  figures.Count(expected, counts);
  figures.Skipped = int(lines.filter(QStringLiteral("ainda está sendo gravado")).size());
  figures.Injected = kFiles;
  figures.Report("drop_folder_slow_writer");
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
  // Anything sent that is not one of the messages was read half-written.
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    EXPECT_TRUE(expected.contains(it.key())) << "half-written send: " << it.key().toStdString();
  ExpectOnlyStillBeingWrittenErrors(lines);
  EXPECT_EQ(QDir(inbox).entryList(QDir::Files).size(), 0);
}

// A producer that opens, appends and closes the file three times, pausing in between: each
// piece leaves a closed file that looks whole. The real clock judges the files' age here.
TEST_F(DropFolderProducer, FilesAppendedInStepsGoOutOnceAndWhole) {
  constexpr int kFiles = 6;
  waiter->Ahead = std::chrono::milliseconds(0);
  QStringList expected;
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    std::mt19937 rng(20261217);
    for (int i = 0; i < kFiles; ++i) {
      const QString digits = QStringLiteral("1195555%1").arg(i, 4, 10, QLatin1Char('0'));
      const QString texto = QStringLiteral("Fatura %1 em três partes, fim %1").arg(i);
      const QByteArray pieces[] = {QByteArray("[ENVIO]\r\nDESTINO=") + digits.toLatin1() + "\r\n",
                                   QStringLiteral("TEXTO=Fatura %1 em três").arg(i).toUtf8(),
                                   QStringLiteral(" partes, fim %1\r\n").arg(i).toUtf8()};
      const QByteArray path =
          QFile::encodeName(inbox + QStringLiteral("passos%1.ini").arg(i, 2, 10, QLatin1Char('0')));
      for (const QByteArray& piece : pieces) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, piece.constData(), size_t(piece.size())), ssize_t(piece.size()));
        ::close(fd);
        // The producer's own pause between two appends.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 600));
      }
      expected << Address(digits) + QLatin1Char('|') + texto;
    }
    producing = false;
  });
  QStringList lines;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const bool finished = !producing.load();
        lines += Cycle();
        return finished && IniFilesLeft() == 0;
      },
      120));
  producer.join();

  TFigures figures;
  const QMap<QString, int> counts = SendCounts(folder);
  figures.Count(expected, counts);
  figures.Skipped = int(lines.filter(QStringLiteral("alterado há menos de 2 segundos")).size());
  figures.Injected = kFiles;
  figures.Report("drop_folder_appended_in_steps");
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
  EXPECT_GT(figures.Skipped, 0);  // cycles did meet the files between two appends
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    EXPECT_TRUE(expected.contains(it.key())) << "half-written send: " << it.key().toStdString();
  // An append that meets the cycle's read is refused as still being written.
  ExpectOnlyStillBeingWrittenErrors(lines);
}

// ---- table files ----

class TableFileProducer : public SandboxFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    driver = QString::fromLatin1(GetParam());
    store = folder + QStringLiteral("tabela/");
    ASSERT_TRUE(QDir().mkpath(store));
    if (driver == "DBF")
      CreateDbfIntegracao(store);
    else
      CreateParadoxIntegracao(store);
    TBankConfig bank = TBankConfig::DefaultForDriver(driver);
    bank.Database = store;
    WriteConfig(bank, 0, 3, false);
    StartConnected();
  }
  QString driver, store;
};

TEST_P(TableFileProducer, RecordsAppendedDuringTheBatchAreKeptAndSentOnce) {
  constexpr int kRows = 30;
  QStringList expected;
  std::atomic<bool> producing{true};
  std::atomic<int> appended{0};
  // Some records also arrive between our read of the table and our updates of it.
  waiter->OnWait = [&](std::chrono::milliseconds) { std::this_thread::sleep_for(3ms); };
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < kRows; ++i) {
      TProducerRow row;
      row.Destino = QStringLiteral("1195555%1").arg(i, 4, 10, QLatin1Char('0')).toLatin1();
      row.Texto = QStringLiteral("Promoção nº %1").arg(i).toLatin1();  // Windows-1252 bytes
      row.Status = 0;
      row.Tentativas = 0;
      try {
        AppendRow(driver, store, row);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 25));
    }
    producing = false;
  });
  for (int i = 0; i < kRows; ++i)
    expected << Address(QStringLiteral("1195555%1").arg(i, 4, 10, QLatin1Char('0'))) +
                    QLatin1Char('|') + QStringLiteral("Promoção nº %1").arg(i);

  auto allSent = [&] {
    const std::vector<TRawRow> rows = ReadRaw(driver, store);
    if (int(rows.size()) != appended.load()) return false;
    for (const TRawRow& r : rows)
      if (r.Status != "1") return false;
    return true;
  };
  QStringList lines;
  CycleUntilDrained(producing, allSent, lines);
  producer.join();

  const std::vector<TRawRow> rows = ReadRaw(driver, store);
  EXPECT_EQ(int(rows.size()), kRows);
  std::set<int> ids;
  for (const TRawRow& r : rows) {
    ids.insert(r.ID);
    EXPECT_EQ(r.Status, "1") << "ID " << r.ID;
    EXPECT_EQ(r.Tentativas, "1") << "ID " << r.ID;
  }
  EXPECT_EQ(int(ids.size()), kRows) << "a record was overwritten";
  TFigures figures;
  figures.Injected = kRows;
  figures.Count(expected, SendCounts(folder));
  figures.Report(GetParam());
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
  // An append that meets the cycle's read is refused as still being written.
  ExpectOnlyStillBeingWrittenErrors(lines);
}

INSTANTIATE_TEST_SUITE_P(Store, TableFileProducer, ::testing::Values("DBF", "PARADOX"),
                         [](const auto& info) { return std::string(info.param); });

// ---- SQLite ----

// The producer's own connection, on a thread of its own (Qt SQL connections stay on the
// thread that opened them).
class TSqliteProducer {
 public:
  explicit TSqliteProducer(const QString& path) : FPath(path) {}
  // Inserts Count rows with short random pauses, then returns.
  void InsertRows(int first, int count) {
    WithConnection([&](QSqlDatabase& db) {
      std::mt19937 rng(first);
      for (int i = first; i < first + count; ++i) {
        Insert(db, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      }
    });
  }
  // Takes the write lock (inserting one row inside it) and keeps it until Release().
  // Returns once the lock is held.
  void HoldWriteLock(int rowNumber) {
    std::promise<void> held;
    std::future<void> heldFuture = held.get_future();
    FThread = std::thread([this, rowNumber, held = std::move(held)]() mutable {
      WithConnection([&](QSqlDatabase& db) {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
          ADD_FAILURE() << q.lastError().text().toStdString();
        Insert(db, rowNumber);
        held.set_value();
        FRelease.get_future().wait();
        if (!q.exec(QStringLiteral("COMMIT"))) ADD_FAILURE() << q.lastError().text().toStdString();
      });
    });
    heldFuture.wait();
  }
  void Release() {
    FRelease.set_value();
    FThread.join();
  }
  static QString Digits(int i) {
    return QStringLiteral("1194444%1").arg(i, 4, 10, QLatin1Char('0'));
  }
  static QString Texto(int i) { return QStringLiteral("linha %1 do produtor").arg(i); }

 private:
  template <class F>
  void WithConnection(F&& f) {
    const QString name = QUuid::createUuid().toString();
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
      db.setDatabaseName(FPath);
      db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
      if (!db.open()) {
        ADD_FAILURE() << db.lastError().text().toStdString();
      } else {
        f(db);
        db.close();
      }
    }
    QSqlDatabase::removeDatabase(name);
  }
  static void Insert(QSqlDatabase& db, int i) {
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO) VALUES (:d, :t)"));
    q.bindValue(QStringLiteral(":d"), Digits(i));
    q.bindValue(QStringLiteral(":t"), Texto(i));
    if (!q.exec()) ADD_FAILURE() << q.lastError().text().toStdString();
  }
  QString FPath;
  std::thread FThread;
  std::promise<void> FRelease;
};

class SqliteProducer : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    dbPath = folder + QStringLiteral("integ.db");
    db = SqliteIntegracao(dbPath, QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    WriteConfig(SqliteBank(dbPath), 0, 3, false);
    StartConnected();
  }
  void TearDown() override {
    SandboxFixture::TearDown();
    db.reset();
  }
  int Count(const QString& where) {
    QSqlQuery q(db->Db());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE ") + where));
    q.next();
    return q.value(0).toInt();
  }
  QStringList Expected(int first, int count) {
    QStringList r;
    for (int i = first; i < first + count; ++i)
      r << Address(TSqliteProducer::Digits(i)) + QLatin1Char('|') + TSqliteProducer::Texto(i);
    return r;
  }
  QString dbPath;
  std::unique_ptr<TTestDb> db;
};

TEST_F(SqliteProducer, RowsInsertedThroughASecondConnectionGoOutOnce) {
  constexpr int kRows = 40;
  std::atomic<bool> producing{true};
  waiter->OnWait = [&](std::chrono::milliseconds) { std::this_thread::sleep_for(2ms); };
  std::thread producer([&] {
    TSqliteProducer(dbPath).InsertRows(0, kRows);
    producing = false;
  });
  QStringList lines;
  CycleUntilDrained(
      producing,
      [&] {
        return Count(QStringLiteral("1=1")) == kRows && Count(QStringLiteral("STATUS <> 1")) == 0;
      },
      lines);
  producer.join();
  EXPECT_EQ(Count(QStringLiteral("STATUS = 1 AND TENTATIVAS = 1")), kRows);
  TFigures figures;
  figures.Injected = kRows;
  figures.Count(Expected(0, kRows), SendCounts(folder));
  figures.Report("sqlite_second_connection");
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
  for (const QString& l : lines)
    EXPECT_FALSE(l.startsWith(QStringLiteral("E:"))) << l.toStdString();
}

// The producer keeps a write transaction open past our busy timeout: the first time just
// before a row's attempt is counted, the second time between a hand-over and its record.
struct TLockCase {
  const char* name;
  bool afterHandOver;
};
void PrintTo(const TLockCase& c, std::ostream* os) { *os << c.name; }

class SqliteWriteLock : public SqliteProducer, public ::testing::WithParamInterface<TLockCase> {};

TEST_P(SqliteWriteLock, LockedRowIsNeverSentTwiceNorLost) {
  const TLockCase& lc = GetParam();
  constexpr int kRows = 4;
  std::vector<int> ids;
  for (int i = 0; i < kRows; ++i)
    ids.push_back(db->Insert(TSqliteProducer::Digits(i), TSqliteProducer::Texto(i),
                             lc.afterHandOver && i == 1 ? QStringLiteral("nota.pdf") : QString(),
                             lc.afterHandOver && i == 1 ? QByteArray("%PDF nota") : QByteArray()));
  TSqliteProducer producer(dbPath);
  int pauses = 0;
  bool fired = false;
  waiter->OnWait = [&](std::chrono::milliseconds d) {
    if (fired) return;
    if (d == 1000ms) ++pauses;
    // Pause before the second row, or the wait after the second row's attachment went out.
    const bool now = lc.afterHandOver ? d == 3000ms && pauses == 2 : d == 1000ms && pauses == 2;
    if (!now) return;
    fired = true;
    producer.HoldWriteLock(kRows);
  };
  QStringList lines = Cycle();
  ASSERT_TRUE(fired);
  producer.Release();
  const QString at =
      lc.afterHandOver
          ? QStringLiteral("E:[ID %1] Mensagem enviada, mas o registro no banco falhou: ")
          : QStringLiteral("E:[ID %1] Não foi possível registrar a tentativa: ");
  EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& l) {
    return l.startsWith(at.arg(ids[1]));
  })) << lines.join('\n').toStdString();
  // The batch stops at the first attempt it cannot count.
  EXPECT_TRUE(lines.last().contains(QStringLiteral("Não foi possível registrar a tentativa")))
      << lines.join('\n').toStdString();

  for (int i = 0;
       i < 4 && (Count(QStringLiteral("STATUS <> 1")) > 0 || QFile::exists(JournalPath())); ++i)
    lines += Cycle();
  if (lc.afterHandOver) {
    EXPECT_TRUE(lines.contains(
        QStringLiteral("I:[ID %1] Envio anterior registrado no banco (sem reenvio).").arg(ids[1])))
        << lines.join('\n').toStdString();
  }
  EXPECT_EQ(Count(QStringLiteral("STATUS = 1 AND TENTATIVAS = 1")), kRows + 1);
  EXPECT_FALSE(QFile::exists(JournalPath()));
  TFigures figures;
  figures.Injected = 1;
  figures.Count(Expected(0, kRows + 1), SendCounts(folder));
  figures.Report(lc.name);
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteWriteLock,
                         ::testing::Values(TLockCase{"lock_before_attempt", false},
                                           TLockCase{"lock_after_hand_over", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
