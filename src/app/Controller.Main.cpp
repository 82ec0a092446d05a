#include "Controller.Main.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "data/Errors.h"
#include "data/Repository.Config.h"
#include "data/Repository.Database.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Integracao.h"
#include "data/Repository.Migration.h"
#include "dispatch/Service.FileAttachment.h"
#include "dispatch/Service.Receipts.h"
#include "dispatch/Waiter.h"

namespace {
QString WithDelimiter(const QString& folder) {
  return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}
}  // namespace

TMainController::TMainController(TInject* AInject, const QString& AppPath)
    : TMainController(AInject, AppPath, nullptr) {}

TMainController::TMainController(TInject* AInject, const QString& AppPath,
                                 std::shared_ptr<TWaiter> AWaiter) {
  const QString folder = WithDelimiter(AppPath);
  FConfigRepo = std::make_unique<TConfigRepository>(folder + QStringLiteral("Config.ini"));
  FDB = std::make_unique<TDatabaseConnection>();
  TConfigRepository* cfg = FConfigRepo.get();
  FDB->SetTimeLimitSource([cfg] { return cfg->LoadTimeoutSec(); });
  FIntegracao = std::make_unique<TIntegracaoRepository>(*FDB);
  FAttachment = std::make_unique<TFileAttachmentService>(folder + QStringLiteral("Anexos"));
  FWhatsApp = std::make_unique<TWhatsAppService>(AInject);
  // Journal lines name the database the connection really works on, which keeps the
  // settings it was opened with even when Config.ini changed since.
  TDatabaseConnection* db = FDB.get();
  FQueue = std::make_unique<TMessageQueueService>(
      *FWhatsApp, *FIntegracao, *FAttachment, *FConfigRepo, std::move(AWaiter),
      folder + QStringLiteral("enviadas-pendentes.journal"),
      [db] { return TMessageQueueService::SourceIdentityOf(db->Config()); });

  FReceipts = std::make_unique<TReceiptService>(
      *FIntegracao, *FConfigRepo, folder + QStringLiteral("recibos-pendentes.journal"));
  FReceipts->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
  TReceiptService* receipts = FReceipts.get();
  FQueue->OnRowMarked = [receipts] { receipts->Wake(); };
  FQueue->OnTableDoubt = [this] { return RunMigrations() > 0; };
  FReceipts->OnColumnsMissing = [this] { return RunMigrations() > 0; };

  FWhatsApp->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
  FWhatsApp->OnStatus = [this](TWhatsAppStatus Status, const QString& Descricao) {
    FPanel.SetWhatsApp(Status, Descricao);
    if (OnStatusChanged) OnStatusChanged(Status, Descricao);
  };
  FWhatsApp->OnQrCode = [this](const QByteArray& Png) {
    FPanel.SetQrCode(Png);
    if (OnQrCode) OnQrCode(Png);
  };
  FWhatsApp->OnConnected = [this](void*) {
    FPanel.SetConnected(true);
    if (OnConnected) OnConnected(this);
    if (FRunsTimers)
      OnHome([this] {
        if (!FStopping) FDispatchTimer.start();
      });
  };
  FWhatsApp->OnDisconnected = [this](void*) {
    FPanel.SetConnected(false);
    if (OnDisconnected) OnDisconnected(this);
    if (FRunsTimers)
      OnHome([this] {
        FDispatchTimer.stop();
        // Nobody may be there to press the button again.
        if (FTimers.LoginAfterLoss && !FStopping) FLoginTimer.start();
      });
  };
  FWhatsApp->OnNumber = [this](const QString& Number) {
    FPanel.SetNumber(Number);
    if (OnNumberChanged) OnNumberChanged(Number);
  };
  FQueue->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
  // The configuration reports a protected password that cannot be opened.
  FConfigRepo->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };

  FDispatchTimer.setInterval(FTimers.DispatchMs);
  QObject::connect(&FDispatchTimer, &QTimer::timeout, &FHome, [this] {
    if (OnDispatchTick) OnDispatchTick();
    ProcessMessageQueue();
  });
  FLoginTimer.setSingleShot(true);
  FLoginTimer.setInterval(FTimers.LoginDelayMs);
  QObject::connect(&FLoginTimer, &QTimer::timeout, &FHome, [this] {
    // A session restored meanwhile is kept: the automatic request never logs out.
    if (FStopping || IsWhatsAppAuthenticated()) return;
    try {
      RequestLogin();
    } catch (const std::exception& e) {
      DoLog(ExceptionMessage(e), true);
    }
  });
}

TMainController::TMainController(std::unique_ptr<TInject> AInject, const QString& AppPath,
                                 TCoreTimers Timers)
    : TMainController(AInject.get(), AppPath, nullptr) {
  FInjectOwned = std::move(AInject);
  FTimers = Timers;
  FRunsTimers = true;
  FDispatchTimer.setInterval(FTimers.DispatchMs);
  FLoginTimer.setInterval(FTimers.LoginDelayMs);
  if (FInjectOwned) SubscribeComponent();
}

void TMainController::OnHome(std::function<void()> Fn) {
  if (QThread::currentThread() == FHome.thread())
    Fn();
  else
    QMetaObject::invokeMethod(&FHome, std::move(Fn), Qt::QueuedConnection);
}

void TMainController::Post(std::function<void()> Fn, bool WhileStopping) {
  // Queued on FHome: what is still queued when the core goes is dropped with it.
  QMetaObject::invokeMethod(
      &FHome,
      [this, WhileStopping, fn = std::move(Fn)] {
        if (FStopping && !WhileStopping) return;
        // Never let a failure travel into the event loop.
        try {
          fn();
        } catch (const std::exception& e) {
          DoLog(ExceptionMessage(e), true);
        }
      },
      Qt::QueuedConnection);
}

void TMainController::SubscribeComponent() {
  TInject* inject = FInjectOwned.get();
  inject->OnConnected = [this](TInject* s) { Post([this, s] { HandleInjectConnected(s); }); };
  inject->OnDisconnected = [this](TInject* s) {
    Post([this, s] { HandleInjectDisconnected(s); });
  };
  inject->OnDisconnectedBrute = [this](TInject* s) {
    Post([this, s] { HandleInjectDisconnectedBrute(s); });
  };
  // The state travels with the event: read on the core's turn, it would be whatever the
  // component has moved on to by then (one login told as connected three times).
  inject->OnGetStatus = [this](TInject* s) {
    const TStatusType status = s->Status();
    const bool authenticated = s->Authenticated();
    Post([this, status, authenticated] { HandleInjectStatus(status, authenticated); });
  };
  inject->OnGetMyNumber = [this](TInject* s) {
    Post([this, number = s->MyNumber()] { HandleInjectMyNumber(number); });
  };
  inject->OnGetQrCode = [this](TInject* s, const TResultQRCodeClass& QrCode) {
    Post([this, s, QrCode] {
      if (!QrCode.AQrCode.isEmpty() && !QrCode.AQrCodeImageStream.isEmpty() && OnQrCodeText)
        OnQrCodeText(QrCode.AQrCode);
      HandleInjectGetQrCode(s, QrCode);
    });
  };
  // Changes no state: straight to the console, from any thread.
  inject->OnWarning = [this](const QString& Msg) { DoLog(Msg, true); };
  inject->OnAck = [this](const QString& Id, int Ack) {
    Post([this, Id, Ack] { HandleInjectAck(Id, Ack); }, true);
  };
  inject->OnIncoming = [this](const TIncomingMessage& M) {
    Post([this, M] { HandleInjectIncoming(M); }, true);
  };
}

// The order of the end, for the window and the service alike (their owners stop their own
// users of the database first):
//   1. the timers, then the dispatch: its cycle stops at its next pause and is waited for
//      (StopSending);
//   2. the component, when the core owns it;
//   3. the receipt writer, the last user of the database thread and of OnLog from a thread
//      of its own: its statement in hand finishes, what it holds stays in its journal for
//      the next start, and one [INFO] line says how many;
//   4. only then the connection closes (FDB), on a database thread nobody waits on.
TMainController::~TMainController() {
  StopTimers();
  StopSending();
  // No event comes after the component; the receipts and replies it raised until then are
  // handed to the writer, every other event still queued is dropped.
  if (FInjectOwned) {
    FInjectOwned.reset();
    if (QThread::currentThread() == FHome.thread())
      QCoreApplication::sendPostedEvents(&FHome, QEvent::MetaCall);
  }
  FQueue.reset();
  FReceipts.reset();
  FWhatsApp.reset();
  FAttachment.reset();
  FIntegracao.reset();
  FDB.reset();
  FConfigRepo.reset();
}

void TMainController::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}

int TMainController::RunMigrations() {
  TMigrationRunner runner(*FDB, FConfigRepo->LoadInstanceConfig().Compartilhado());
  runner.OnLog = [this](const QString& Msg) { DoLog(Msg, false); };
  try {
    runner.RunAll();
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Aviso nas migrações de schema: ") + ExceptionMessage(e), true);
  }
  // What was seen of the columns before may be gone with the table.
  if (runner.Redone() > 0) FIntegracao->EsquecerColunas();
  return runner.Redone();
}

void TMainController::ConnectReady(const TBankConfig& Config) {
  FPanel.SetSource(Config);
  if (IsMessageFolderKind(Config.DriverID)) {
    if (Config.Database.trimmed().isEmpty() || !QFileInfo(Config.Database).isDir())
      throw EKpSourceMissing(QStringLiteral("A pasta dos arquivos INI não existe: ") +
                             QDir::toNativeSeparators(Config.Database));
    return;
  }
  FDB->Connect(Config);
  RequireTable();
}

void TMainController::RequireTable() {
  // Without the table the migrations have nothing to work on: say that instead.
  try {
    CheckIntegracao(*FDB);
  } catch (const EKpSourceMissing&) {
    throw;
  } catch (const std::exception&) {
    // Columns the migrations may still add; checked again below.
  }
  RunMigrations();
  CheckIntegracao(*FDB, true);
}

bool TMainController::TryConnectDB(QString& ErrorMsg, bool* Missing) {
  ErrorMsg.clear();
  if (Missing) *Missing = false;
  try {
    ConnectReady(FConfigRepo->LoadBankConfig());
    SourceConnected();
    return true;
  } catch (const EKpSourceMissing& e) {
    ErrorMsg = e.Message();
    if (Missing) *Missing = true;
  } catch (const std::exception& e) {
    ErrorMsg = ExceptionMessage(e);
  }
  return false;
}

void TMainController::Initialize() {
  const TBankConfig config = FConfigRepo->LoadBankConfig();
  if (IsMessageFolderKind(config.DriverID)) {
    DoLog(QStringLiteral("Modo arquivo INI configurado."), false);
    SourceConnected();
    return;
  }
  try {
    FDB->Connect(config);
    DoLog(QStringLiteral("Banco conectado: ") + config.DriverID, false);
    RunMigrations();
    SourceConnected();
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Falha na conexão com banco: ") + ExceptionMessage(e), true);
  }
}

bool TMainController::ReconnectWithConfig(const TBankConfig& Config, QString& ErrorMsg) {
  ErrorMsg.clear();
  try {
    FDB->Connect(Config);
    FConfigRepo->SaveBankConfig(Config);
    RequireTable();
    SourceConnected();
    return true;
  } catch (const std::exception& e) {
    ErrorMsg = ExceptionMessage(e);
    return false;
  }
}

bool TMainController::TestBankConnection(const TBankConfig& Config, QString& ErrorMsg,
                                         bool* Missing) {
  ErrorMsg.clear();
  return FDB->TestConnection(Config, ErrorMsg, Missing);
}

bool TMainController::CreateIntegracaoTable(const TBankConfig& Config, QString& ErrorMsg) {
  ErrorMsg.clear();
  try {
    // Its own connection: the one in use keeps serving the dispatch.
    TDatabaseConnection db;
    TConfigRepository* cfg = FConfigRepo.get();
    db.SetTimeLimitSource([cfg] { return cfg->LoadTimeoutSec(); });
    db.Connect(Config);
    CreateIntegracao(db);
    return true;
  } catch (const std::exception& e) {
    ErrorMsg = ExceptionMessage(e);
    return false;
  }
}

TBankConfig TMainController::GetBankConfig() { return FConfigRepo->LoadBankConfig(); }
TAppConfig TMainController::GetAppConfig() { return FConfigRepo->LoadAppConfig(); }
void TMainController::SaveBankConfig(const TBankConfig& Config) {
  FConfigRepo->SaveBankConfig(Config);
}
void TMainController::SaveAppConfig(const TAppConfig& Config) {
  FConfigRepo->SaveAppConfig(Config);
}

void TMainController::RequestWhatsAppAuth() { FWhatsApp->RequestAuth(); }

void TMainController::RequestLogin() {
  DoLog(QStringLiteral("Solicitando QR Code..."), false);
  if (OnLoginRequested) OnLoginRequested();
  FWhatsApp->RequestAuth();
}

void TMainController::ScheduleLogin() {
  if (!FStopping) FLoginTimer.start();
}

void TMainController::StopTimers() {
  OnHome([this] {
    FDispatchTimer.stop();
    FLoginTimer.stop();
  });
}
void TMainController::LogoutWhatsApp() { FWhatsApp->Logout(); }
bool TMainController::IsWhatsAppAuthenticated() const { return FWhatsApp->IsAuthenticated(); }
QString TMainController::WhatsAppNumber() const { return FWhatsApp->ConnectedNumber(); }

TWhatsAppStatus TMainController::WhatsAppStatus() const { return FWhatsApp->CurrentStatus(); }

TDispatchStats& TMainController::DispatchStats() { return FQueue->Stats(); }

bool TMainController::ProbeDataSource(QString& ErrorMsg) {
  ErrorMsg.clear();
  TDispatchStats& stats = FQueue->Stats();
  try {
    const TSettings settings = FConfigRepo->LoadSettings();
    const TAppConfig& app = settings.App;
    const TBankConfig& bank = settings.Bank;
    if (IsMessageFolderKind(bank.DriverID)) {
      const QString path = QDir::fromNativeSeparators(bank.Database);
      const QFileInfo folder(path);
      if (path.isEmpty() || !folder.isDir() || !folder.isReadable())
        throw EKpError(QStringLiteral("Pasta INI não encontrada: ") +
                       QDir::toNativeSeparators(path));
      // "*.ini" by hand, as the cycle counts them (no regular expression: see ProcessIniFolder).
      int64_t files = 0;
      for (const QString& name : QDir(path).entryList(QDir::Files | QDir::Hidden))
        if (name.endsWith(QLatin1String(".ini"), Qt::CaseInsensitive)) ++files;
      stats.SourceAnswered(files);
      return true;
    }
    // Counted as the cycle counts them: the rows this instance may send.
    const TInstanceConfig& inst = settings.Instance;
    if (!inst.Compartilhado()) {
      stats.SourceAnswered(FIntegracao->ContarPendentes(app.MaxRetries));
      return true;
    }
    const TInstancia eu{inst.Nome, SomenteDigitos(FWhatsApp->ConnectedNumber()),
                        inst.ReservaSegundos};
    stats.SourceAnswered(FIntegracao->ContarPendentes(app.MaxRetries, eu));
    try {
      FIntegracao->Anunciar(eu);
      // Until its own number is known, its own rows would be counted as nobody's.
      if (!eu.Numero.isEmpty())
        stats.Unrouted(FIntegracao->SemInstancia(app.MaxRetries, inst.VivaSegundos()));
    } catch (const std::exception&) {
      // The data source answered; only the list of instances did not: its table comes with
      // the migrations, whose failure the console has already shown.
    }
    return true;
  } catch (const std::exception& e) {
    ErrorMsg = ExceptionMessage(e);
    stats.SourceFailed(ErrorMsg);
    return false;
  }
}

void TMainController::ProcessMessageQueue() {
  if (FPanel.Paused()) return;
  FQueue->ProcessQueue();
}

void TMainController::SetDispatchPaused(bool Paused, const QString& Origem) {
  FPanel.SetPaused(Paused);
  DoLog((Paused ? QStringLiteral("Envio de mensagens pausado (%1).")
                : QStringLiteral("Envio de mensagens retomado (%1)."))
            .arg(Origem),
        false);
}

void TMainController::StopSending() {
  FStopping = true;
  StopTimers();
  FQueue->Shutdown();
  FWhatsApp->DetachComponent();
}

void TMainController::SourceConnected() {
  FReceipts->Start();
  // What waited from the last run is written now, not after the writer's retry pause.
  FReceipts->Wake();
}
bool TMainController::IsQueueProcessing() const { return FQueue->IsProcessing(); }
void TMainController::InterruptDataSource() { FDB->Interrupt(); }

void TMainController::HandleInjectConnected(TInject*) { FWhatsApp->HandleConnected(); }
void TMainController::HandleInjectDisconnected(TInject*) { FWhatsApp->HandleDisconnected(); }
void TMainController::HandleInjectDisconnectedBrute(TInject*) {
  FWhatsApp->HandleDisconnectedBrute();
}

void TMainController::HandleInjectGetStatus(TInject* Sender) {
  if (!Sender) return;
  const bool authenticated = Sender->Authenticated();
  HandleInjectStatus(Sender->Status(), authenticated);
}

void TMainController::HandleInjectStatus(TStatusType Status, bool Authenticated) {
  FWhatsApp->HandleGetStatus(Status, Authenticated);
}

void TMainController::HandleInjectGetQrCode(TInject*, const TResultQRCodeClass& QrCode) {
  if (QrCode.AQrCode.isEmpty() || QrCode.AQrCodeImageStream.isEmpty()) return;
  // A copy of its own: the receiver keeps it after the component's event has returned.
  const QByteArray copy(QrCode.AQrCodeImageStream.constData(), QrCode.AQrCodeImageStream.size());
  FWhatsApp->HandleGetQrCode(copy);
}

void TMainController::HandleInjectAck(const QString& MsgId, int Ack) {
  FReceipts->Receive(ReceiptOfAck(MsgId, Ack, QDateTime::currentDateTime()));
}

void TMainController::HandleInjectIncoming(const TIncomingMessage& Msg) {
  FReceipts->ReceiveReply(Msg);
}

void TMainController::HandleInjectGetMyNumber(TInject* Sender) {
  if (!Sender) return;
  HandleInjectMyNumber(Sender->MyNumber());
}

void TMainController::HandleInjectMyNumber(const QString& Number) {
  FWhatsApp->HandleGetMyNumber(Number);
}
