// Entry point of the window program.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "AppInfo.h"
#include "MessageBoxes.h"
#include "Resources.h"
#include "WindowProgram.h"
#include "app/AppFolder.h"
#include "app/Variaveis.h"
#include "platform/Platform.Process.h"

namespace {
const char kHelp[] =
    "uso: kroparvolta [--help] [--version] [--screenshot PASTA]\n"
    "\n"
    "A janela do KroParvolta: envia pelo WhatsApp as mensagens que o sistema da empresa\n"
    "deixa na tabela INTEGRACAO ou numa pasta de arquivos .ini.\n"
    "A pasta da aplicação (Config.ini, sessão do WhatsApp) é a do executável ou, quando o\n"
    "programa está instalado no sistema, $XDG_DATA_HOME/kroparvolta\n"
    "(~/.local/share/kroparvolta).\n"
    "\n"
    "  --help              mostra esta ajuda e termina\n"
    "  --version           mostra a versão e termina\n"
    "  --screenshot PASTA  para a documentação: grava janela.png e configuracao.png em\n"
    "                      PASTA assim que o WhatsApp conecta, e termina\n"
    "\n"
    "Para um servidor sem tela: kroparvolta-service (man kroparvolta-service).\n";
}  // namespace

int main(int argc, char* argv[]) {
  // Before the application object: these need no display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("kroparvolta %s\n", qUtf8Printable(KP_APP_VERSION));
      return 0;
    }
  }
  platform::TuneAllocator();
  QApplication app(argc, argv);
  // Whatever the current directory at launch: the folder of the executable itself, unless
  // the program is installed in the system's folders.
  ApplicationFolder = DefaultApplicationFolder(QCoreApplication::applicationFilePath());

  InstallQtPortuguese(app);
  KpArt::ApplyOnyxBlueStyle(app);
  QApplication::setApplicationName(QStringLiteral("KroParvolta"));
  QApplication::setApplicationDisplayName(KP_APP_TITLE);
  QApplication::setApplicationVersion(KP_APP_VERSION);
  QApplication::setOrganizationName(QStringLiteral("Kroventaria"));
  QApplication::setWindowIcon(KpArt::ProductIcon());
  QApplication::setFont(KpArt::UiFont(12));
  // Hidden in the notification area the window is not "visible"; closing a message box
  // then must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);

  return RunWindowProgram(DefaultMessageBoxes(), QCoreApplication::arguments());
}
