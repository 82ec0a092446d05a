// kroparvolta-service [--dir DIR] [--criar-tabela]: the dispatcher without a window.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

#include "app/AppFolder.h"
#include "app/FolderLock.h"
#include "app/Headless.Service.h"
#include "app/Variaveis.h"
#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Migration.h"
#include "data/SecretBox.h"
#include "ops/Ops.Settings.h"
#include "platform/Platform.Console.h"
#include "platform/Platform.Process.h"
#include "platform/Platform.Signals.h"

namespace {

const char kHelp[] =
    "uso: kroparvolta-service [--dir PASTA] [--criar-tabela]\n"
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
    "                   do seu banco, e termina\n"
    "  --help           mostra esta ajuda e termina\n"
    "  --version        mostra a versão e termina\n"
    "\n"
    "Códigos de saída: 0 encerrado normalmente; 1 falha; 2 uso ou pasta inválidos;\n"
    "3 a pasta já está em uso por outro KroParvolta.\n"
    "Mais em: man kroparvolta-service\n";

int Usage(const QString& Why) {
  std::fprintf(stderr, "%s\nuso: kroparvolta-service [--dir PASTA] [--criar-tabela] [--help] "
                       "[--version]\n",
               qUtf8Printable(Why));
  return 2;
}

// --criar-tabela: INTEGRACAO on the configured source, in that driver's types.
int CreateTable(const QString& Folder) {
  TConfigRepository config(Folder + QStringLiteral("Config.ini"));
  const TBankConfig bank = config.LoadBankConfig();
  try {
    TDatabaseConnection db;
    db.SetTimeLimitSource([&config] { return config.LoadTimeoutSec(); });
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

}  // namespace

int main(int argc, char* argv[]) {
  platform::TuneAllocator();
  // Accents right in cmd.exe: every line we print is UTF-8.
  platform::UseUtf8Console();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("KroParvolta"));

  QString dir;
  bool createTable = false;
  const QStringList args = QCoreApplication::arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--help") || args[i] == QLatin1String("-h")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (args[i] == QLatin1String("--version")) {
      std::printf("kroparvolta-service %s\n", KP_VERSION);
      return 0;
    }
    if (args[i] == QLatin1String("--dir") && i + 1 < args.size())
      dir = QDir::fromNativeSeparators(args[++i]);
    else if (args[i].startsWith(QLatin1String("--dir=")))
      dir = QDir::fromNativeSeparators(args[i].mid(6));
    else if (args[i] == QLatin1String("--criar-tabela"))
      createTable = true;
    else
      return Usage(QStringLiteral("Opção desconhecida: ") + args[i]);
  }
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
    const QFileInfo info(dir);
    if (!info.isDir()) {
      std::fprintf(stderr, "Pasta não encontrada: %s\n",
                   qUtf8Printable(QDir::toNativeSeparators(dir)));
      return 2;
    }
    ApplicationFolder = QDir::cleanPath(info.absoluteFilePath()) + QLatin1Char('/');
  }
  if (const QString refusal = RootOnAnotherUsersFolder(
          ApplicationFolder, QStringLiteral("kroparvolta-service --dir ") +
                                 QDir::cleanPath(ApplicationFolder) +
                                 (createTable ? QStringLiteral(" --criar-tabela") : QString()));
      !refusal.isEmpty()) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(refusal));
    return 2;
  }
  // Relative paths in Config.ini are taken from the application folder, as in the window.
  QDir::setCurrent(ApplicationFolder);
  // Only reads the folder: it may run beside the service that waits for the table.
  if (createTable) return CreateTable(ApplicationFolder);
  // Before anything reads or writes the folder: a second dispatcher there would send every
  // message twice.
  TFolderLock folderLock;
  if (QString why;
      !folderLock.Acquire(ApplicationFolder, QStringLiteral("kroparvolta-service"), why)) {
    std::fprintf(stderr, "%s\n", qUtf8Printable(why));
    return 3;
  }
  // A password written by hand in [Banco] stays on disk only in its protected form.
  if (const QString problem =
          ProtectBankPassword(ApplicationFolder + QStringLiteral("Config.ini"), TSecretBox());
      !problem.isEmpty())
    std::fprintf(stderr, "%s\n", qUtf8Printable(problem));

  THeadlessService service(ApplicationFolder, stdout);
  if (!platform::WatchStopRequests(&service, [&service] {
        service.Shutdown();
        platform::StopRequestHandled();
        QCoreApplication::exit(0);
      }))
    return 1;

  if (!service.Start()) return 1;
  return QCoreApplication::exec();
}
