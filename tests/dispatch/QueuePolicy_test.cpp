// The sending policy (window, time limits, duplicates, per-number pacing), one body over two
// stores as QueueStores_test: SQLite here and, built with KP_QUEUE_PG, the PostgreSQL test
// server. The clock is the waiter's: nothing waits for real.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "data/IniFile.h"
#include "dispatch/QueueFixture.h"
#include "dispatch/SendWindow.h"

using namespace kptest;

namespace {

const QTimeZone kSaoPaulo("America/Sao_Paulo");

// 2026-03-10 is a Tuesday; São Paulo keeps no summer time since 2019.
QDateTime Sp(int day, int h, int m = 0, int s = 0) {
  return QDateTime(QDate(2026, 3, day), QTime(h, m, s), kSaoPaulo);
}

std::chrono::system_clock::time_point At(const QDateTime& t) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

class PolicyOnStore : public QueueTest {
 protected:
#ifdef KP_QUEUE_PG
  void OpenTable() override { db = ServerIntegracao(QStringLiteral("PG"), bank); }
#endif
  // [Config] keys of the policy over the usual dispatch settings (one-second pause).
  void Policy(std::initializer_list<std::pair<const char*, const char*>> keys, int maxRetries = 3) {
    TConfigIni ini = TConfigIni::Dispatch(bank.DriverID, bank.Database, 0, maxRetries, true);
    ini.Banco(bank);
    ini.Set(QStringLiteral("Config"), QStringLiteral("FusoHorario"), "America/Sao_Paulo");
    for (const auto& [k, v] : keys) ini.Set(QStringLiteral("Config"), QString::fromLatin1(k), v);
    ini.WriteIn(folder);
    cfg->InvalidateCache();
  }
  void Clock(const QDateTime& t) { waiter->FixedNow = At(t); }
  QString Joined(const QStringList& l) { return l.join(QLatin1Char('\n')); }
};

// ---- the window itself ----
#ifndef KP_QUEUE_PG  // no store involved: once is enough

struct TWindowCase {
  const char* name;
  const char* inicio;
  const char* fim;
  const char* dias;
  QDateTime agora;
  bool aberta;
  QDateTime abre;  // when closed
};
void PrintTo(const TWindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public ::testing::TestWithParam<TWindowCase> {};

TEST_P(Window, OpenOrClosedAndNextOpening) {
  const TWindowCase& c = GetParam();
  TIniFile ini = TIniFile::FromBytes(
      QStringLiteral("[Config]\nHorarioInicio=%1\nHorarioFim=%2\n"
                     "DiasSemana=%3\nFusoHorario=America/Sao_Paulo\n")
          .arg(QLatin1String(c.inicio), QLatin1String(c.fim), QLatin1String(c.dias))
          .toUtf8());
  const TSendPolicy p = TSendPolicy::FromIni(ini);
  const TJanela j = AvaliarJanela(p, c.agora.toUTC());
  EXPECT_EQ(j.Aberta, c.aberta);
  if (!c.aberta) {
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
  EXPECT_FALSE(TSendPolicy::FromIni(TIniFile::FromBytes("[Config]\nMaxRetries=3\n")).TemJanela());
  const TSendPolicy bad =
      TSendPolicy::FromIni(TIniFile::FromBytes("[Config]\nHorarioInicio=25:00\nHorarioFim=20:"
                                               "00\nDiasSemana=seg,xyz\nFusoHorario=Lua/Base\n"));
  EXPECT_EQ(bad.Erro.toStdString(),
            "Valor inválido em Config.ini [Config]: HorarioInicio=25:00 (use HH:MM); DiasSemana: "
            "\"xyz\" (use dom, seg, ter, qua, qui, sex, sab); FusoHorario=Lua/Base (fuso "
            "desconhecido; ex.: America/Sao_Paulo). Nada é enviado até que seja corrigido.");
}

#endif

// ---- the window in the batch ----

TEST_F(PolicyOnStore, ClosedWindowHoldsRowsWithoutAttemptsAndReleasesThemWhenItOpens) {
  Policy({{"HorarioInicio", "08:00"}, {"HorarioFim", "20:00"}});
  Clock(Sp(10, 22));
  const int a = db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  const int b = db->Insert(QStringLiteral("11900000002"), QStringLiteral("b"));
  EXPECT_EQ(Cycle(), QStringList{"I:2 mensagem(ns) aguardam o horário de envio, 08:00"});
  EXPECT_TRUE(Cycle().isEmpty());  // said once
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(a)->Tentativas, 0);
  EXPECT_EQ(db->Row(b)->Tentativas, 0);
  auto health = queue->Stats().Snapshot();
  EXPECT_TRUE(health.JanelaConfigurada);
  EXPECT_FALSE(health.JanelaAberta);
  EXPECT_EQ(health.JanelaAbre, Sp(11, 8));

  Clock(Sp(11, 8));
  const QStringList lines = Cycle();
  EXPECT_EQ(lines.value(0), "I:Horário de envio aberto: as mensagens voltam a ser enviadas.");
  EXPECT_EQ(lines.value(1), "I:2 mensagem(ns) pendente(s).");
  EXPECT_EQ(inject.Sent().size(), 2u) << Joined(lines).toStdString();
  EXPECT_EQ(db->Row(a)->Status, 1);
  EXPECT_EQ(db->Row(b)->Tentativas, 1);
  EXPECT_TRUE(queue->Stats().Snapshot().JanelaAberta);
}

TEST_F(PolicyOnStore, WindowClosingDuringTheBatchStopsItBeforeTheNextRow) {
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
  EXPECT_EQ(db->Row(2)->Tentativas, 0);
  EXPECT_EQ(db->Row(3)->Tentativas, 0);
}

TEST_F(PolicyOnStore, UnreadableWindowSettingSendsNothingAndSaysWhy) {
  Policy({{"HorarioInicio", "oito"}, {"HorarioFim", "20:00"}});
  Clock(Sp(10, 12));
  db->Insert(QStringLiteral("11900000001"), QStringLiteral("a"));
  EXPECT_EQ(Cycle(), QStringList{"E:Valor inválido em Config.ini [Config]: HorarioInicio=oito (use "
                                 "HH:MM). Nada é enviado até que seja corrigido."});
  EXPECT_TRUE(inject.Sent().empty());
  EXPECT_EQ(db->Row(1)->Tentativas, 0);
}

}  // namespace
