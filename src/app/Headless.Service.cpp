#include "Headless.Service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QTime>
#include <chrono>

#include "app/Controller.Main.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Migration.h"
#include "data/SecretBox.h"
#include "dispatch/Service.Receipts.h"
#include "ops/Ops.HttpEndpoint.h"
#include "ops/Ops.Page.h"
#include "ops/Ops.Systemd.h"
#include "whatsapp/engine/InjectFactory.h"
#include "whatsapp/engine/QrPng.h"

namespace {
constexpr int kOpsTickMs = 1000;

// Started by systemd, the service's advice is read in the journal by an administrator, who
// must run the command as the service's user (the folder's owner) for it to find the key
// and leave files the service can read.
QString AsServiceUser(const QString& Folder) {
#ifdef Q_OS_WIN
  Q_UNUSED(Folder);
  return {};
#else
  const QString owner = QFileInfo(Folder).owner();
  if (owner.isEmpty() || !qEnvironmentVariableIsSet("INVOCATION_ID")) return {};
  return QStringLiteral("sudo runuser -u %1 -- ").arg(owner);
#endif
}
constexpr int64_t kUnroutedRepeatMs = 3600 * 1000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A source that answered without INTEGRACAO: a database server, or a SQLite file that is
// there. A missing file or folder is told as it is.
bool IsTableMissing(const TBankConfig& Bank) {
  const QString code = Bank.DriverID.toUpper();
  if (IntegracaoCreateStatement(code).isEmpty()) return false;
  return SourceKindOf(code) != TSourceKind::SqlFile || QFileInfo::exists(Bank.Database);
}
}  // namespace

QString SourceName(const TBankConfig& Bank) {
  QString where = Bank.Database;
  const QString code = Bank.DriverID.toUpper();
  const bool file = IsLocalSourceKind(code);
  if (!file && !Bank.Server.isEmpty())
    where += QStringLiteral(" em ") + Bank.Server +
             (Bank.Port > 0 ? QLatin1Char(':') + QString::number(Bank.Port) : QString());
  return Bank.DriverID + QLatin1Char(' ') + where;
}

THeadlessService::THeadlessService(const QString& AppFolder, FILE* Out,
                                   std::chrono::milliseconds RetryDelay)
    : FAppFolder(AppFolder.endsWith(QLatin1Char('/')) ? AppFolder : AppFolder + QLatin1Char('/')),
      FInstance(TInstanceConfig::Load(FAppFolder + QStringLiteral("Config.ini"))),
      FOut(Out),
      FJournald(TSystemdNotifier::IsJournalStream(Out)) {
  FProbePool.setMaxThreadCount(1);
  FOpsTimer.setInterval(kOpsTickMs);
  connect(&FOpsTimer, &QTimer::timeout, this, [this] { OpsTick(); });
  FRetryTimer.setSingleShot(true);
  FRetryTimer.setInterval(RetryDelay);
  connect(&FRetryTimer, &QTimer::timeout, this, [this] { TestarConexaoInicial(); });
}

THeadlessService::~THeadlessService() { Stop(); }

TInject* THeadlessService::Inject() const {
  return FController ? FController->Component() : nullptr;
}

void THeadlessService::LogConsole(const QString& Msg, bool IsError) {
  if (IsError) FLastErrorMs = QDateTime::currentMSecsSinceEpoch();
  const QString tag =
      (IsError ? QStringLiteral("[ERRO] ") : QStringLiteral("[INFO] ")) +
      (FInstance.Compartilhado() ? QLatin1Char('[') + FInstance.Nome + QStringLiteral("] ")
                                 : QString());
  QByteArray text;
  if (FJournald) {
    // journald stamps each line itself and reads "<3>" as error, "<6>" as info: every line
    // of a multi-line message carries the priority, or `journalctl -p err` loses it.
    const char* priority = IsError ? "<3>" : "<6>";
    const QStringList lines = Msg.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i)
      text += priority + (i == 0 ? tag + lines[i] : lines[i]).toUtf8() + '\n';
  } else {
    text = (QLatin1Char('[') + QTime::currentTime().toString(QStringLiteral("hh:mm:ss")) +
            QStringLiteral("] ") + tag + Msg + QLatin1Char('\n'))
               .toUtf8();
  }
  // The operator's page shows the console from the core's panel.
  if (TMainController* c = FController.get())
    c->Panel().AddLine(Msg, IsError, FInstance.Compartilhado() ? FInstance.Nome : QString());
  Write(text, IsError);
}

void THeadlessService::Write(const QByteArray& Text, bool IsError) {
  std::lock_guard<std::mutex> guard(FOutLock);
  if (FSink) return FSink(Text, IsError);
  std::fwrite(Text.constData(), 1, size_t(Text.size()), FOut);
  std::fflush(FOut);
}

template <class F>
void THeadlessService::Post(F&& Fn, bool WhileStopping) {
  // A guarded pointer: events still queued when the service is gone find nothing to do.
  QPointer<THeadlessService> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, WhileStopping, fn = std::forward<F>(Fn)]() mutable {
        if (self && (WhileStopping || !self->FShuttingDown) && self->FController) fn();
      },
      Qt::QueuedConnection);
}

bool THeadlessService::Start() {
  QString error;
  std::unique_ptr<TInject> inject = CreateInject(FAppFolder, error);
  if (!inject) {
    LogConsole(error, true);
    return false;
  }
  // What the window calls the start-up's own settings: the service reads them from [Servico].
  QString problem;
  FOps = LoadOpsSettings(FAppFolder + QStringLiteral("Config.ini"),
                         TSecretBox::ForFolder(FAppFolder), problem);
  TCoreTimers timers;
  timers.DispatchMs = FOps.IntervaloEnvioMs;
  timers.LoginDelayMs = FOps.AtrasoLoginMs;
  timers.LoginAfterLoss = true;
  // The core subscribes before the component starts: the browser engine raises events from
  // its own thread as soon as its page is up.
  FController = std::make_unique<TMainController>(std::move(inject), FAppFolder, timers);
  TInject* component = FController->Component();
  if (!component->StartMainProcess(error)) {
    LogConsole(error, true);
    return false;
  }

  FController->OnLog = [this](const QString& Msg, bool IsError) { LogConsole(Msg, IsError); };
  FController->OnStatusChanged = [this](TWhatsAppStatus, const QString& Descricao) {
    if (!FShuttingDown) OnStatus(Descricao);
  };
  FController->OnConnected = [this](void*) {
    // The code is spent: nobody may scan a copy of it later. The endpoint lets go of it
    // before the file goes, so that what it serves is always in the file too.
    FQrPng.clear();
    PublishOps(OpsState());
    QFile::remove(FAppFolder + QStringLiteral("qrcode.png"));
    LogConsole(QStringLiteral("WHATSAPP CONECTADO!"), false);
  };
  // The terminal drawing needs the code text; the picture goes to qrcode.png.
  FController->OnQrCodeText = [this](const QString& Code) { OnQrCode(Code); };
  FController->OnQrCode = [this](const QByteArray& Png) {
    // Whoever reads the code can link a phone to the account: the service's user only.
    QSaveFile f(FAppFolder + QStringLiteral("qrcode.png"));
    if (!f.open(QIODevice::WriteOnly) ||
        !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        f.write(Png) != Png.size() || !f.commit())
      LogConsole(QStringLiteral("Não foi possível gravar qrcode.png: ") + f.errorString(), true);
    // The endpoint serves the code once the file holds it too.
    FQrPng = Png;
    PublishOps(OpsState());
  };

  LogConsole(QStringLiteral("Sistema iniciado (KroParvolta %1).").arg(QStringLiteral(KP_VERSION)),
             false);
  if (component->EngineName() == QLatin1String("SANDBOX"))
    LogConsole(QStringLiteral("MODO SANDBOX: conta simulada, nenhuma mensagem vai para o WhatsApp "
                              "de verdade. Envios registrados em sandbox/enviadas.jsonl."),
               false);
  if (FInstance.Compartilhado())
    LogConsole(QStringLiteral("Instância \"%1\": a tabela INTEGRACAO é dividida com outras "
                              "instâncias (reserva de %2 s por mensagem%3).")
                   .arg(FInstance.Nome)
                   .arg(FInstance.ReservaSegundos)
                   .arg(FInstance.LimiteDiario > 0
                            ? QStringLiteral(", limite de %1 por dia").arg(FInstance.LimiteDiario)
                            : QString()),
               false);
  StartOps(problem);
  if (FOps.EnvioPausado)
    FController->SetDispatchPaused(
        true, QStringLiteral("mantido de antes do reinício: EnvioPausado=1 em [Servico]"));
  LogConsole(QStringLiteral("Carregando configurações..."), false);
  // Ready means running: the data source may be down for hours (maintenance), and its
  // state is told by the status line, /health and the console, never by a start that
  // does not end.
  if (FSystemd) FSystemd->Ready(StatusLine(OpsState()));
  // From the event loop: a data source that does not answer must not hold up the start.
  QTimer::singleShot(0, this, [this] { TestarConexaoInicial(); });
  return true;
}

void THeadlessService::TestarConexaoInicial() {
  if (FShuttingDown || !FController || FConnecting) return;
  LogConsole(QStringLiteral("Testando conexão com a fonte de dados..."), false);
  if (FConnectThread.joinable()) FConnectThread.join();
  FConnecting = true;
  TMainController* controller = FController.get();
  // The thread ends before the controller goes (EndConnectTest), or is left behind with it.
  FConnectThread = std::thread([this, controller] {
    QString error;
    bool missing = false;
    const bool ok = controller->TryConnectDB(error, &missing);
    if (ok) controller->ProbeDataSource(error);
    QMetaObject::invokeMethod(
        this, [this, ok, error, missing] { ConexaoTestada(ok, error, missing); },
        Qt::QueuedConnection);
    FConnecting = false;
  });
}

void THeadlessService::ConexaoTestada(bool Ok, const QString& Error, bool Missing) {
  if (FShuttingDown || !FController) return;
  if (Ok) {
    LogConsole(QStringLiteral("Conexão OK! Sistema operacional."), false);
    FSourceReady = true;
    FLastProbeMs = SteadyMs();
    FController->ScheduleLogin();
    return;
  }
  FController->DispatchStats().SourceFailed(Error);
  if (Missing && IsTableMissing(FController->GetBankConfig()))
    LogConsole(QStringLiteral("Falha na conexão: a tabela INTEGRACAO não existe em %1: crie-a com "
                              "%2kroparvolta-service --dir %3 --criar-tabela")
                   .arg(SourceName(FController->GetBankConfig()), AsServiceUser(FAppFolder),
                        QDir::cleanPath(FAppFolder)),
               true);
  else
    LogConsole(QStringLiteral("Falha na conexão: ") + Error, true);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(FRetryTimer.intervalAsDuration());
  LogConsole(QStringLiteral("Nova tentativa em %1 segundos.").arg(seconds.count()), false);
  FRetryTimer.start();
}

bool THeadlessService::EndConnectTest() {
  if (!FConnectThread.joinable()) return true;
  // Within the stop's 2 s: the client library gets its sockets cut, again and again, since a
  // connect may open its socket only after the first cut.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (FConnecting && std::chrono::steady_clock::now() < until) {
    FController->InterruptDataSource();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (FConnecting) {
    FConnectThread.detach();
    return false;
  }
  FConnectThread.join();
  return true;
}

void THeadlessService::OnQrCode(const QString& Code) {
  LogConsole(QStringLiteral("Escaneie o QR Code abaixo com o WhatsApp do celular (também em %1).")
                 .arg(QDir::toNativeSeparators(FAppFolder + QStringLiteral("qrcode.png"))),
             false);
  // A token the service made goes to this console only (under systemd: root and the
  // administrators), the operator has no other way to learn it; one the operator wrote
  // never reaches a log line.
  if (FHttp)
    LogConsole(QStringLiteral("Ou abra no navegador: %1")
                   .arg(FOps.HttpTokenGerado
                            ? FHttp->QrAddress()
                            : FHttp->PageAddress() +
                                  QStringLiteral("?token=<HttpToken de [Servico]>")),
               false);
  QByteArray art;
  try {
    art = QrCodeTerminal(Code).toUtf8();
    // Under journald each line of the drawing is an info line of its own.
    if (FJournald) {
      if (art.endsWith('\n')) art.chop(1);
      art = "<6>" + art.replace("\n", "\n<6>") + '\n';
    }
  } catch (const std::exception& e) {
    LogConsole(QStringLiteral("QR Code não pôde ser desenhado no terminal: ") +
                   QString::fromUtf8(e.what()),
               true);
    return;
  }
  Write(art);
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
  if (FSystemd) FSystemd->Stopping();
  Stop();
}

// The order of the end, written down once:
//   1. the timers: no new cycle, login, retry or probe;
//   2. the dispatch cycle, which sends through the component: its pause is cut short, a
//      message already handed over is still recorded (StopSending);
//   3. the operator's tools: the probe on the database finishes, the endpoint's thread ends;
//   4. the core: the component first, whose receipts and replies raised until then are
//      handed to the writer; the receipt writer stops, keeping what it holds in its
//      journal, and only then the connection closes (~TMainController).
void THeadlessService::Stop() {
  FShuttingDown = true;
  FRetryTimer.stop();
  FOpsTimer.stop();
  if (FController) FController->StopSending();
  if (FController && !EndConnectTest()) {
    // The client library does not give the thread back: the core stays with it, and the
    // process ends without waiting (LeftTheDataSourceBehind).
    LogConsole(QStringLiteral("A fonte de dados não respondeu ao encerramento; o serviço termina "
                              "sem esperar por ela."),
               true);
    FLeftBehind = true;
    FHttp.reset();
    (void)FController.release();
    return;
  }
  StopOps();
  // Alert lines still queued from the dispatch worker find no controller.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  FController.reset();
}

// ---- operator's tools ----

void THeadlessService::StartOps(const QString& Problem) {
  if (!Problem.isEmpty()) LogConsole(Problem, true);

  FSystemd = std::make_unique<TSystemdNotifier>(
      [this] { return FController ? FController->DispatchStats().StalledMs() : int64_t(0); },
      [this](int64_t Seconds) {
        LogConsole(QStringLiteral("Ciclo de envio parado há %1 s: o watchdog do systemd vai "
                                  "reiniciar o serviço.")
                       .arg(Seconds),
                   true);
      });

  FAlerts = std::make_unique<TAlertRunner>(
      FOps.AlertaComando, FOps.AlertaTempoLimite, FAppFolder,
      [this](const QString& Msg, bool IsError) { LogConsole(Msg, IsError); });
  FSessionAlarm = std::make_unique<TOutageAlarm>(FOps.AlertaSessaoPerdida);
  FSourceAlarm = std::make_unique<TOutageAlarm>(FOps.AlertaFonteIndisponivel);
  FController->DispatchStats().OnMarkedError = [this](int ID, const QString& Destino) {
    Post([this, ID, Destino] {
      if (FAlerts)
        FAlerts->Fire(
            QStringLiteral("linha_erro"),
            QStringLiteral("[ID %1] Máximo de tentativas atingido. Marcado como erro.").arg(ID),
            {{QStringLiteral("ID"), QString::number(ID)}, {QStringLiteral("DESTINO"), Destino}});
    });
  };

  if (FOps.HttpPorta > 0) {
    PublishOps(OpsState());
    // The endpoint answers on its own thread, from the copy the event loop publishes.
    FHttp = std::make_unique<THttpEndpoint>(
        [this] {
          std::lock_guard<std::mutex> guard(FPublishedLock);
          return FPublished;
        },
        [this] {
          std::lock_guard<std::mutex> guard(FPublishedLock);
          return FPublishedPng;
        });
    TPanelState* panel = &FController->Panel();
    FHttp->SetPanel(
        [this, panel](uint64_t AfterSeq) {
          TOpsState s;
          {
            std::lock_guard<std::mutex> guard(FPublishedLock);
            s = FPublished;
          }
          return PanelJson(s, panel->Snapshot(AfterSeq));
        },
        [this](const QString& Acao, bool Manter, const QString& Origem) {
          Post([this, Acao, Manter, Origem] { PanelAction(Acao, Manter, Origem); });
        });
    QString error;
    if (FHttp->Start(FOps, error)) {
      LogConsole(QStringLiteral("Endpoint HTTP em http://%1:%2/ (página do operador, /health, /metrics, /qr)%3.")
                     .arg(FOps.HttpEndereco)
                     .arg(FHttp->Port())
                     .arg(FOps.HttpTokenGerado ? QString() : QStringLiteral(", com token")),
                 false);
    } else {
      LogConsole(error, true);
      FHttp.reset();
    }
  }
  FAlerts->Fire(QStringLiteral("servico_iniciado"), QStringLiteral("Serviço KroParvolta iniciado."),
                {{QStringLiteral("MOTOR"), FController->Component()->EngineName()}});
  FOpsTimer.start();
}

void THeadlessService::StopOps() {
  FOpsTimer.stop();
  FHttp.reset();
  // A probe still waiting on the database finishes before the controller goes.
  FProbePool.waitForDone();
  if (FController) FController->DispatchStats().OnMarkedError = nullptr;
  FAlerts.reset();
}

void THeadlessService::PanelAction(const QString& Acao, bool Manter, const QString& Origem) {
  const QString config = FAppFolder + QStringLiteral("Config.ini");
  if (Acao == QLatin1String("pausar")) {
    FController->SetDispatchPaused(
        true, Manter ? Origem + QStringLiteral(", mantido após reiniciar") : Origem);
    if (Manter) {
      const QString problem = SaveDispatchPaused(config, true);
      if (problem.isEmpty())
        FOps.EnvioPausado = true;
      else
        LogConsole(QStringLiteral("A pausa não pôde ser gravada em Config.ini: ") + problem, true);
    }
  } else if (Acao == QLatin1String("retomar")) {
    FController->SetDispatchPaused(false, Origem);
    if (FOps.EnvioPausado) {
      const QString problem = SaveDispatchPaused(config, false);
      if (problem.isEmpty())
        FOps.EnvioPausado = false;
      else
        LogConsole(QStringLiteral("EnvioPausado não pôde ser apagado de Config.ini: ") + problem,
                   true);
    }
  } else if (Acao == QLatin1String("encerrar-sessao")) {
    if (!FController->IsWhatsAppAuthenticated()) {
      LogConsole(QStringLiteral("Encerrar a sessão do WhatsApp (%1): nenhuma sessão conectada.")
                     .arg(Origem),
                 false);
      return;
    }
    LogConsole(QStringLiteral("Solicitando logout... (%1)").arg(Origem), false);
    FController->LogoutWhatsApp();
  }
}

int64_t THeadlessService::SetAsideCount() const {
  const QFileInfo file(FController->Receipts().DeadLetterPath());
  const int64_t size = file.exists() ? file.size() : 0;
  if (size == FSetAsideSize) return FSetAsideLines;
  FSetAsideSize = size;
  FSetAsideLines = 0;
  QFile f(file.filePath());
  if (size > 0 && f.open(QIODevice::ReadOnly))
    while (!f.atEnd())
      if (!f.readLine().trimmed().isEmpty()) ++FSetAsideLines;
  return FSetAsideLines;
}

quint16 THeadlessService::HttpPort() const { return FHttp ? FHttp->Port() : 0; }

void THeadlessService::PublishOps(const TOpsState& State) {
  std::lock_guard<std::mutex> guard(FPublishedLock);
  FPublished = State;
  FPublishedPng = FQrPng;
}

TOpsState THeadlessService::OpsState() const {
  TOpsState s;
  if (!FController || !FController->Component()) return s;
  s.Dispatch = FController->DispatchStats().Snapshot();
  if (const int64_t ms = FLastErrorMs.load())
    s.Dispatch.UltimoErro = QDateTime::fromMSecsSinceEpoch(ms);
  s.WhatsApp = FController->WhatsAppStatus();
  s.WhatsAppDescricao = FLastStatus;
  s.WhatsAppOnline = FController->IsWhatsAppAuthenticated();
  s.Numero = FController->WhatsAppNumber();
  s.Motor = FController->Component()->EngineName();
  s.Instancia = FInstance.Nome;
  s.BrowserRestarts = FController->Component()->BrowserRestarts();
  s.TemQrCode = !FQrPng.isEmpty();
  s.RecibosSeparados = SetAsideCount();
  return s;
}

void THeadlessService::StartProbe() {
  if (FProbing.exchange(true)) return;
  TMainController* controller = FController.get();
  FProbePool.start([this, controller] {
    QString error;
    controller->ProbeDataSource(error);
    FProbing = false;
  });
}

void THeadlessService::OpsTick() {
  if (FShuttingDown || !FController) return;
  const int64_t now = SteadyMs();
  // A running cycle reports on the data source itself.
  if (FSourceReady && !FController->IsQueueProcessing() &&
      now - FLastProbeMs >= FOps.IntervaloSondagemMs) {
    FLastProbeMs = now;
    StartProbe();
  }
  const TOpsState state = OpsState();
  FSystemd->Status(StatusLine(state));
  PublishOps(state);
  // Rows nobody will send: told at once, then once an hour while they wait.
  const QString unrouted = UnroutedLine(state);
  if (unrouted.isEmpty()) {
    FUnroutedToldMs = 0;
  } else if (FUnroutedToldMs == 0 || now - FUnroutedToldMs >= kUnroutedRepeatMs) {
    FUnroutedToldMs = now;
    LogConsole(unrouted, true);
  }

  // The login is asked for only once the data source answered.
  if (FSessionAlarm->Update(FSourceReady && !state.WhatsAppOnline, now))
    FAlerts->Fire(
        QStringLiteral("sessao_perdida"),
        QStringLiteral("WhatsApp sem sessão há %1 s.").arg(FSessionAlarm->DownForMs(now) / 1000),
        {{QStringLiteral("SEGUNDOS"), QString::number(FSessionAlarm->DownForMs(now) / 1000)},
         {QStringLiteral("WHATSAPP"), state.WhatsAppDescricao}});
  const bool sourceDown = state.Dispatch.FonteConhecida && !state.Dispatch.FonteOk;
  if (FSourceAlarm->Update(sourceDown, now))
    FAlerts->Fire(
        QStringLiteral("fonte_indisponivel"),
        QStringLiteral("Fonte de dados indisponível há %1 s.")
            .arg(FSourceAlarm->DownForMs(now) / 1000),
        {{QStringLiteral("SEGUNDOS"), QString::number(FSourceAlarm->DownForMs(now) / 1000)},
         {QStringLiteral("ERRO"), state.Dispatch.FonteErro}});
}
