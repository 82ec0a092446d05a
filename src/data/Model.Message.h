#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QTime>
#include <QVariant>
#include <cstdint>

enum TMessageStatus : uint8_t {
  mssAguardando = 0,
  mssProcessado = 1,
  mssErro = 2,
};

// Keeps only the characters '0'..'9', in order.
QString SomenteDigitos(const QString& s);

// WhatsApp address of a phone number's digits. With Add55, 10 or 11 digits (area code and
// number) get the country code 55 in front; 12 or 13 digits that begin with 55 already carry
// it; any other length gets 55 in front as well.
QString WhatsAppAddress(const QString& Digits, bool Add55);

struct TMessageModel {
  int32_t ID = 0;
  QString Destino;
  QString Texto;
  QString NomeArquivo;
  QByteArray ArquivoBlob;
  TMessageStatus Status = mssAguardando;
  QDate DataProcessado;  // null date: empty column
  QTime HoraProcessado;  // null time: empty column
  int32_t Tentativas = 0;
  // Read without its attachment: the bytes stay in the table until the row is sent
  // (TIntegracaoRepository::GetArquivo), so a large backlog is not held in memory.
  bool AnexoNaTabela = false;
  // The producer's optional time limits, as the table holds them (null: absent or empty);
  // judged by the dispatch, so that a value it cannot read is this row's error alone.
  QVariant EnviarApos;
  QVariant EnviarAte;

  static TMessageModel Empty() { return TMessageModel{}; }
  bool TemAnexo() const { return !NomeArquivo.isEmpty() && !ArquivoBlob.isEmpty(); }
  QString DestinoFormatado(bool Add55) const;
};
