// kroparvolta-service is killed (SIGKILL) in the middle of a batch and started again, as a
// power cut or an out-of-memory kill would do it. No row may be lost, and at most the one
// message in hand when the process died may go out twice.

#include <QProcess>
#include <QSqlQuery>
#include <csignal>

#include "FaultSupport.h"
#include "support/ServiceProcess.h"

using namespace kpfaults;

namespace {

constexpr int kRows = 6;

// The moment of the kill, told by what the service has shown so far.
enum class TMoment {
  AfterSentLine,       // right after a "Mensagem enviada" line: the next pause has begun
  DuringAttachmentWait,// the attachment row went out and waits 3 s before its row is updated
  OnSandboxRecord,     // as soon as the sandbox has recorded the send: the tightest window
};

struct TKill {
  const char* name;
  TMoment moment;
  int row;  // 1-based position of the row the moment refers to
};

void PrintTo(const TKill& k, std::ostream* os) { *os << k.name; }

class ServiceKilled : public ::testing::TestWithParam<TKill> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    folder = tmp.path() + QLatin1Char('/');
    dbPath = folder + QStringLiteral("integracao.db");
    db = SqliteIntegracao(dbPath, QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    TConfigIni::Service()
        .Banco(QStringLiteral("SQLITE"), dbPath)
        .Set("Config", "CleanMode", 0)
        .Set("Config", "Add55", 0)
        .Set("Config", "MaxRetries", 3)
        .WriteIn(folder);
    svc.Merged = true;
  }
  void TearDown() override { db.reset(); }
  void Kill() {
    svc.Kill();
    history += svc.Out;
  }
  int Pending() {
    QSqlQuery q(db->Db());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM INTEGRACAO WHERE STATUS <> 1")));
    q.next();
    return q.value(0).toInt();
  }

  QTemporaryDir tmp;
  QString folder, dbPath, history;
  std::unique_ptr<TTestDb> db;
  TServiceRun svc{tmp.path() + QLatin1Char('/')};
};

TEST_P(ServiceKilled, NoRowLostAtMostTheMessageInHandTwice) {
  const TKill& k = GetParam();
  QStringList expected;
  std::vector<int> ids;
  for (int i = 1; i <= kRows; ++i) {
    const QString digits = QStringLiteral("1197777%1").arg(i, 4, 10, QLatin1Char('0'));
    const QString texto = QStringLiteral("mensagem %1 de %2 (kill)").arg(i).arg(kRows);
    const bool anexo = k.moment == TMoment::DuringAttachmentWait && i == k.row;
    ids.push_back(db->Insert(digits, texto, anexo ? QStringLiteral("recibo.pdf") : QString(),
                             anexo ? QByteArray("%PDF-1.4 recibo") : QByteArray()));
    expected << Address(digits) + QLatin1Char('|') + texto;
  }
  const QString rowDest = QStringLiteral("1197777%1").arg(k.row, 4, 10, QLatin1Char('0'));
  const QString sentLine =
      QStringLiteral("[ID %1] Mensagem enviada → %2").arg(ids[size_t(k.row - 1)]).arg(rowDest);

  svc.Start();
  bool reached = false;
  switch (k.moment) {
    case TMoment::AfterSentLine:
    case TMoment::DuringAttachmentWait:
      reached = svc.Await([&] { return svc.Out.contains(sentLine); }, 120);
      break;
    case TMoment::OnSandboxRecord:
      reached = svc.Await([&] { return int(SentRecords(folder).size()) >= k.row; }, 120);
      break;
  }
  ASSERT_TRUE(reached) << svc.Out.toStdString();
  Kill();
  TFigures figures;
  figures.Injected = 1;
  if (k.moment == TMoment::DuringAttachmentWait) {
    // The hand-over is in the journal; the row itself still says pending.
    EXPECT_EQ(db->Row(ids[size_t(k.row - 1)])->Status, 0);
  }

  svc.Start();
  ASSERT_TRUE(svc.Await(
      [&] { return Pending() == 0 && !QFile::exists(folder + "enviadas-pendentes.journal"); }, 180))
      << history.toStdString() << "\n--- after restart ---\n"
      << svc.Out.toStdString();
  EXPECT_EQ(svc.Terminate(), 0);
  const QString& out = svc.Out;

  if (k.moment == TMoment::DuringAttachmentWait) {
    EXPECT_TRUE(out.contains(QStringLiteral("[ID %1] Envio anterior registrado no banco (sem reenvio).")
                                 .arg(ids[size_t(k.row - 1)])))
        << out.toStdString();
  }
  for (int id : ids) {
    const auto row = db->Row(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Status, 1) << "row " << id;
  }
  const QMap<QString, int> counts = SendCounts(folder);
  figures.Count(expected, counts);
  figures.Report(k.name);
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_LE(figures.Duplicates, 1) << history.toStdString() << out.toStdString();
  // Only the message in hand may repeat, and only where the journal could not have it yet.
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > 1) {
      EXPECT_EQ(k.moment, TMoment::OnSandboxRecord) << it.key().toStdString();
      EXPECT_TRUE(it.key().startsWith(Address(rowDest))) << it.key().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sigkill, ServiceKilled,
    ::testing::Values(TKill{"after_sent_line", TMoment::AfterSentLine, 2},
                      TKill{"during_attachment_wait", TMoment::DuringAttachmentWait, 3},
                      TKill{"on_sandbox_record", TMoment::OnSandboxRecord, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
