// kroparvolta-service [--dir DIR] [--criar-tabela | --testar-configuracao]: the dispatcher
// without a window. On Windows also [--instalar-servico | --remover-servico], and --servico
// when the service control manager starts it.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <cstdio>
#include <cstdlib>

#include "app/AppFolder.h"
#include "app/FolderLock.h"
#include "app/Headless.Service.h"
#include "app/Service.Windows.h"
#include "app/Variaveis.h"
#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/IniFile.h"
#include "data/Model.Settings.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Migration.h"
#include "data/SecretBox.h"
#include "ops/Ops.Settings.h"
#include "platform/Platform.Console.h"
#include "platform/Platform.Process.h"
#include "platform/Platform.Signals.h"
#include "platform/Platform.SystemService.h"

namespace {

// The help text, with the Windows or the Linux lines chosen when compiling. The exit codes it
// lists are the ones main and Run return: 0 and 1 from each mode, 2 from Usage and the folder
// checks, 3 when the folder lock is refused.
const char kHelp[] =
    "uso: kroparvolta-service [--dir PASTA] [--criar-tabela | --testar-configuracao]\n"
    "\n"
    "Envia pelo WhatsApp as mensagens que o sistema da empresa deixa na tabela INTEGRACAO\n"
    "ou numa pasta de arquivos .ini, conforme Config.ini na pasta da aplicação.\n"
    "\n"
    "  --dir PASTA      pasta da aplicação (Config.ini, sessão do WhatsApp, Anexos). Sem ela:\n"
#ifdef Q_OS_WIN
    "                   a pasta do executável, ou %LOCALAPPDATA%\\KroParvolta quando o\n"
    "                   programa está instalado (em Arquivos de Programas)\n"
#else
    "                   a pasta do executável, ou $XDG_DATA_HOME/kroparvolta quando o\n"
    "                   programa está instalado no sistema (o serviço instalado usa\n"
    "                   /var/lib/kroparvolta)\n"
#endif
    "  --criar-tabela   cria a tabela INTEGRACAO na fonte de dados de [Banco], nos tipos\n"
    "                   do seu banco (e o arquivo, no SQLite), e termina\n"
    "  --testar-configuracao  confere Config.ini (senhas protegidas, fonte de dados e\n"
    "                   tabela) sem iniciar nem alterar nada, e termina: 0 se está certo\n"
#ifdef Q_OS_WIN
    "  --instalar-servico  instala e inicia o serviço do Windows desta pasta da aplicação\n"
    "                   (início automático, reiniciado após uma falha; como administrador)\n"
    "  --remover-servico   para e remove o serviço do Windows desta pasta da aplicação\n"
#endif
    "  --help           mostra esta ajuda e termina\n"
    "  --version        mostra a versão e termina\n"
    "\n"
    "Códigos de saída: 0 encerrado normalmente; 1 falha; 2 uso ou pasta inválidos;\n"
    "3 a pasta já está em uso por outro KroParvolta.\n"
    "Mais em: man kroparvolta-service\n";

// As a Windows service there is no console: what the program tells goes to the day's log
// file, and its errors to the system's event log too.
TDailyLog* gServiceLog = nullptr;
// Set together with gServiceLog only in --servico mode. It names the source of the error events,
// so Tell and the line sink use it only while gServiceLog is set.
QString gServiceName;

// Reports a problem that comes before, or outside, THeadlessService's own console. In a console it
// is a bare line on stderr. As a service it is a timestamped [ERRO] line in the day's log file and
// also an error event, because there is no console then.
void Tell(const QString& Text) {
  if (!gServiceLog) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(Text));
    return;
  }
  // The same "[hh:mm:ss] [ERRO] text" form as the service's console lines, so the log file reads
  // alike throughout; the event gets the bare text because the event log stamps the time itself.
  gServiceLog->Write((QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                      QStringLiteral("] [ERRO] ") + Text + QLatin1Char('\n'))
                         .toUtf8());
  platform::ReportErrorEvent(gServiceName, Text);
}

// --instalar-servico, --remover-servico.
int ManageService(const QString& Folder, bool Install) {
  // The name comes from the folder, so --remover-servico with the same --dir finds the service
  // that --instalar-servico made.
  const QString name = ServiceNameForFolder(Folder);
  const QString where = QDir::toNativeSeparators(QDir::cleanPath(Folder));
  QString error;
  platform::TServiceResult r;
  if (Install) {
    platform::TServiceDefinition definition;
    definition.Name = name;
    definition.DisplayName = ServiceDisplayName(Folder);
    definition.Description =
        QStringLiteral("Envia pelo WhatsApp as mensagens do sistema da empresa (pasta %1).").arg(where);
    // The service runs this same executable; the arguments below make it start with --servico on
    // this folder.
    definition.Executable = QCoreApplication::applicationFilePath();
    // A trailing backslash would escape the closing quote of the argument.
    definition.Arguments = {QStringLiteral("--servico"), QStringLiteral("--dir"),
                            where.endsWith(QLatin1Char('\\')) ? where + QLatin1Char('.') : where};
    // On TServiceResult::Failed, error holds the system's reason, which the Failed case prints.
    r = platform::InstallService(definition, error);
  } else {
    r = platform::RemoveService(name, error);
  }
  // Each result other than Ok prints its reason and ends here. Unsupported returns 2, like a usage
  // error, because the option cannot work on this system; the others return 1. Ok goes on to the
  // success messages.
  switch (r) {
    case platform::TServiceResult::Ok:
      break;
    case platform::TServiceResult::NotAdmin:
      std::fprintf(stderr, "%s\n",
                   qUtf8Printable(QStringLiteral(
                       "É preciso ser administrador para %1 o serviço: abra o Prompt de Comando "
                       "com \"Executar como administrador\" e repita o comando.")
                                      .arg(Install ? QStringLiteral("instalar")
                                                   : QStringLiteral("remover"))));
      return 1;
    case platform::TServiceResult::AlreadyInstalled:
      std::fprintf(stderr, "%s\n",
                   qUtf8Printable(QStringLiteral("O serviço %1 já está instalado para a pasta %2. "
                                                 "Para instalá-lo de novo, remova-o antes com "
                                                 "--remover-servico.")
                                      .arg(name, where)));
      return 1;
    case platform::TServiceResult::NotInstalled:
      std::fprintf(stderr, "%s\n",
                   qUtf8Printable(QStringLiteral("Não há serviço instalado para a pasta %1 (%2).")
                                      .arg(where, name)));
      return 1;
    case platform::TServiceResult::Unsupported:
      std::fprintf(stderr, "%s\n",
                   qUtf8Printable(QStringLiteral(
                       "Serviço do Windows só existe no Windows; no Linux o serviço é o do "
                       "systemd (kroparvolta.service).")));
      return 2;
    case platform::TServiceResult::Failed:
      std::fprintf(stderr, "%s\n",
                   qUtf8Printable(QStringLiteral("Não foi possível %1 o serviço %2: %3")
                                      .arg(Install ? QStringLiteral("instalar")
                                                   : QStringLiteral("remover"),
                                           name, error)));
      return 1;
  }
  // Removal is finished here; only an installation goes on to start the service.
  if (!Install) {
    std::printf("%s\n", qUtf8Printable(QStringLiteral("Serviço %1 parado e removido (pasta %2).")
                                           .arg(name, where)));
    return 0;
  }
  // The operator's instructions (log file, QR code, stop and remove) are printed before the start
  // is tried, so they are shown even when the start fails.
  std::printf("%s\n",
              qUtf8Printable(QStringLiteral(
                  "Serviço %1 instalado para a pasta %2: inicia com o Windows, como LocalSystem, "
                  "e é reiniciado após uma falha.\nO registro fica em %2\\logs\\kroparvolta-"
                  "AAAA-MM-DD.log; os erros também no Visualizador de Eventos (Aplicativo).\n"
                  "Para entrar na conta do WhatsApp: qrcode.png na pasta, ou a página /qr do "
                  "endpoint ([Servico] HttpPorta em Config.ini; o endereço com o token está no "
                  "registro).\nPara parar: sc stop %1   Para remover: kroparvolta-service "
                  "--remover-servico --dir \"%2\"")
                                 .arg(name, where)));
  // A failed start returns 1, but the text printed tells the operator the service was installed
  // anyway.
  if (platform::StartInstalledService(name, error) != platform::TServiceResult::Ok) {
    std::fprintf(stderr, "%s\n",
                 qUtf8Printable(QStringLiteral("O serviço foi instalado, mas não iniciou: %1. Veja "
                                               "o registro em %2\\logs.")
                                    .arg(error, where)));
    return 1;
  }
  std::printf("%s\n", qUtf8Printable(QStringLiteral("Serviço %1 iniciado.").arg(name)));
  return 0;
}

// Prints the reason and the short syntax on stderr; 2 is the usage exit code listed in kHelp.
int Usage(const QString& Why) {
  std::fprintf(stderr, "%s\nuso: kroparvolta-service [--dir PASTA] [--criar-tabela | --testar-configuracao] "
                       "[--help] [--version]\n",
               qUtf8Printable(Why));
  return 2;
}

// --criar-tabela: INTEGRACAO on the configured source, in that driver's types. A SQLite file
// that is not there yet is created first (the packaged Config.ini names one nobody made).
int CreateTable(const QString& Folder) {
  // Folder always ends in '/' here (ApplicationFolder), so plain concatenation gives the file's
  // path.
  TConfigRepository config(Folder + QStringLiteral("Config.ini"));
  const TBankConfig bank = config.LoadBankConfig();
  // Only a file-based source with a non-empty name that does not exist yet. NewOnly refuses to
  // open a file that appeared meanwhile, so an existing database is never truncated.
  if (SourceKindOf(bank.DriverID) == TSourceKind::SqlFile && !bank.Database.trimmed().isEmpty() &&
      !QFileInfo::exists(bank.Database)) {
    QFile file(bank.Database);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
      std::fprintf(stderr, "Não foi possível criar o arquivo do banco SQLite %s: %s\n",
                   qUtf8Printable(QDir::toNativeSeparators(bank.Database)),
                   qUtf8Printable(file.errorString()));
      return 1;
    }
    file.close();
    std::printf("Arquivo do banco SQLite criado: %s\n",
                qUtf8Printable(QDir::toNativeSeparators(bank.Database)));
  }
  try {
    TDatabaseConnection db;
    // The limit is read from Config.ini through config each time it is asked for, not copied here.
    db.SetTimeLimitSource([&config] { return config.LoadTimeoutSec(); });
    // Connect and CreateIntegracao report failure by throwing; the catch below turns this into
    // exit 1 with the source named.
    db.Connect(bank);
    CreateIntegracao(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Não foi possível criar a tabela INTEGRACAO em %s: %s\n",
                 qUtf8Printable(SourceName(bank)), qUtf8Printable(ExceptionMessage(e)));
    return 1;
  }
  std::printf("Tabela INTEGRACAO criada em %s.\n", qUtf8Printable(SourceName(bank)));
  return 0;
}

// What Qt and the database drivers print themselves (libpq's notices, ODBC's complaints)
// goes to standard error in the console's own form, marked as the driver's, so that no raw
// English line stands there without a time or a source.
void DriverMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Msg) {
  // A null category counts as "default", which the line leaves out: "qt.sql" gives "Mensagem do Qt
  // (qt.sql): ...", the default category just "Mensagem do Qt: ...".
  const QString category = QString::fromLatin1(Context.category ? Context.category : "default");
  QString text = Msg.trimmed();
  // A multi-line message becomes one console line, so the time and source prefix covers all of it.
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // Debug and info messages are [INFO]; warnings, critical and fatal ones are all [AVISO].
  const QString line = QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                       (Type == QtDebugMsg || Type == QtInfoMsg ? QStringLiteral("] [INFO] ")
                                                                : QStringLiteral("] [AVISO] ")) +
                       QStringLiteral("Mensagem do Qt") +
                       (category == QLatin1String("default") ? QString() : QStringLiteral(" (") + category + QLatin1Char(')')) +
                       QStringLiteral(": ") + text + QLatin1Char('\n');
  // This handler is installed before gServiceLog can be set, so messages from before service mode,
  // or from outside it, go to stderr.
  if (gServiceLog)
    gServiceLog->Write(line.toUtf8());
  else
    std::fputs(qUtf8Printable(line), stderr);
  // A fatal message must not return to Qt, so the process is aborted only after its line is
  // written.
  if (Type == QtFatalMsg) std::abort();
}

// --testar-configuracao: what a start would meet, told without starting and without changing
// anything (the token or password written in clear stay so): Config.ini readable, its
// protected values open with the folder's key, the data source answers and has its table.
int CheckConfiguration(const QString& Folder) {
  const QString path = Folder + QStringLiteral("Config.ini");
  QStringList problems;
  if (!QFileInfo::exists(path)) {
    std::fprintf(stderr, "Config.ini não encontrado em %s.\n",
                 qUtf8Printable(QDir::toNativeSeparators(QDir::cleanPath(Folder))));
    return 1;
  }
  TConfigRepository config(path);
  // Everything reading Config.ini logs, warnings included, is counted as a problem; the flag that
  // marks errors is ignored.
  config.OnLog = [&problems](const QString& Msg, bool) { problems << Msg; };
  const TBankConfig bank = config.LoadBankConfig();
  const TSecretBox box = TSecretBox::ForFolder(Folder);
  try {
    // TIniFile::Load or ReadSetting may throw; its message becomes one problem instead of ending
    // the check.
    const QString token = ReadSetting(TIniFile::Load(path), sServicoHttpToken);
    // Only a protected token is opened to test it; a token written in clear text passes and is not
    // rewritten.
    if (TSecretBox::IsProtected(token) && !box.Unprotect(token))
      problems << QStringLiteral("HttpToken de [Servico] em Config.ini não pôde ser aberto (%1).")
                      .arg(box.NotOpened(token));
  } catch (const std::exception& e) {
    problems << ExceptionMessage(e);
  }
  // With a local source kind, the line equal to bank.SenhaIlegivel that OnLog added is taken out,
  // so it no longer counts toward the exit code.
  if (!bank.SenhaIlegivel.isEmpty() && IsLocalSourceKind(UpperAscii(bank.DriverID))) {
    // No server uses the password: the line is only a warning then.
    problems.removeAll(bank.SenhaIlegivel);
  }
  // With a server source and a non-empty SenhaIlegivel, the source is not tested at all; what
  // OnLog gave is then the only report about it.
  if (bank.SenhaIlegivel.isEmpty() || IsLocalSourceKind(UpperAscii(bank.DriverID))) {
    // For a folder of .ini files, bank.Database is the folder's path, and it only has to exist as
    // a directory.
    if (IsMessageFolderKind(bank.DriverID)) {
      if (!QFileInfo(bank.Database).isDir())
        problems << QStringLiteral("A pasta dos arquivos .ini não existe: %1")
                        .arg(QDir::toNativeSeparators(bank.Database));
    } else {
      TDatabaseConnection db;
      db.SetTimeLimitSource([&config] { return config.LoadTimeoutSec(); });
      // TestConnection reports through its return value and error, not by throwing, unlike Connect
      // in CreateTable.
      if (QString error; !db.TestConnection(bank, error))
        problems << QStringLiteral("Fonte de dados %1: %2").arg(SourceName(bank), error);
    }
  }
  // All problems are printed first, and then the count: two problems end with "com 2 problema(s)"
  // and exit 1.
  for (const QString& p : problems) std::fprintf(stderr, "%s\n", qUtf8Printable(p));
  if (!problems.isEmpty()) {
    // problems.size() is a qsizetype, cast so that it matches %lld on every platform.
    std::fprintf(stderr, "Configuração de %s com %lld problema(s).\n", qUtf8Printable(path),
                 static_cast<long long>(problems.size()));
    return 1;
  }
  std::printf("Configuração de %s OK: %s responde e tem a tabela INTEGRACAO.\n",
              qUtf8Printable(path), qUtf8Printable(SourceName(bank)));
  return 0;
}

// Declared here because main calls it and it is defined after main, in the second anonymous
// namespace block.
int Run();

}  // namespace

int main(int argc, char* argv[]) {
  platform::TuneAllocator();
  // Accents right in cmd.exe: every line we print is UTF-8.
  platform::UseUtf8Console();
  // Installed before QCoreApplication is built, so messages Qt prints while it starts already pass
  // through DriverMessage.
  qInstallMessageHandler(DriverMessage);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("KroParvolta"));

  QString dir;
  bool createTable = false;
  bool checkConfig = false;
  bool install = false, remove = false, asService = false;
  const QStringList args = QCoreApplication::arguments();
  // Options are read in order. --help or --version ends at once, even after other options. Any
  // unknown option ends with exit 2. A trailing "--dir" with no value fails the first test, then
  // matches nothing, and is reported as an unknown option.
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (args[i] == QLatin1String("--version")) {
      std::printf("kroparvolta-service %s\n", KP_VERSION);
      return 0;
    }
    // Both "--dir PASTA" and "--dir=PASTA" are accepted; "C:\Dados" becomes "C:/Dados", and the
    // last --dir given wins.
    if (args[i] == QLatin1String("--dir") && i + 1 < args.size())
      dir = QDir::fromNativeSeparators(args[++i]);
    else if (args[i].startsWith(QLatin1String("--dir=")))
      dir = QDir::fromNativeSeparators(args[i].mid(6));
    else if (args[i] == QLatin1String("--criar-tabela"))
      createTable = true;
    else if (args[i] == QLatin1String("--testar-configuracao"))
      checkConfig = true;
    else if (args[i] == QLatin1String("--instalar-servico"))
      install = true;
    else if (args[i] == QLatin1String("--remover-servico"))
      remove = true;
    else if (args[i] == QLatin1String("--servico"))
      asService = true;
    else
      return Usage(QStringLiteral("Opção desconhecida: ") + args[i]);
  }
  // Without --dir the folder comes from where the executable lies, and it is created if it is
  // missing; a failure to create it exits with 2.
  if (dir.isEmpty()) {
    const QString exe = QCoreApplication::applicationFilePath();
    ApplicationFolder = DefaultApplicationFolder(exe);
    // Root's own folder would be a second, empty setup beside the installed service's.
    if (platform::IsSuperUser() && ApplicationFolder != FolderOfExecutable(exe))
      return Usage(QStringLiteral(
          "Informe a pasta com --dir. A do serviço instalado é /var/lib/kroparvolta, do "
          "usuário kroparvolta:\n  runuser -u kroparvolta -- kroparvolta-service --dir "
          "/var/lib/kroparvolta"));
    if (QString why; !MakeApplicationFolder(ApplicationFolder, why)) {
      std::fprintf(stderr, "%s\n", qUtf8Printable(why));
      return 2;
    }
  } else {
    // A folder given with --dir must already exist and is never created. It is stored absolute,
    // cleaned and with a trailing '/': "dados" run from /home/x becomes "/home/x/dados/".
    const QFileInfo info(dir);
    if (!info.isDir()) {
      std::fprintf(stderr, "Pasta não encontrada: %s\n",
                   qUtf8Printable(QDir::toNativeSeparators(dir)));
      return 2;
    }
    ApplicationFolder = QDir::cleanPath(info.absoluteFilePath()) + QLatin1Char('/');
  }
  // RootOnAnotherUsersFolder gets the command line for this folder and mode; a non-empty text it
  // returns is a refusal, printed before exiting with 2.
  if (const QString refusal = RootOnAnotherUsersFolder(
          ApplicationFolder, QStringLiteral("kroparvolta-service --dir ") +
                                 QDir::cleanPath(ApplicationFolder) +
                                 (createTable ? QStringLiteral(" --criar-tabela") : QString()) +
                                 (checkConfig ? QStringLiteral(" --testar-configuracao") : QString()));
      !refusal.isEmpty()) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(refusal));
    return 2;
  }
  // The mode options are counted only after the folder checks, so an invalid folder is reported
  // before a conflict between modes.
  if (int(install) + int(remove) + int(asService) + int(createTable) + int(checkConfig) > 1)
    return Usage(QStringLiteral("Use só uma de --instalar-servico, --remover-servico, --servico, "
                                "--criar-tabela e --testar-configuracao."));
  // Installing and removing return before the current directory changes and before the folder lock
  // is taken.
  if (install || remove) return ManageService(ApplicationFolder, install);
  // Relative paths in Config.ini are taken from the application folder, as in the window.
  QDir::setCurrent(ApplicationFolder);
  // Only reads the folder: it may run beside the service that waits for the table.
  if (createTable) return CreateTable(ApplicationFolder);
  // Like --criar-tabela, the check takes no folder lock and ends here.
  if (checkConfig) return CheckConfiguration(ApplicationFolder);
  // In service mode the day's log lives on this stack frame for as long as the service manager
  // runs Run, and gServiceLog points at it until then.
  if (asService) {
    TDailyLog log(ApplicationFolder);
    gServiceLog = &log;
    gServiceName = ServiceNameForFolder(ApplicationFolder);
    QString error;
    const int rc = platform::RunUnderServiceManager(
        gServiceName, [] { return Run(); }, [] { platform::RequestStop(); }, error);
    // A result of 0 or more is what Run returned; a negative one means the program could not run
    // under the service manager, with the reason in error.
    if (rc >= 0) return rc;
    // Cleared before anything else is printed, so that later messages go to stderr and not to a
    // log that is about to go out of scope.
    gServiceLog = nullptr;
    std::fprintf(stderr, "Não foi possível executar como serviço do Windows: %s\n",
                 qUtf8Printable(error));
    return 1;
  }
  // Console mode: the same Run, with output on stdout and stderr.
  return Run();
}

namespace {

// The dispatcher itself, in a console or as a service.
int Run() {
  // Before anything reads or writes the folder: a second dispatcher there would send every
  // message twice.
  TFolderLock folderLock;
  // A folder already locked by another dispatcher ends with exit code 3, the one kHelp lists for
  // it.
  if (QString why;
      !folderLock.Acquire(ApplicationFolder, QStringLiteral("kroparvolta-service"), why)) {
    Tell(why);
    return 3;
  }
  // A password written by hand in [Banco] stays on disk only in its protected form.
  if (const QString problem =
          ProtectBankPassword(ApplicationFolder + QStringLiteral("Config.ini"),
                              TSecretBox::ForFolder(ApplicationFolder));
      !problem.isEmpty())
    Tell(problem);

  // Console lines go to stdout unless a line sink replaces it below.
  THeadlessService service(ApplicationFolder, stdout);
  if (gServiceLog)
    service.SetLineSink([](const QByteArray& Text, bool IsError) {
      gServiceLog->Write(Text);
      if (IsError) {
        // The event log stamps the time itself: the text after "[hh:mm:ss] [ERRO] ".
        const qsizetype at = Text.indexOf("[ERRO] ");
        platform::ReportErrorEvent(
            gServiceName, QString::fromUtf8(at < 0 ? Text : Text.mid(at + 7)).trimmed());
      }
    });
  // The stop callback shuts the service down first, then tells the platform that the stop was
  // handled, and only then leaves the event loop with 0. A watch that cannot be installed ends
  // with 1.
  if (!platform::WatchStopRequests(&service, [&service] {
        service.Shutdown();
        platform::StopRequestHandled();
        QCoreApplication::exit(0);
      }))
    return 1;
  // Only now: the connections give the signals back to the handler just installed.
  TDatabaseConnection::ProgramEndsOnSignals();

  // Start has already logged its reason when it returns false.
  if (!service.Start()) return 1;
  // Returns 0 when the stop callback called QCoreApplication::exit(0).
  const int rc = QCoreApplication::exec();
  if (service.LeftTheDataSourceBehind()) {
    // A thread still inside the database client library: the ordinary end would wait for it
    // or pull the library from under it.
    std::fflush(nullptr);
    // _Exit runs no destructors and no exit handlers, which is why the streams are flushed just
    // before it.
    std::_Exit(rc);
  }
  // On the ordinary end, service is destroyed, and so stopped, before folderLock, which was
  // declared first; the folder stays locked until the service has stopped.
  return rc;
}

}  // namespace
