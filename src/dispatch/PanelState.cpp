/*
 * Holds what the operator panel shows behind one mutex: source settings, WhatsApp status,
 * connection, pause flag, QR image and a bounded list of console lines. Each console line gets a
 * sequence number one above UltimaLinha. Snapshot(AfterSeq) copies the state with only the lines
 * above AfterSeq, so a reader passing the last Seq it saw gets just the new ones.
 */
#include "PanelState.h"

#include <QTime>

QString TPanelState::ConsoleLine(const QTime& At, const QString& Msg, bool IsError,
                                 const QString& Instancia) {
  QString text = Msg;
  // Tabs in the message become spaces, so the formatted line holds none.
  text.replace(QLatin1Char('\t'), QLatin1Char(' '));
  return QLatin1Char('[') + At.toString(QStringLiteral("HH:mm:ss")) +
         (IsError ? QStringLiteral("] [ERRO] ") : QStringLiteral("] [INFO] ")) +
         (Instancia.isEmpty() ? QString() : QLatin1Char('[') + Instancia + QStringLiteral("] ")) +
         text;
}

QString TPanelState::AddLine(const QString& Msg, bool IsError, const QString& Instancia) {
  std::lock_guard<std::mutex> guard(FLock);
  // Stamped under the lock, so that the kept lines are in the order of their times.
  TLine line{FState.UltimaLinha + 1, ConsoleLine(QTime::currentTime(), Msg, IsError, Instancia),
             IsError};
  FState.UltimaLinha = line.Seq;
  FLines.push_back(line);
  while (FLines.size() > size_t(kMaxLines)) FLines.pop_front();
  return line.Text;
}

void TPanelState::SetSource(const TBankConfig& Config) {
  std::lock_guard<std::mutex> guard(FLock);
  FState.Driver = Config.DriverID;
  FState.Servidor = Config.Server;
  FState.Porta = Config.Port;
  FState.Banco = Config.Database;
}

void TPanelState::SetWhatsApp(TWhatsAppStatus Status, const QString& Descricao) {
  std::lock_guard<std::mutex> guard(FLock);
  FState.WhatsApp = Status;
  FState.Descricao = Descricao;
}

void TPanelState::SetNumber(const QString& Number) {
  std::lock_guard<std::mutex> guard(FLock);
  FState.Numero = Number;
}

void TPanelState::SetConnected(bool Connected) {
  std::lock_guard<std::mutex> guard(FLock);
  // Repeating the current state keeps Desde, so it tells how long the connection has been in that
  // state; a call while Desde is invalid always stamps it.
  if (Connected == FState.Conectado && FState.Desde.isValid()) return;
  FState.Conectado = Connected;
  FState.Desde = QDateTime::currentDateTime();
  if (Connected) {
    // The code is spent once a phone is linked.
    FQrPng.clear();
    FState.QrVersao = 0;
  }
}

void TPanelState::SetQrCode(const QByteArray& Png) {
  std::lock_guard<std::mutex> guard(FLock);
  FQrPng = Png;
  // Each non-empty image gets a higher version, so a panel can tell a new code; an empty one sets
  // 0, as a link does.
  FState.QrVersao = Png.isEmpty() ? 0 : ++FQrCount;
}

QByteArray TPanelState::QrCode() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FQrPng;
}

void TPanelState::SetPaused(bool Paused) {
  std::lock_guard<std::mutex> guard(FLock);
  FState.Pausado = Paused;
}

bool TPanelState::Paused() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FState.Pausado;
}

TPanelState::TSnapshot TPanelState::Snapshot(uint64_t AfterSeq) const {
  std::lock_guard<std::mutex> guard(FLock);
  TSnapshot s = FState;
  for (const TLine& l : FLines)
    if (l.Seq > AfterSeq) s.Linhas.push_back(l);
  return s;
}
