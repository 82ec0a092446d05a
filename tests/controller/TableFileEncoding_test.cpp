// dBase and Paradox tables of older producers: their text is in the code page the table's
// header declares, or, when it declares none, in [Banco] CodePage (Windows-1252 without
// it). The message must reach WhatsApp (the sandbox's outbox) as the producer meant it,
// and the producer must read back the row the dispatcher updated, its text untouched.

#include <QDate>
#include <QDir>
#include <QTime>

#include "SandboxControllerFixture.h"
#include "data/Repository.TableFile.h"
#include "support/Producer.h"

namespace {

using namespace kptest;

const char* const kTexto = "Cobrança: ação nº 5 - pagável até sábado";
const QByteArray kTextoCp850 =
    "Cobran\x87"
    "a: a\x87\xC6o n\xA7 5 - pag\xA0vel at\x82 s\xA0"
    "bado";
const QByteArray kTextoCp1252 =
    "Cobran\xE7"
    "a: a\xE7\xE3o n\xBA 5 - pag\xE1vel at\xE9 s\xE1"
    "bado";
// Code page 437 has no ã.
const char* const kTexto437 = "Cobrança nº 5 - pagável até sábado";
const QByteArray kTextoCp437 =
    "Cobran\x87"
    "a n\xA7 5 - pag\xA0vel at\x82 s\xA0"
    "bado";

struct TCodePageCase {
  const char* name;
  int declared;         // code page in the table's header; 0: none
  const char* setting;  // [Banco] CodePage; empty: none
  QByteArray texto;     // bytes the producer stores
  const char* expected;
};

void PrintTo(const TCodePageCase& c, std::ostream* os) { *os << c.name; }

const TCodePageCase kCases[] = {
    // A code page the table declares wins over the setting.
    {"declared_850", 850, "windows-1252", kTextoCp850, kTexto},
    {"declared_437", 437, "windows-1252", kTextoCp437, kTexto437},
    {"declared_1252", 1252, "850", kTextoCp1252, kTexto},
    {"none_with_850", 0, "850", kTextoCp850, kTexto},
    {"none_without_setting", 0, "", kTextoCp1252, kTexto},
};

// A table of the producer's in <folder>tabela/, one pending row in it, and Config.ini on it.
class TableFileEncodingFixture : public TSandboxControllerFixture {
 protected:
  void Prepare(const QString& driver, int declared, const QByteArray& texto,
               const QString& setting) {
    this->driver = driver;
    store = folder + QStringLiteral("tabela/");
    if (driver == QLatin1String("DBF"))
      CreateDbfIntegracao(store);
    else
      CreateParadoxIntegracao(store);
    DeclareCodePage(driver, store, declared);
    AppendRow(driver, store, TProducerRow{1, "11 99999-8888", texto, "", 0, 0, "", ""});
    TBankConfig bank = TBankConfig::DefaultForDriver(driver);
    bank.Database = store;
    TConfigIni ini = Ini(bank);
    if (!setting.isEmpty()) ini.Set("Banco", "CodePage", setting);
    ini.WriteIn(folder);
  }
  QString driver, store;
};

class TableFileEncoding
    : public TableFileEncodingFixture,
      public ::testing::WithParamInterface<std::tuple<const char*, TCodePageCase>> {};

TEST_P(TableFileEncoding, AccentsReachWhatsAppAndTheProducerReadsBackTheUpdate) {
  const auto& [format, c] = GetParam();
  Prepare(QString::fromLatin1(format), c.declared, c.texto, QString::fromLatin1(c.setting));
  StartConnected();
  const QDate before = QDate::currentDate();
  const QStringList lines = Cycle();
  const QDate after = QDate::currentDate();
  EXPECT_TRUE(lines.contains(QStringLiteral("I:[ID 1] Mensagem enviada → 11 99999-8888")))
      << lines.join(QLatin1Char('\n')).toStdString();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(sent[0].value(QStringLiteral("texto")).toString().toStdString(), c.expected);

  const std::vector<TRawRow> rows = ReadRaw(driver, store);
  ASSERT_EQ(rows.size(), 1u);
  const TRawRow& r = rows[0];
  EXPECT_EQ(r.Texto, c.texto);  // still in the producer's code page
  EXPECT_EQ(r.Status, "1");
  EXPECT_EQ(r.Tentativas, "1");
  const QDate d = QDate::fromString(QString::fromLatin1(r.DtProc), QStringLiteral("yyyyMMdd"));
  EXPECT_TRUE(d == before || d == after) << r.DtProc.constData();
  EXPECT_TRUE(
      QTime::fromString(QString::fromLatin1(r.HrProc), QStringLiteral("hh:mm:ss")).isValid())
      << r.HrProc.constData();
}

INSTANTIATE_TEST_SUITE_P(Tables, TableFileEncoding,
                         ::testing::Combine(::testing::Values("DBF", "PARADOX"),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// A code page nobody knows stops the batch with the line the SQL databases give, and the
// row is left as it was.
class TableFileUnknownCodePage : public TableFileEncodingFixture,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(TableFileUnknownCodePage, BatchStopsWithAClearMessage) {
  Prepare(QString::fromLatin1(GetParam()), 0, kTextoCp850, QStringLiteral("klingon"));
  StartConnected();
  EXPECT_EQ(Cycle(), QStringList{QStringLiteral(
                         "E:Erro ao consultar mensagens pendentes: Codificação desconhecida em "
                         "Config.ini ([Banco] CodePage=klingon)")});
  EXPECT_TRUE(Sent().empty());
  const std::vector<TRawRow> rows = ReadRaw(driver, store);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "0");
  EXPECT_EQ(rows[0].Tentativas, "0");
}

INSTANTIATE_TEST_SUITE_P(Tables, TableFileUnknownCodePage, ::testing::Values("DBF", "PARADOX"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
