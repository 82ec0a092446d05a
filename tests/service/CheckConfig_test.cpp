// The administrator's one-shot commands on a folder: --criar-tabela makes the SQLite file the
// packaged Config.ini names, --testar-configuracao says what a start would meet without
// changing anything, and what Qt itself prints reaches standard error marked as such.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "data/SecretBox.h"
#include "support/ConfigIni.h"
#include "support/Files.h"
#include "support/ServiceProcess.h"

namespace {

const QString kService = QStringLiteral(KP_SERVICE_EXE);

struct TRun {
  int code = -1;
  QString out, err;
};

TRun RunService(const QString& Folder, const QStringList& Args,
                const QProcessEnvironment& Env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(Env);
  p.start(kService, QStringList{QStringLiteral("--dir"), Folder} + Args);
  EXPECT_TRUE(p.waitForFinished(60000));
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
          QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

struct TCheckCase {
  const char* name;
  QByteArray config;   // %DIR% stands for the application folder
  bool makeTable;      // a SQLite file with INTEGRACAO at %DIR%/banco.db first
  int code;
  const char* says;    // on standard output (0) or standard error (1)
};
void PrintTo(const TCheckCase& c, std::ostream* os) { *os << c.name; }

class CheckConfiguration : public ::testing::TestWithParam<TCheckCase> {
 protected:
  QTemporaryDir tmp;
  QString Dir() const { return tmp.filePath(QStringLiteral("app")); }
};

// Each case: the verdict, what it names, and Config.ini byte for byte as it was (a token or
// password in clear stays so: the check protects nothing), no file made.
TEST_P(CheckConfiguration, TellsWhatAStartWouldMeetAndChangesNothing) {
  const TCheckCase& c = GetParam();
  ASSERT_TRUE(QDir().mkpath(Dir()));
  QByteArray config = c.config;
  config.replace("%DIR%", Dir().toUtf8());
  kptest::WriteBytes(Dir() + QStringLiteral("/Config.ini"), config);
  if (c.makeTable) {
    ASSERT_EQ(RunService(Dir(), {QStringLiteral("--criar-tabela")}).code, 0);
  }
  const QStringList before = QDir(Dir()).entryList(QDir::Files | QDir::Hidden);
  const TRun r = RunService(Dir(), {QStringLiteral("--testar-configuracao")});
  EXPECT_EQ(r.code, c.code) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE((c.code == 0 ? r.out : r.err).contains(QString::fromUtf8(c.says)))
      << r.out.toStdString() << r.err.toStdString();
  EXPECT_EQ(kptest::ReadBytes(Dir() + QStringLiteral("/Config.ini")), config);
  EXPECT_EQ(QDir(Dir()).entryList(QDir::Files | QDir::Hidden), before);
  EXPECT_FALSE(QFileInfo::exists(tmp.filePath(QStringLiteral("app-chave"))));
}

// A value protected under a key this folder never had.
const QByteArray kForeignPassword =
    "kpenc1:ZYL5YiCqN6X36biLxVFYlLdN3+IMtWXk+D9FdRdpKNnSIYyAOOwkXiW+j35o6wQzGFS8+up3";

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfiguration,
    ::testing::Values(
        TCheckCase{"sqlite_with_its_table",
                   "[Banco]\nDriverID=SQLITE\nDatabase=%DIR%/banco.db\n[Servico]\nHttpPorta=8470\n"
                   "HttpToken=escrito-em-claro\n",
                   true, 0, "tem a tabela INTEGRACAO"},
        TCheckCase{"sqlite_file_missing", "[Banco]\nDriverID=SQLITE\nDatabase=%DIR%/banco.db\n",
                   false, 1, "O arquivo do banco SQLite não existe"},
        TCheckCase{"sqlite_without_the_table",
                   "[Banco]\nDriverID=SQLITE\nDatabase=%DIR%/Config.ini\n", false, 1,
                   "Fonte de dados SQLITE"},
        TCheckCase{"server_password_of_another_key",
                   "[Banco]\nDriverID=PG\nServer=127.0.0.1\nPort=1\nDatabase=banco\n"
                   "User_Name=kroparvolta\nPassword=" +
                       kForeignPassword + "\n",
                   false, 1, "A senha protegida do Config.ini não pôde ser aberta"},
        TCheckCase{"token_of_another_key",
                   "[Banco]\nDriverID=SQLITE\nDatabase=%DIR%/banco.db\n[Servico]\nHttpToken=" +
                       kForeignPassword + "\n",
                   true, 1, "HttpToken de [Servico] em Config.ini não pôde ser aberto"}),
    [](const auto& info) { return std::string(info.param.name); });

// The SQLite file that the packaged Config.ini names and nobody made: --criar-tabela makes
// it, with the table, and the check then passes.
TEST(CreateTable, MakesTheMissingSqliteFile) {
  QTemporaryDir tmp;
  const QString db = tmp.filePath(QStringLiteral("novo.db"));
  kptest::WriteBytes(tmp.filePath(QStringLiteral("Config.ini")),
                     "[Banco]\nDriverID=SQLITE\nDatabase=" + db.toUtf8() + "\n");
  const TRun r = RunService(tmp.path(), {QStringLiteral("--criar-tabela")});
  EXPECT_EQ(r.code, 0) << r.out.toStdString() << r.err.toStdString();
  EXPECT_TRUE(r.out.contains(QStringLiteral("Arquivo do banco SQLite criado: ") + db));
  EXPECT_TRUE(QFileInfo(db).isFile());
  EXPECT_EQ(RunService(tmp.path(), {QStringLiteral("--testar-configuracao")}).code, 0);
  // A folder that is not there is named, not made.
  kptest::WriteBytes(tmp.filePath(QStringLiteral("Config.ini")),
                     "[Banco]\nDriverID=SQLITE\nDatabase=" + tmp.filePath("nao/existe.db").toUtf8() + "\n");
  const TRun missing = RunService(tmp.path(), {QStringLiteral("--criar-tabela")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.contains(QStringLiteral("Não foi possível criar o arquivo do banco SQLite")))
      << missing.err.toStdString();
}

// Lines that Qt and its drivers print themselves carry the time and a mark of where they
// come from, as the service's own lines do.
TEST(QtMessages, ReachStandardErrorMarked) {
  QTemporaryDir tmp;
  kptest::WriteBytes(tmp.filePath(QStringLiteral("Config.ini")),
                     "[Banco]\nDriverID=SQLITE\nDatabase=" + tmp.filePath("novo.db").toUtf8() + "\n");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Qt's plugin loader reports each SQL driver it looks at.
  env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.core.plugin.factoryloader=true"));
  const TRun r = RunService(tmp.path(), {QStringLiteral("--criar-tabela")}, env);
  EXPECT_EQ(r.code, 0);
  const QStringList lines = r.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  const QRegularExpression marked(QStringLiteral(
      R"(^\[\d\d:\d\d:\d\d\] \[(INFO|AVISO)\] Mensagem do Qt \(qt\.core\.plugin\.factoryloader\): \S)"));
  for (const QString& line : lines) EXPECT_TRUE(marked.match(line).hasMatch()) << line.toStdString();
}

// Started by systemd, the advice to create the table is read in the journal by an
// administrator: it names runuser and the folder's owner, or the command would make a key
// and files of root's; started by hand, the one who reads it already is that user.
TEST(MissingTableAdvice, NamesRunuserWhenSystemdStartedTheService) {
  for (const bool bySystemd : {true, false}) {
    SCOPED_TRACE(bySystemd ? "by systemd" : "by hand");
    QTemporaryDir tmp;
    const QString folder = tmp.path() + QLatin1Char('/');
    const QString db = tmp.filePath(QStringLiteral("vazio.db"));
    kptest::WriteBytes(db, QByteArray());
    kptest::TConfigIni::Service()
        .Set(QStringLiteral("Banco"), QStringLiteral("DriverID"), "SQLITE")
        .Set(QStringLiteral("Banco"), QStringLiteral("Database"), db)
        .Set(QStringLiteral("Servico"), QStringLiteral("HttpPorta"), 0)
        .WriteIn(folder);
    kptest::TServiceRun run(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("INVOCATION_ID"));
    if (bySystemd) env.insert(QStringLiteral("INVOCATION_ID"), QStringLiteral("0123456789abcdef"));
    run.Proc.setProcessEnvironment(env);
    run.Start();
    ASSERT_TRUE(run.AwaitOutput(QStringLiteral("--criar-tabela"), 60)) << run.Out.toStdString();
    const QString owner = QFileInfo(tmp.path()).owner();
    const QString hand = QStringLiteral("crie-a com kroparvolta-service --dir ") + tmp.path() +
                         QStringLiteral(" --criar-tabela");
    const QString unit = QStringLiteral("crie-a com sudo runuser -u %1 -- kroparvolta-service --dir %2 --criar-tabela")
                             .arg(owner, tmp.path());
    EXPECT_TRUE(run.Out.contains(bySystemd ? unit : hand)) << run.Out.toStdString();
    EXPECT_EQ(run.Terminate(), 0);
  }
}

}  // namespace
