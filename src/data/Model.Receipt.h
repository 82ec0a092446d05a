#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Delivery state of a message we sent, numbered as WhatsApp numbers its acks, so that a
// higher number is a later state (an error stands below them all).
enum TEstadoEntrega : int {
  eeErro = -1,        // WhatsApp gave up on the message after taking it
  eeAguardando = 0,   // handed over, not yet on WhatsApp's server
  eeEnviada = 1,      // on the server
  eeEntregue = 2,     // on the recipient's phone
  eeLida = 3,         // opened
  eeReproduzida = 4,  // audio or video played
};

// A receipt: WhatsApp's id of one of our messages and the state it reached, when.
struct TReceipt {
  QString IdWhatsApp;  // the message key's own id, without chat or direction
  int Estado = eeEnviada;
  QDateTime Quando;
  // WhatsApp's own value (-7 to 5); every negative one is the state eeErro, and the console
  // names which it was.
  int Ack = 0;
  bool operator==(const TReceipt&) const = default;
};

// The receipt of a WhatsApp ack.
inline TReceipt ReceiptOfAck(const QString& IdWhatsApp, int Ack, const QDateTime& Quando) {
  return {IdWhatsApp, Ack < 0 ? int(eeErro) : Ack, Quando, Ack};
}

// A message someone sent to the account, in a one-to-one chat.
struct TReply {
  QString Remetente;          // phone number digits, or the privacy id when unmapped
  bool RemetenteLid = false;  // Remetente is a privacy id (@lid), not a number
  QString Texto;
  QByteArray Arquivo;  // media bytes, empty when none or above the size limit
  QString NomeArquivo;
  QDateTime Quando;
  QString IdWhatsApp;
  QString IdCitada;  // WhatsApp id of the message it quotes, empty when none
};
