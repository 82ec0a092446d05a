#include "Controller.Main.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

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
      *FIntegracao, *FConfigRepo, folder + QStringLiteral("recibos-pendentes.journal"),
      folder + QStringLiteral("Config.ini"));
  FReceipts->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
  TReceiptService* receipts = FReceipts.get();
  FQueue->OnRowMarked = [receipts] { receipts->Wake(); };
  FQueue->OnTableDoubt = [this] { return RunMigrations() > 0; };

  FWhatsApp->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
  FWhatsApp->OnStatus = [this](TWhatsAppStatus Status, const QString& Descricao) {
    if (OnStatusChanged) OnStatusChanged(Status, Descricao);
  };
  FWhatsApp->OnQrCode = [this](const QByteArray& Png) {
    if (OnQrCode) OnQrCode(Png);
  };
  FWhatsApp->OnConnected = [this](void*) {
    if (OnConnected) OnConnected(this);
  };
  FWhatsApp->OnDisconnected = [this](void*) {
    if (OnDisconnected) OnDisconnected(this);
  };
  FWhatsApp->OnNumber = [this](const QString& Number) {
    if (OnNumberChanged) OnNumberChanged(Number);
  };
  FQueue->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
  // The configuration reports a protected password that cannot be opened.
  FConfigRepo->OnLog = [this](const QString& Msg, bool IsError) { DoLog(Msg, IsError); };
}

// The order of the end, for the window and the service alike (their owners stop their
// timers, their own users of the database and the component's events first):
//   1. the dispatch: its cycle stops at its next pause and is waited for (StopSending);
//   2. the receipt writer, the last user of the database thread and of OnLog from a thread
//      of its own: its statement in hand finishes, what it holds stays in its journal for
//      the next start, and one [INFO] line says how many;
//   3. only then the connection closes (FDB), on a database thread nobody waits on.
TMainController::~TMainController() {
  StopSending();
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
void TMainController::LogoutWhatsApp() { FWhatsApp->Logout(); }
bool TMainController::IsWhatsAppAuthenticated() const { return FWhatsApp->IsAuthenticated(); }
QString TMainController::WhatsAppNumber() const { return FWhatsApp->ConnectedNumber(); }

TWhatsAppStatus TMainController::WhatsAppStatus() const { return FWhatsApp->CurrentStatus(); }

TDispatchStats& TMainController::DispatchStats() { return FQueue->Stats(); }

bool TMainController::ProbeDataSource(QString& ErrorMsg) {
  ErrorMsg.clear();
  TDispatchStats& stats = FQueue->Stats();
  try {
    const TAppConfig app = FConfigRepo->LoadAppConfig();
    const TBankConfig bank = FConfigRepo->LoadBankConfig();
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
    const TInstanceConfig inst = FConfigRepo->LoadInstanceConfig();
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

void TMainController::ProcessMessageQueue() { FQueue->ProcessQueue(); }

void TMainController::StopSending() {
  FQueue->Shutdown();
  FWhatsApp->DetachComponent();
}

void TMainController::SourceConnected() {
  FReceipts->Start();
  // What waited from the last run is written now, not after the writer's retry pause.
  FReceipts->Wake();
}
bool TMainController::IsQueueProcessing() const { return FQueue->IsProcessing(); }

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
  FReceipts->Receive(ReciboDoAck(MsgId, Ack, QDateTime::currentDateTime()));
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
