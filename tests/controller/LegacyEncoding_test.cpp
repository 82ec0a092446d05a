// Producers that store their text in a legacy code page: a Firebird database in charset NONE,
// a PostgreSQL database in SQL_ASCII. The accented message must reach WhatsApp (the sandbox's
// outbox) as the producer meant it, from those and from correctly declared databases alike.
// Servers and databases come from scripts/start-test-databases.

#include <QSqlError>
#include <QSqlQuery>

#include "SandboxControllerFixture.h"
#include "support/Ci.h"

namespace {

using namespace kptest;

// How the producer's row gets its text.
enum class TWrite {
  Text,      // as text through a UTF-8 connection: the server translates it to its charset
  RawBytes,  // the bytes below, stored as they are (the server cannot translate them)
};

struct TLegacyCase {
  const char* name;
  const char* envVar;
  const char* driver;
  const char* textoType;  // column type of TEXTO
  TWrite write;
  QByteArray texto, nome;  // bytes stored by the producer (RawBytes) or UTF-8 (Text)
  const char* codePage;    // [Banco] CodePage; empty: none
  const char* expectedTexto;
  const char* expectedNome;
};

void PrintTo(const TLegacyCase& c, std::ostream* os) { *os << c.name; }

const char* const kTexto = "Cobrança: ação até sexta";
const char* const kNome = "recibo_março.pdf";
const QByteArray kTextoCp1252 =
    "Cobran\xE7"
    "a: a\xE7\xE3o at\xE9 sexta";
const QByteArray kNomeCp1252 = "recibo_mar\xE7o.pdf";

// A literal for the raw bytes: the producer's own bytes, past any translation.
QString RawLiteral(const QString& driver, const QByteArray& bytes) {
  const QString hex = QString::fromLatin1(bytes.toHex());
  if (driver == QLatin1String("FB")) return QStringLiteral("x'%1'").arg(hex);
  return QStringLiteral("convert_from(decode('%1', 'hex'), 'SQL_ASCII')").arg(hex);
}

class LegacyEncoding : public TSandboxControllerFixture,
                       public ::testing::WithParamInterface<TLegacyCase> {
 protected:
  void SetUp() override {
    TSandboxControllerFixture::SetUp();
    const TLegacyCase& c = GetParam();
    const QByteArray env = qgetenv(c.envVar);
    if (env.isEmpty())
      return kptest::Missing(std::string(c.envVar) +
                             " is not set (run scripts/start-test-databases)");
    bank = ServerAddress(QString::fromUtf8(env),
                         TBankConfig::DefaultForDriver(QString::fromLatin1(c.driver)));
    db = std::make_unique<TTestDb>(c.driver == QByteArray("FB") ? QStringLiteral("QIBASE")
                                                                : QStringLiteral("QPSQL"));
    db->Db().setHostName(bank.Server);
    db->Db().setPort(bank.Port);
    db->Db().setDatabaseName(bank.Database);
    db->Db().setUserName(bank.UserName);
    db->Db().setPassword(bank.Password);
    if (c.driver == QByteArray("FB"))
      db->Db().setConnectOptions(QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"));
    ASSERT_TRUE(db->Db().open()) << db->Db().lastError().text().toStdString();
    QSqlQuery(db->Db()).exec(QStringLiteral("DROP TABLE INTEGRACAO"));
    const bool fb = c.driver == QByteArray("FB");
    db->Exec(QStringLiteral(
                 "CREATE TABLE INTEGRACAO (ID INTEGER NOT NULL PRIMARY KEY, DESTINO VARCHAR(20), "
                 "TEXTO %1, ARQUIVO %2, NOME_ARQUIVO VARCHAR(255), STATUS INTEGER DEFAULT 0, "
                 "DATA_PROCESSADO DATE, HORA_PROCESSADO TIME, TENTATIVAS INTEGER DEFAULT 0)")
                 .arg(QString::fromLatin1(c.textoType),
                      fb ? QStringLiteral("BLOB SUB_TYPE BINARY") : QStringLiteral("BYTEA")));
  }
  void TearDown() override {
    TSandboxControllerFixture::TearDown();
    db.reset();
  }

  void InsertRow() {
    const TLegacyCase& c = GetParam();
    const QString driver = QString::fromLatin1(c.driver);
    QSqlQuery q(db->Db());
    const bool raw = c.write == TWrite::RawBytes;
    ASSERT_TRUE(q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (ID, DESTINO, TEXTO, "
                                         "NOME_ARQUIVO, ARQUIVO, STATUS, TENTATIVAS) "
                                         "VALUES (1, '11 99999-8888', %1, %2, :A, 0, 0)")
                              .arg(raw ? RawLiteral(driver, c.texto) : QStringLiteral(":T"),
                                   raw ? RawLiteral(driver, c.nome) : QStringLiteral(":N"))));
    if (!raw) {
      q.bindValue(QStringLiteral(":T"), QString::fromUtf8(c.texto));
      q.bindValue(QStringLiteral(":N"), QString::fromUtf8(c.nome));
    }
    q.bindValue(QStringLiteral(":A"), QByteArray("%PDF-1.4 recibo"));
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
  }

  TBankConfig bank;
  std::unique_ptr<TTestDb> db;
};

TEST_P(LegacyEncoding, AccentsReachWhatsAppIntact) {
  const TLegacyCase& c = GetParam();
  InsertRow();
  TConfigIni ini = Ini(bank);
  // Another code page, named in Config.ini.
  if (*c.codePage) ini.Set("Banco", "CodePage", c.codePage);
  ini.WriteIn(folder);
  StartConnected();
  const QStringList lines = Cycle();
  EXPECT_TRUE(lines.contains(QStringLiteral("I:[ID 1] Arquivo enviado → 11 99999-8888")) ||
              lines.contains(QStringLiteral("I:[ID 1] Mensagem enviada → 11 99999-8888")))
      << lines.join(QLatin1Char('\n')).toStdString();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << lines.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(sent[0].value(QStringLiteral("texto")).toString(), QString::fromUtf8(c.expectedTexto));
  EXPECT_EQ(sent[0].value(QStringLiteral("arquivo")).toString(), QString::fromUtf8(c.expectedNome));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LegacyEncoding,
    ::testing::Values(TLegacyCase{"firebird_none", "KP_TEST_FB_NONE", "FB", "VARCHAR(500)",
                                  TWrite::RawBytes, kTextoCp1252, kNomeCp1252, "", kTexto, kNome},
                      TLegacyCase{"firebird_none_text_blob", "KP_TEST_FB_NONE", "FB",
                                  "BLOB SUB_TYPE TEXT", TWrite::RawBytes, kTextoCp1252, kNomeCp1252,
                                  "", kTexto, kNome},
                      // A producer that already writes UTF-8 into NONE: not decoded a second time.
                      TLegacyCase{"firebird_none_holding_utf8", "KP_TEST_FB_NONE", "FB",
                                  "VARCHAR(500)", TWrite::RawBytes, kTexto, kNome, "", kTexto,
                                  kNome},
                      // Another code page, named in Config.ini.
                      TLegacyCase{"firebird_none_cp1250", "KP_TEST_FB_NONE", "FB", "VARCHAR(500)",
                                  TWrite::RawBytes,
                                  "P\xB3"
                                  "atno\x9C\xE6 do m\xEAs",
                                  "faktura_\xB3\xF3"
                                  "d\x9F.pdf",
                                  "windows-1250", "Płatność do męs", "faktura_łódź.pdf"},
                      TLegacyCase{"firebird_win1252", "KP_TEST_FB_WIN1252", "FB", "VARCHAR(500)",
                                  TWrite::Text, kTexto, kNome, "", kTexto, kNome},
                      TLegacyCase{"postgresql_sql_ascii", "KP_TEST_PG_ASCII", "PG", "TEXT",
                                  TWrite::RawBytes, kTextoCp1252, kNomeCp1252, "", kTexto, kNome},
                      TLegacyCase{"postgresql_sql_ascii_holding_utf8", "KP_TEST_PG_ASCII", "PG",
                                  "TEXT", TWrite::RawBytes, kTexto, kNome, "", kTexto, kNome},
                      TLegacyCase{"postgresql_utf8", "KP_TEST_PG", "PG", "TEXT", TWrite::Text,
                                  kTexto, kNome, "", kTexto, kNome},
                      // The usual database, even with a code page set: UTF-8 text is left as it is.
                      TLegacyCase{"firebird_utf8", "KP_TEST_FB", "FB", "VARCHAR(500)", TWrite::Text,
                                  kTexto, kNome, "windows-1250", kTexto, kNome}),
    [](const auto& info) { return std::string(info.param.name); });

// A code page nobody knows stops the batch with a clear line instead of guessing.
class UnknownCodePage : public TSandboxControllerFixture {};

TEST_F(UnknownCodePage, BatchStopsWithAClearMessage) {
  TBankConfig sqlite;
  sqlite.DriverID = QStringLiteral("SQLITE");
  sqlite.Database = folder + QStringLiteral("integracao.db");
  SqliteIntegracao(sqlite.Database)->Insert(QStringLiteral("11 99999-8888"), QStringLiteral("Olá"));
  Ini(sqlite).Set("Banco", "CodePage", "klingon").WriteIn(folder);
  StartConnected();
  EXPECT_EQ(Cycle(), QStringList{QStringLiteral(
                         "E:Erro ao consultar mensagens pendentes: Codificação desconhecida em "
                         "Config.ini ([Banco] CodePage=klingon)")});
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
