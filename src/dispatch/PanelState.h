#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "data/Model.BankConfig.h"
#include "whatsapp/Service.WhatsApp.h"

// What the operator sees of the running core, kept in one place for the window and the
// operator's web page: the data source in use, WhatsApp (state, number, since when), the QR
// code while a login waits, the last console lines and whether the dispatch is paused. The
// core writes the WhatsApp facts; the program that shows the console adds its lines here and
// shows what comes back. Any thread.
class TPanelState {
 public:
  static constexpr int kMaxLines = 200;

  struct TLine {
    uint64_t Seq = 0;  // 1, 2, ... in the order the lines were added
    QString Text;      // "[hh:mm:ss] [INFO] text", as the console shows it
    bool Erro = false;
  };
  struct TSnapshot {
    QString Driver, Servidor, Banco;
    int Porta = 0;
    TWhatsAppStatus WhatsApp = wasDesconectado;
    QString Descricao;
    QString Numero;
    bool Conectado = false;
    QDateTime Desde;        // of the current WhatsApp state (connected, or not)
    uint64_t QrVersao = 0;  // changes with each new code; 0: none waits
    bool Pausado = false;
    std::vector<TLine> Linhas;  // those after the Seq asked for, oldest first
    uint64_t UltimaLinha = 0;
  };

  // The console line of Msg at At: time, tag, the instance's name when one is given, and
  // the text with tabs made spaces (drivers indent with them).
  static QString ConsoleLine(const QTime& At, const QString& Msg, bool IsError,
                             const QString& Instancia = QString());
  // Keeps the line of Msg stamped now (only the last kMaxLines) and returns its text.
  QString AddLine(const QString& Msg, bool IsError, const QString& Instancia = QString());

  // Only the driver, server, port and database: never the user or the password.
  void SetSource(const TBankConfig& Config);
  void SetWhatsApp(TWhatsAppStatus Status, const QString& Descricao);
  void SetNumber(const QString& Number);
  void SetConnected(bool Connected);
  // The code waiting to be scanned; empty once connected.
  void SetQrCode(const QByteArray& Png);
  QByteArray QrCode() const;
  void SetPaused(bool Paused);
  bool Paused() const;

  // Everything, with the lines after AfterSeq (0: all that are kept).
  TSnapshot Snapshot(uint64_t AfterSeq = 0) const;

 private:
  mutable std::mutex FLock;
  TSnapshot FState;  // without lines
  std::deque<TLine> FLines;
  QByteArray FQrPng;
  uint64_t FQrCount = 0;
};
