// The sending policy (window, time limits, duplicates, per-number pacing), one body over two
// stores as QueueStores_test: SQLite here and, built with KP_QUEUE_SERVER, a test server
// server. The clock is the waiter's: nothing waits for real.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTimeZone>

#include "data/IniFile.h"
#include "dispatch/QueueFixture.h"
#include "dispatch/SendWindow.h"

using namespace kptest;

namespace {

// The zone every expected instant is built in; Policy() writes the same name into FusoHorario, so
// the queue's local time and the tests' local time agree.
const QTimeZone kSaoPaulo("America/Sao_Paulo");

// 2026-03-10 is a Tuesday; São Paulo keeps no summer time since 2019.
QDateTime Sp(int day, int h, int m = 0, int s = 0) {
  // Year and month are fixed and only the day varies. For example, Sp(10, 22) is 10 March 2026 at
  // 22:00 São Paulo time, which is 01:00 UTC on the 11th at the zone's -03:00 offset.
  return QDateTime(QDate(2026, 3, day), QTime(h, m, s), kSaoPaulo);
}

// Gives the zoned instant as a system_clock point through milliseconds since the Unix epoch, the
// epoch system_clock counts from under C++20.
std::chrono::system_clock::time_point At(const QDateTime& t) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// One test body for either store: only OpenTable() changes with the build, and everything else
// comes from QueueTest.
class PolicyOnStore : public QueueTest {
 protected:
#ifdef KP_QUEUE_SERVER
  // With KP_QUEUE_SERVER defined, the rows live on the server that macro names instead of in the
  // SQLite file inside the test folder.
  void OpenTable() override { db = ServerIntegracao(QStringLiteral(KP_QUEUE_SERVER), bank); }
#endif
  // [Config] keys of the policy over the usual dispatch settings (one-second pause).
  void Policy(std::initializer_list<std::pair<const char*, const char*>> keys, int maxRetries = 3) {
    // Starts from the same dispatch settings that Configure(0, maxRetries) writes for this bank,
    // with the 55 prefix on.
    TConfigIni ini = TConfigIni::Dispatch(bank.DriverID, bank.Database, 0, maxRetries, true);
    ini.Banco(bank);
    // The zone is always set, so windows and date limits in every test are read in the zone Sp()
    // uses.
    ini.Set(QStringLiteral("Config"), QStringLiteral("FusoHorario"), "America/Sao_Paulo");
    // Each pair becomes a [Config] key. An empty list leaves only the dispatch settings and the
    // zone, which sets no window and no limits.
    for (const auto& [k, v] : keys) ini.Set(QStringLiteral("Config"), QString::fromLatin1(k), v);
    ini.WriteIn(folder);
    // Drops what the config repository has cached, so the next cycle reads the file just written.
    cfg->InvalidateCache();
  }
  // FixedNow is the instant the queue takes as now. Tests move time only through this or from
  // inside the waiter's OnWait.
  void Clock(const QDateTime& t) { waiter->FixedNow = At(t); }
  // Only used to print every log line of a cycle when an assertion fails.
  QString Joined(const QStringList& l) { return l.join(QLatin1Char('\n')); }
  // The producer's own time-limit columns: a date-time one and a text one.
  void LimitColumns() {
    // ENVIAR_APOS is a date-time column and ENVIAR_ATE is text, so both forms of a limit are read
    // from a row.
    db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO ADD ENVIAR_APOS TIMESTAMP"));
    db->Exec(QStringLiteral("ALTER TABLE INTEGRACAO ADD ENVIAR_ATE VARCHAR(30)"));
  }
  // Needs LimitColumns() first. A null pointer stores SQL NULL and any other value is stored as
  // quoted text, so Limited(n, nullptr, "amanhã") stores NULL and 'amanhã'.
  int Limited(const char* destino, const char* apos, const char* ate) {
    const int id = db->Insert(QString::fromLatin1(destino), QStringLiteral("x"));
    // The first arg() call fills %1 and %2, and the chained arg(id) then fills %3, the lowest
    // placeholder left.
    db->Exec(
        QStringLiteral("UPDATE INTEGRACAO SET ENVIAR_APOS = %1, ENVIAR_ATE = %2 WHERE ID = %3")
            .arg(apos ? QStringLiteral("'%1'").arg(QLatin1String(apos)) : QStringLiteral("NULL"),
                 ate ? QStringLiteral("'%1'").arg(QString::fromUtf8(ate)) : QStringLiteral("NULL"))
            .arg(id));
    return id;
  }
  // Returns the raw value, so tests can tell NULL (no reason) from text. The column only exists
  // once the queue has added it at a row's first failure.
  QVariant Motivo(int id) {
    return db->Scalar(QStringLiteral("SELECT MOTIVO FROM INTEGRACAO WHERE ID = %1").arg(id));
  }
  // A query that matches no rows still carries the field names in its record. Upper case keeps the
  // list comparable whichever store reports the names.
  QStringList Columns() {
    QSqlQuery q(db->Db());
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT * FROM INTEGRACAO WHERE 1 = 0")));
    QStringList names;
    for (int i = 0; i < q.record().count(); ++i) names << q.record().fieldName(i).toUpper();
    return names;
  }
};

// ---- the window itself ----
#ifndef KP_QUEUE_SERVER  // no store involved: once is enough

struct TWindowCase {
  // Also serves as the gtest parameter name and as what PrintTo shows.
  const char* name;
  const char* inicio;
  const char* fim;
  const char* dias;
  // Local São Paulo time; it is converted to UTC before evaluation.
  QDateTime agora;
  bool aberta;
  // A default QDateTime when open, or when a bad setting keeps the window shut with no opening.
  QDateTime abre;  // when closed
};
// Found by argument-dependent lookup in this namespace, so a failing case prints its name instead
// of raw bytes.
void PrintTo(const TWindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public ::testing::TestWithParam<TWindowCase> {};

TEST_P(Window, OpenOrClosedAndNextOpening) {
  const TWindowCase& c = GetParam();
  // The ini is built in memory, so no file, store or queue is involved.
  TIniFile ini = TIniFile::FromBytes(
      QStringLiteral("[Config]\nHorarioInicio=%1\nHorarioFim=%2\n"
                     "DiasSemana=%3\nFusoHorario=America/Sao_Paulo\n")
          .arg(QLatin1String(c.inicio), QLatin1String(c.fim), QLatin1String(c.dias))
          .toUtf8());
  const TSendPolicy p = TSendPolicy::FromIni(ini);
  // The instant is passed in UTC, so the evaluation has to apply FusoHorario itself. For example,
  // Sp(10, 20) is 23:00 UTC, which is exactly the 20:00 end, and the window counts as closed
  // there.
  const TJanela j = AvaliarJanela(p, c.agora.toUTC());
  EXPECT_EQ(j.Aberta, c.aberta);
  if (!c.aberta) {
    // Abre is checked only when the window is closed; the ISO print shows the computed opening on
    // failure.
    EXPECT_EQ(j.Abre, c.abre) << j.Abre.toString(Qt::ISODate).toStdString();
  }
}

// 10 March 2026 is a Tuesday, 13 a Friday.
INSTANTIATE_TEST_SUITE_P(
    Cases, Window,
    ::testing::Values(
        TWindowCase{"inside", "08:00", "20:00", "", Sp(10, 12), true, {}},
        TWindowCase{"at_the_end_it_is_closed", "08:00", "20:00", "", Sp(10, 20), false, Sp(11, 8)},
        TWindowCase{"before_the_start", "08:00", "20:00", "", Sp(10, 7, 59, 59), false, Sp(10, 8)},
        TWindowCase{"across_midnight_evening", "22:00", "06:00", "", Sp(10, 23), true, {}},
        TWindowCase{"across_midnight_morning", "22:00", "06:00", "", Sp(11, 5, 59), true, {}},
        TWindowCase{"across_midnight_day", "22:00", "06:00", "", Sp(11, 12), false, Sp(11, 22)},
        // Friday's night runs into Saturday; Saturday's evening is not Friday's.
        TWindowCase{"friday_night_into_saturday", "22:00", "06:00", "sex", Sp(14, 5), true, {}},
        TWindowCase{"saturday_evening_closed", "22:00", "06:00", "sex", Sp(14, 23), false,
                    Sp(20, 22)},
        TWindowCase{"weekend_waits_for_monday", "08:00", "18:00", "seg,ter,qua,qui,sex", Sp(14, 10),
                    false, Sp(16, 8)},
        TWindowCase{"days_without_hours", "", "", "seg-feira, 2, 3, 4, 5", Sp(15, 10), false,
                    Sp(16, 0)},
        TWindowCase{"bad_hour_keeps_it_closed", "8h", "20:00", "", Sp(10, 12), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendPolicySettings, NothingSetIsNoWindowAndBadValuesAreNamed) {
  // A [Config] section without window keys means no window at all, not a window that is closed.
  EXPECT_FALSE(TSendPolicy::FromIni(TIniFile::FromBytes("[Config]\nMaxRetries=3\n")).TemJanela());
  // HorarioFim=20:00 is valid and does not appear in the message. The invalid keys are joined with
  // "; " in one text, and DiasSemana names only "xyz" because seg is accepted.
  const TSendPolicy bad =
      TSendPolicy::FromIni(TIniFile::FromBytes("[Config]\nHorarioInicio=25:00\nHorarioFim=20:"
                                               "00\nDiasSemana=seg,xyz\nFusoHorario=Lua/Base\n"));
  EXPECT_EQ(bad.Erro.toStdString(),
            "Valor inválido em Config.ini [Config]: HorarioInicio=25:00 (use HH:MM); DiasSemana: "
            "\"xyz\" (use dom, seg, ter, qua, qui, sex, sab); FusoHorario=Lua/Base (fuso "
            "desconhecido; ex.: America/Sao_Paulo). Nada é enviado até que seja corrigido.");
}

struct TDateCase {
  const char* text;
  bool fimDoDia;
  const char* expected;  // "yyyy-MM-dd HH:mm:ss.zzz", or nullptr: unreadable
};

TEST(ProducerDates, TextFormsAndWhatIsRefused) {
  // With fimDoDia set, a date-only text is the last millisecond of that day; without it, the day
  // starts at midnight. Fractions are kept to milliseconds (.5 gives .500). The refused cases are
  // 29 February in 2026, which is no leap year, a one-digit month, hour 25, a trailing colon or
  // dot, and trailing text.
  const TDateCase cases[] = {
      {"2026-03-10 08:05", false, "2026-03-10 08:05:00.000"},
      {" 2026-03-10T08:05:07 ", false, "2026-03-10 08:05:07.000"},
      {"2026-03-10 08:05:07.123456", false, "2026-03-10 08:05:07.123"},
      {"2026-03-10 08:05:07.5", false, "2026-03-10 08:05:07.500"},
      {"10/03/2026 08:05", false, "2026-03-10 08:05:00.000"},
      {"10/03/2026", false, "2026-03-10 00:00:00.000"},
      {"2026-03-10", true, "2026-03-10 23:59:59.999"},
      {"2026-02-29 10:00", false, nullptr},
      {"2026-3-10", false, nullptr},
      {"2026-03-10 25:00", false, nullptr},
      {"2026-03-10 08:05:", false, nullptr},
      {"2026-03-10 08:05:07.", false, nullptr},
      {"2026-03-10x", false, nullptr},
      {"amanhã", false, nullptr},
  };
  for (const TDateCase& c : cases) {
    QString erro;
    const auto v = LerDataHora(QString::fromUtf8(c.text), c.fimDoDia, erro);
    if (c.expected) {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << erro.toStdString();
      EXPECT_EQ(DeParede(*v).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toStdString(),
                c.expected);
    } else {
      EXPECT_FALSE(v.has_value()) << c.text;
      // The error quotes the input trimmed, so the spaces around the second case would not show.
      EXPECT_EQ(erro.toStdString(), QStringLiteral("\"%1\" não é uma data e hora (use AAAA-MM-DD "
                                                   "HH:MM)")
                                        .arg(QString::fromUtf8(c.text).trimmed())
                                        .toStdString());
    }
  }
  QString erro;
  // This overload takes a column value as read from a row; here it is a NULL date-time.
  EXPECT_FALSE(LerDataHora(QVariant(QMetaType::fromType<QDateTime>()), false, erro).has_value());
  EXPECT_TRUE(erro.isEmpty());  // a NULL is no limit
}
#endif

// ---- the window in the batch ----

TEST_F(PolicyOnStore, ClosedWindowHoldsRowsWithoutAttemptsAndReleasesThemWhenItOpens) {
  // Window 08:00 to 20:00 with the clock at 22:00 on Tuesday: closed until Wednesday at 08:00.
  Policy({{"HorarioInicio", "08:00"}, {"HorarioFim", "20:00"}});
  Clock(Sp(10, 22));
  const int a = db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  const int b = db->Insert(QStringLiteral("11900000002"), QStringLiteral("b"));
  EXPECT_EQ(Cycle(), QStringList{"I:2 mensagem(ns) aguardam o horário de envio, 08:00"});
  // A cycle that is still closed logs nothing; the notice comes only when the state changes.
  EXPECT_TRUE(Cycle().isEmpty());  // said once
  EXPECT_TRUE(inject.Sent().empty());
  // Held rows are not attempts, so waiting for the window never moves a row toward MaxRetries.
  EXPECT_EQ(db->Row(a)->Tentativas, 0);
  EXPECT_EQ(db->Row(b)->Tentativas, 0);
  auto health = queue->Stats().Snapshot();
  EXPECT_TRUE(health.JanelaConfigurada);
  EXPECT_FALSE(health.JanelaAberta);
  EXPECT_EQ(health.JanelaAbre, Sp(11, 8));

  Clock(Sp(11, 8));
  // At the opening, the reopening line comes first, then the pending count, and both rows go in
  // this same cycle.
  const QStringList lines = Cycle();
  EXPECT_EQ(lines.value(0), "I:Horário de envio aberto: as mensagens voltam a ser enviadas.");
  EXPECT_EQ(lines.value(1), "I:2 mensagem(ns) pendente(s).");
  EXPECT_EQ(inject.Sent().size(), 2u) << Joined(lines).toStdString();
  EXPECT_EQ(db->Row(a)->Status, 1);
  EXPECT_EQ(db->Row(b)->Tentativas, 1);
  EXPECT_TRUE(queue->Stats().Snapshot().JanelaAberta);
}

TEST_F(PolicyOnStore, WindowClosingDuringTheBatchStopsItBeforeTheNextRow) {
  // A window across midnight, with the clock two seconds before the 06:00 close.
  Policy({{"HorarioInicio", "22:00"}, {"HorarioFim", "06:00"}});
  Clock(Sp(11, 5, 59, 58));
  for (int i = 1; i <= 3; ++i)
    db->Insert(QStringLiteral("1190000000%1").arg(i), QStringLiteral("x"));
  // The first pause carries the clock past 06:00.
  waiter->OnWait = [&](std::chrono::milliseconds) { Clock(Sp(11, 6, 0, 1)); };
  const QStringList lines = Cycle();
  EXPECT_EQ(lines.last(), "I:2 mensagem(ns) aguardam o horário de envio, 22:00")
      << Joined(lines).toStdString();
  EXPECT_EQ(inject.Sent().size(), 1u);
  // Rows the batch never reached keep zero attempts. The ids 2 and 3 follow from the fresh table
  // numbering its inserts from 1.
  EXPECT_EQ(db->Row(2)->Tentativas, 0);
  EXPECT_EQ(db->Row(3)->Tentativas, 0);
}

TEST_F(PolicyOnStore, UnreadableWindowSettingSendsNothingAndSaysWhy) {
  // "oito" is not HH:MM: the cycle logs an error line, sends nothing and counts no attempt.
  Policy({{"HorarioInicio", "oito"}, {"HorarioFim", "20:00"}});
  Clock(Sp(10, 12));
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  EXPECT_EQ(Cycle(), QStringList{"E:Valor inválido em Config.ini [Config]: HorarioInicio=oito (use "
                                 "HH:MM). Nada é enviado até que seja corrigido."});
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(1)->Tentativas, 0);
}

// ---- the producer's time limits ----

TEST_F(PolicyOnStore, TimeLimitsWaitExpireOrFailTheRowWithItsReason) {
  LimitColumns();
  Policy({});
  Clock(Sp(10, 12));
  // At 12:00, later waits for 15:00 with no attempt. Expired passed 11:30 and fails with no
  // attempt. Unreadable counts an attempt but stays pending. inTime goes, because its date-only
  // ENVIAR_ATE runs to the end of 10 March.
  const int later = Limited("11900000001", "2026-03-10 15:00:00", nullptr);
  const int expired = Limited("11900000002", nullptr, "2026-03-10 11:30");
  const int unreadable = Limited("11900000003", nullptr, "amanhã");
  const int inTime = Limited("11900000004", "2026-03-10 11:00:00", "10/03/2026");
  const int plain = db->Insert(QStringLiteral("11900000005"), QStringLiteral("x"));

  const QStringList lines = Cycle();
  const QString all = Joined(lines);
  EXPECT_TRUE(lines.contains(
      QStringLiteral("E:[ID %1] Expirada às 10/03/2026 11:30: não será enviada.").arg(expired)))
      << all.toStdString();
  EXPECT_TRUE(
      lines.contains(QStringLiteral("E:[ID %1] ENVIAR_ATE ilegível: \"amanhã\" não é uma "
                                    "data e hora (use AAAA-MM-DD HH:MM). Tentativa contada.")
                         .arg(unreadable)))
      << all.toStdString();
  std::vector<QString> sent;
  for (const auto& m : inject.Sent()) sent.push_back(m.Destino);
  // Only the in-time and plain rows go, in id order, each number with 55 in front (add55 is on in
  // Policy()) and @c.us after.
  EXPECT_EQ(sent, (std::vector<QString>{"5511900000004@c.us", "5511900000005@c.us"}));
  EXPECT_EQ(db->Row(later)->Status, 0);
  EXPECT_EQ(db->Row(later)->Tentativas, 0);
  EXPECT_EQ(db->Row(expired)->Status, 2);
  EXPECT_EQ(db->Row(expired)->Tentativas, 0);
  EXPECT_EQ(Motivo(expired).toString(), QStringLiteral("Expirada às 10/03/2026 11:30"));
  EXPECT_EQ(db->Row(unreadable)->Status, 0);
  EXPECT_EQ(db->Row(unreadable)->Tentativas, 1);
  EXPECT_EQ(Motivo(unreadable).toString(),
            QStringLiteral("ENVIAR_ATE ilegível: \"amanhã\" não é uma data e hora (use "
                           "AAAA-MM-DD HH:MM)"));
  EXPECT_EQ(db->Row(inTime)->Status, 1);
  EXPECT_EQ(db->Row(plain)->Status, 1);

  // At 15:00 the waiting row goes; the producer corrects the unreadable one, which goes too
  // and loses its old reason.
  Clock(Sp(10, 15));
  // Clearing ENVIAR_ATE removes the limit, and the next successful send sets MOTIVO back to NULL.
  db->Exec(QStringLiteral("UPDATE INTEGRACAO SET ENVIAR_ATE = NULL WHERE ID = %1").arg(unreadable));
  Cycle();
  EXPECT_EQ(db->Row(later)->Status, 1);
  EXPECT_EQ(db->Row(unreadable)->Status, 1);
  EXPECT_TRUE(Motivo(unreadable).isNull());
  // Two rows in the first cycle plus later and unreadable in this one.
  EXPECT_EQ(inject.Sent().size(), 4u);
}

TEST_F(PolicyOnStore, UnreadableLimitToTheLastAttemptMarksTheRowAsError) {
  LimitColumns();
  // MaxRetries 2: the first cycle counts attempt one, and the second reaches two and marks the row
  // as an error without ever sending. 31 February is no date.
  Policy({}, 2);
  Clock(Sp(10, 12));
  const int id = Limited("11900000003", nullptr, "31/02/2026 10:00");
  Cycle();
  const QStringList lines = Cycle();
  EXPECT_TRUE(lines.contains(
      QStringLiteral("E:[ID %1] Máximo de tentativas atingido. Marcado como erro.").arg(id)))
      << Joined(lines).toStdString();
  EXPECT_EQ(db->Row(id)->Status, 2);
  EXPECT_TRUE(inject.Sent().empty());
}

#ifndef KP_QUEUE_SERVER  // message files: no store involved
// Message files take the same limits and the window; a file that may not go stays, as a
// rejected file always has (files are never renamed), and an expired one says so each cycle.
TEST_F(PolicyOnStore, MessageFilesKeepTheLimitsAndTheWindow) {
  const QString inbox = folder + QStringLiteral("entrada");
  ASSERT_TRUE(QDir().mkpath(inbox));
  // Writes a minimal [ENVIO] file with CRLF line ends, followed by one extra key line.
  const auto drop = [&](const char* name, const char* extra) {
    QFile f(inbox + QLatin1Char('/') + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("[ENVIO]\r\nDESTINO=11900000001\r\nTEXTO=oi\r\n") + extra);
  };
  drop("depois.ini", "ENVIAR_APOS=2026-03-10 15:00\r\n");
  drop("vencido.ini", "ENVIAR_ATE=2026-03-10 11:30\r\n");
  // The key is in lower case and is still read, as the expected ilegivel.ini line shows.
  drop("ilegivel.ini", "enviar_ate=ontem\r\n");
  // The INI driver with the inbox folder as its database, and the 55 prefix off.
  TConfigIni::Dispatch(QStringLiteral("INI"), inbox, 0, 3, false)
      .Set(QStringLiteral("Config"), QStringLiteral("FusoHorario"), "America/Sao_Paulo")
      .Set(QStringLiteral("Config"), QStringLiteral("HorarioInicio"), "08:00")
      .Set(QStringLiteral("Config"), QStringLiteral("HorarioFim"), "20:00")
      .WriteIn(folder);
  cfg->InvalidateCache();

  // At 07:00, all three files count as waiting for the 08:00 opening.
  Clock(Sp(10, 7));
  EXPECT_EQ(Cycle(), QStringList{"I:3 mensagem(ns) aguardam o horário de envio, 08:00"});
  Clock(Sp(10, 12));
  QStringList lines = Cycle();
  // Sorted, so the check does not depend on the order in which the files are handled.
  lines.sort();
  // At 12:00, depois.ini waits without a line, while the expired and unreadable files are rejected
  // with their reasons.
  EXPECT_EQ(lines,
            (QStringList{"E:Arquivo INI \"ilegivel.ini\" não enviado: ENVIAR_ATE ilegível: "
                         "\"ontem\" não é uma data e hora (use AAAA-MM-DD HH:MM).",
                         "E:Arquivo INI \"vencido.ini\" não enviado: Expirada às 10/03/2026 11:30.",
                         "I:3 arquivo(s) INI encontrado(s).",
                         "I:Horário de envio aberto: as mensagens voltam a ser enviadas."}));
  EXPECT_TRUE(inject.Sent().empty());
  Clock(Sp(10, 15));
  Cycle();
  ASSERT_EQ(inject.Sent().size(), 1u);
  // After the 15:00 send, only the two files that may not go are left in the inbox, under their
  // own names.
  EXPECT_EQ(QDir(inbox).entryList(QDir::Files, QDir::Name),
            (QStringList{"ilegivel.ini", "vencido.ini"}));
}
#endif

// ---- why a row failed ----

TEST_F(PolicyOnStore, MotivoHoldsTheLastFailureAndALaterSendClearsIt) {
  // The column list before any failure, to show that MOTIVO is appended only later.
  const QString original = Columns().join(QLatin1Char(','));
  const int id = db->Insert(QStringLiteral("11900000007"), QStringLiteral("a"));
  // Numbers listed in Recusar are refused by the fake messaging component.
  inject.Recusar = {QStringLiteral("5511900000007@c.us")};
  Cycle();
  // Added by its migration at the first failure, and only then.
  EXPECT_EQ(Columns().join(QLatin1Char(',')), original + QStringLiteral(",MOTIVO"));
  EXPECT_EQ(Motivo(id).toString(),
            QStringLiteral("Recusada pelo WhatsApp: Número recusado: 5511900000007@c.us"));

  inject.Recusar.clear();
  // The web engine's words for a number WhatsApp does not know (WebInject.Sends.cpp).
  inject.OnSend = [] {
    throw EWhatsAppRefused(QStringLiteral("Número não está no WhatsApp: 5511900000007@c.us"));
  };
  Cycle();
  // Only the engine's words are stored; the number after the colon is left out.
  EXPECT_EQ(Motivo(id).toString(), QStringLiteral("Número não está no WhatsApp"));

  inject.OnSend = nullptr;
  // The third cycle succeeds. Tentativas 3 counts both failures and the success, and MOTIVO is
  // cleared.
  Cycle();
  EXPECT_EQ(db->Row(id)->Status, 1);
  EXPECT_EQ(db->Row(id)->Tentativas, 3);
  EXPECT_TRUE(Motivo(id).isNull());
}

// A refusal no attempt changes (the web engine's file above WhatsApp's limit): the row is an
// error after its one attempt, with the reason, and never goes again.
TEST_F(PolicyOnStore, RefusalForGoodMarksTheRowAtOnce) {
  const int id = db->Insert(QStringLiteral("11900000007"), QStringLiteral("a"));
  const int other = db->Insert(QStringLiteral("11900000008"), QStringLiteral("b"));
  const QString why = QStringLiteral(
      "O arquivo para 5511900000007@c.us passa do limite do WhatsApp: 120.0 MB > 100.0 MB");
  int sends = 0;
  inject.OnSend = [&] {
    // Only the first send throws, and row id is the first to go.
    if (sends++ == 0) throw EWhatsAppRefusedForGood(why);
  };
  Cycle();
  EXPECT_EQ(db->Row(id)->Status, 2);
  // The row becomes an error after its single attempt instead of waiting for MaxRetries.
  EXPECT_EQ(db->Row(id)->Tentativas, 1);
  EXPECT_EQ(Motivo(id).toString(), QStringLiteral("Recusada pelo WhatsApp: ") + why);
  // The next row is not held back by it.
  EXPECT_EQ(db->Row(other)->Status, 1);
  inject.OnSend = nullptr;
  Cycle();
  // It is not tried again: Tentativas stays 1, and Sent() holds only the other row's message.
  EXPECT_EQ(db->Row(id)->Tentativas, 1);
  EXPECT_EQ(inject.Sent().size(), 1u);
}

// ---- duplicates ----

TEST_F(PolicyOnStore, FortyIdenticalRowsGiveOneSendAndThirtyNineDuplicates) {
  // 30-minute duplicate guard on the same number and text.
  Policy({{"DuplicadaMinutos", "30"}});
  Clock(Sp(10, 12));
  for (int i = 0; i < 40; ++i)
    db->Insert(QStringLiteral("11900000001"), QStringLiteral("Sua consulta é hoje"));
  // Same number and text but another attachment, or another text: not duplicates.
  const int otherFile = db->Insert(QStringLiteral("11900000001"), QStringLiteral("boleto"),
                                   QStringLiteral("b.pdf"), QByteArray("1"));
  // Same bytes "1" under another file name, so it counts as a duplicate of otherFile: the file's
  // content matters, not its name.
  const int sameFile = db->Insert(QStringLiteral("11900000001"), QStringLiteral("boleto"),
                                  QStringLiteral("c.pdf"), QByteArray("1"));
  const int newFile = db->Insert(QStringLiteral("11900000001"), QStringLiteral("boleto"),
                                 QStringLiteral("b.pdf"), QByteArray("2"));
  const QStringList lines = Cycle();
  // Three sends: row 1, otherFile and newFile, whose bytes differ.
  EXPECT_EQ(inject.Sent().size(), 3u) << Joined(lines).toStdString();
  EXPECT_EQ(db->Row(1)->Status, 1);
  for (int id = 2; id <= 40; ++id) {
    EXPECT_EQ(db->Row(id)->Status, 2) << id;
    // Duplicates are marked without an attempt, with MOTIVO naming the row that went.
    EXPECT_EQ(db->Row(id)->Tentativas, 0) << id;
    EXPECT_EQ(Motivo(id).toString(), QStringLiteral("Duplicada de [ID 1]")) << id;
  }
  EXPECT_TRUE(lines.contains(QStringLiteral("E:[ID 40] Duplicada de [ID 1]: não será enviada.")));
  EXPECT_EQ(db->Row(otherFile)->Status, 1);
  EXPECT_EQ(db->Row(sameFile)->Status, 2);
  EXPECT_EQ(Motivo(sameFile).toString(), QStringLiteral("Duplicada de [ID %1]").arg(otherFile));
  EXPECT_EQ(db->Row(newFile)->Status, 1);

  // Past the guard's minutes the same message goes again.
  Clock(Sp(10, 12, 31));
  const int again =
      db->Insert(QStringLiteral("11900000001"), QStringLiteral("Sua consulta é hoje"));
  Cycle();
  EXPECT_EQ(db->Row(again)->Status, 1);
}

// ---- per-number pacing ----

TEST_F(PolicyOnStore, TenRowsToOneNumberGoThreeAnHourInOrder) {
  // At most three sends per number in a rolling hour.
  Policy({{"MaxPorDestinoHora", "3"}});
  Clock(Sp(10, 12));
  for (int i = 0; i < 10; ++i)
    db->Insert(QStringLiteral("11900000001"), QStringLiteral("m%1").arg(i));
  // Row 11 goes to another number.
  const int other = db->Insert(QStringLiteral("11900000002"), QStringLiteral("outro"));
  const auto texts = [&] {
    QStringList t;
    for (const auto& m : inject.Sent()) t << m.Texto;
    return t;
  };
  const QStringList lines = Cycle();
  // After m0 to m2, the limit holds only that number, so row 11 still goes in the same cycle.
  EXPECT_EQ(texts(), (QStringList{"m0", "m1", "m2", "outro"}));
  EXPECT_EQ(lines.count(QStringLiteral("I:11900000001 já recebeu 3 mensagem(ns) na última hora "
                                       "(MaxPorDestinoHora=3); as próximas aguardam a vez.")),
            1)
      << Joined(lines).toStdString();
  EXPECT_EQ(db->Row(other)->Status, 1);
  for (int id = 4; id <= 10; ++id) EXPECT_EQ(db->Row(id)->Tentativas, 0) << id;

  // At 12:59, the 12:00 sends are still within the hour.
  Clock(Sp(10, 12, 59));
  // Told once; nothing goes yet.
  EXPECT_EQ(Cycle(), QStringList{"I:7 mensagem(ns) pendente(s)."});
  EXPECT_EQ(inject.Sent().size(), 4u);
  // At 13:00:01 the first three fall out of the hour, and the next three go in insertion order.
  Clock(Sp(10, 13, 0, 1));
  Cycle();
  EXPECT_EQ(texts().mid(4), (QStringList{"m3", "m4", "m5"}));
}

TEST_F(PolicyOnStore, TwoInstancesShareTheCountOfTheTable) {
  // Two per hour and three per day for one number.
  Policy({{"MaxPorDestinoHora", "2"}, {"MaxPorDestinoDia", "3"}});
  Clock(Sp(10, 12));
  for (int i = 0; i < 5; ++i)
    db->Insert(QStringLiteral("11900000001"), QStringLiteral("m%1").arg(i));
  Cycle();
  EXPECT_EQ(inject.Sent().size(), 2u);

  // Another instance on the same table, with nothing in memory of the first one's sends.
  TDatabaseConnection conn2;
  conn2.Connect(bank);
  TIntegracaoRepository repo2(conn2);
  // Its own connection and repository, but the same messaging, attachments, settings and waiter.
  TMessageQueueService other(*wa, repo2, *att, *cfg, waiter);
  TLogRecorder otherLog;
  other.OnLog = otherLog.Sink();
  Clock(Sp(10, 12, 30));
  EXPECT_TRUE(other.ProcessQueueHere());
  // At 12:30 the count read from the table already holds two, so nothing goes.
  EXPECT_EQ(inject.Sent().size(), 2u) << otherLog.Take().join('\n').toStdString();
  // An hour later the day's limit still holds one back.
  Clock(Sp(10, 13, 30));
  EXPECT_TRUE(other.ProcessQueueHere());
  EXPECT_EQ(inject.Sent().size(), 3u);
  EXPECT_TRUE(otherLog.Take().contains(QStringLiteral(
      "I:11900000001 já recebeu 3 mensagem(ns) hoje (MaxPorDestinoDia=3); as próximas aguardam "
      "até amanhã.")));
  // The next day at 08:00 the day count restarts, and the hour limit of 2 lets both remaining rows
  // go.
  Clock(Sp(11, 8));
  EXPECT_TRUE(other.ProcessQueueHere());
  EXPECT_EQ(inject.Sent().size(), 5u);
}

TEST_F(PolicyOnStore, OriginalColumnsAndNoSettingKeepTheTableAsItWas) {
  // Only SetUp's Configure settings: no window, no limits, no duplicate guard and no failure.
  const QStringList original = Columns();
  for (int i = 1; i <= 3; ++i)
    db->Insert(QStringLiteral("1190000000%1").arg(i), QStringLiteral("x"));
  EXPECT_EQ(Cycle().value(0), "I:3 mensagem(ns) pendente(s).");
  EXPECT_EQ(inject.Sent().size(), 3u);
  // With no failure and no limit settings, the queue adds no column to the table.
  EXPECT_EQ(Columns(), original);
  EXPECT_FALSE(queue->Stats().Snapshot().JanelaConfigurada);
}

}  // namespace
