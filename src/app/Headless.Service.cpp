#include "Headless.Service.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSaveFile>
#include <QTime>

#include "app/Controller.Main.h"
#include "whatsapp/engine/InjectFactory.h"
#include "whatsapp/engine/QrPng.h"

namespace {
constexpr int kDispatchIntervalMs = 10000;
constexpr int kRetryIntervalMs = 30000;
constexpr int kLoginDelayMs = 3000;
}  // namespace

THeadlessService::THeadlessService(const QString& AppFolder, FILE* Out)
    : FAppFolder(AppFolder.endsWith(QLatin1Char('/')) ? AppFolder : AppFolder + QLatin1Char('/')),
      FOut(Out) {
  FDispatchTimer.setInterval(kDispatchIntervalMs);
  connect(&FDispatchTimer, &QTimer::timeout, this, [this] {
    if (FController) FController->ProcessMessageQueue();
  });
  FRetryTimer.setSingleShot(true);
  FRetryTimer.setInterval(kRetryIntervalMs);
  connect(&FRetryTimer, &QTimer::timeout, this, [this] { TestarConexaoInicial(); });
  FLoginTimer.setSingleShot(true);
  FLoginTimer.setInterval(kLoginDelayMs);
  connect(&FLoginTimer, &QTimer::timeout, this, [this] { SolicitarLogin(); });
}

THeadlessService::~THeadlessService() {
  FShuttingDown = true;
  FController.reset();
  FInject.reset();
}

void THeadlessService::LogConsole(const QString& Msg, bool IsError) {
  const QByteArray line = (QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
                           (IsError ? QStringLiteral("] [ERRO] ") : QStringLiteral("] [INFO] ")) +
                           Msg + QLatin1Char('\n'))
                              .toUtf8();
  std::lock_guard<std::mutex> guard(FOutLock);
  std::fwrite(line.constData(), 1, size_t(line.size()), FOut);
  std::fflush(FOut);
}

template <class F>
void THeadlessService::Post(F&& Fn) {
  // A guarded pointer: events still queued when the service is gone find nothing to do.
  QPointer<THeadlessService> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, fn = std::forward<F>(Fn)]() mutable {
        if (self && !self->FShuttingDown && self->FController) fn();
      },
      Qt::QueuedConnection);
}

bool THeadlessService::Start() {
  QString error;
  FInject = CreateInject(FAppFolder, error);
  if (!FInject) {
    LogConsole(error, true);
    return false;
  }
  if (!FInject->StartMainProcess(error)) {
    LogConsole(error, true);
    return false;
  }

  FController = std::make_unique<TMainController>(FInject.get(), FAppFolder);
  FController->OnLog = [this](const QString& Msg, bool IsError) { LogConsole(Msg, IsError); };
  FController->OnStatusChanged = [this](TWhatsAppStatus, const QString& Descricao) {
    Post([this, Descricao] { OnStatus(Descricao); });
  };
  FController->OnConnected = [this](void*) {
    Post([this] {
      LogConsole(QStringLiteral("WHATSAPP CONECTADO!"), false);
      FDispatchTimer.start();
    });
  };
  // Nobody is there to press the button again: a lost session asks for a new login.
  FController->OnDisconnected = [this](void*) {
    Post([this] {
      FDispatchTimer.stop();
      FLoginTimer.start();
    });
  };
  // The picture goes to qrcode.png from the controller; the terminal drawing needs the
  // code text, which only the component's event carries (SubscribeComponent).
  SubscribeComponent();

  LogConsole(QStringLiteral("Sistema iniciado."), false);
  if (FInject->EngineName() == QLatin1String("SANDBOX"))
    LogConsole(QStringLiteral("MODO SANDBOX: conta simulada, nenhuma mensagem vai para o WhatsApp "
                              "de verdade. Envios registrados em sandbox/enviadas.jsonl."),
               false);
  LogConsole(QStringLiteral("Carregando configurações..."), false);
  TestarConexaoInicial();
  return true;
}

void THeadlessService::SubscribeComponent() {
  TInject* inject = FInject.get();
  inject->OnConnected = [this](TInject* s) {
    Post([this, s] { FController->HandleInjectConnected(s); });
  };
  inject->OnDisconnected = [this](TInject* s) {
    Post([this, s] { FController->HandleInjectDisconnected(s); });
  };
  inject->OnDisconnectedBrute = [this](TInject* s) {
    Post([this, s] { FController->HandleInjectDisconnectedBrute(s); });
  };
  inject->OnGetStatus = [this](TInject* s) {
    Post([this, s] { FController->HandleInjectGetStatus(s); });
  };
  inject->OnGetMyNumber = [this](TInject* s) {
    Post([this, s] { FController->HandleInjectGetMyNumber(s); });
  };
  inject->OnWarning = [this](const QString& Msg) { LogConsole(Msg, true); };
  inject->OnGetQrCode = [this](TInject* s, const TResultQRCodeClass& QrCode) {
    Post([this, s, QrCode] {
      if (QrCode.AQrCode.isEmpty() || QrCode.AQrCodeImageStream.isEmpty()) return;
      OnQrCode(QrCode.AQrCode, QrCode.AQrCodeImageStream);
      FController->HandleInjectGetQrCode(s, QrCode);
    });
  };
  FController->OnQrCode = [this](const QByteArray& Png) {
    QSaveFile f(FAppFolder + QStringLiteral("qrcode.png"));
    if (!f.open(QIODevice::WriteOnly) || f.write(Png) != Png.size() || !f.commit())
      LogConsole(QStringLiteral("Não foi possível gravar qrcode.png: ") + f.errorString(), true);
  };
}

void THeadlessService::TestarConexaoInicial() {
  if (FShuttingDown || !FController) return;
  LogConsole(QStringLiteral("Testando conexão com a fonte de dados..."), false);
  QString error;
  if (FController->TryConnectDB(error)) {
    LogConsole(QStringLiteral("Conexão OK! Sistema operacional."), false);
    FLoginTimer.start();
    return;
  }
  LogConsole(QStringLiteral("Falha na conexão: ") + error, true);
  LogConsole(QStringLiteral("Nova tentativa em 30 segundos."), false);
  FRetryTimer.start();
}

void THeadlessService::SolicitarLogin() {
  if (FShuttingDown || !FController || FController->IsWhatsAppAuthenticated()) return;
  LogConsole(QStringLiteral("Solicitando QR Code..."), false);
  FController->RequestWhatsAppAuth();
}

void THeadlessService::OnQrCode(const QString& Code, const QByteArray&) {
  LogConsole(QStringLiteral("Escaneie o QR Code abaixo com o WhatsApp do celular (também em %1).")
                 .arg(FAppFolder + QStringLiteral("qrcode.png")),
             false);
  QByteArray art;
  try {
    art = QrCodeTerminal(Code).toUtf8();
  } catch (const std::exception& e) {
    LogConsole(QStringLiteral("QR Code não pôde ser desenhado no terminal: ") +
                   QString::fromUtf8(e.what()),
               true);
    return;
  }
  std::lock_guard<std::mutex> guard(FOutLock);
  std::fwrite(art.constData(), 1, size_t(art.size()), FOut);
  std::fflush(FOut);
}

void THeadlessService::OnStatus(const QString& Descricao) {
  if (Descricao == FLastStatus) return;
  FLastStatus = Descricao;
  LogConsole(QStringLiteral("Status do WhatsApp: ") + Descricao, false);
}

void THeadlessService::Shutdown() {
  if (FShuttingDown) return;
  LogConsole(QStringLiteral("Encerrando aplicação..."), false);
  FShuttingDown = true;
  FDispatchTimer.stop();
  FRetryTimer.stop();
  FLoginTimer.stop();
  // Waits for a running cycle: its pause is cut short, a message already handed over is
  // still recorded.
  FController.reset();
  FInject.reset();
}
