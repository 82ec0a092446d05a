#pragma once

#include <cstdint>
#include <vector>

#include "Model.Message.h"
#include "Model.Receipt.h"

class TDatabaseConnection;
class QSqlQuery;
class QSqlDatabase;

// Reads and updates the rows of INTEGRACAO, the hand-over table of the producing system.
// Every operation first reopens a closed connection with the configuration of the last
// connect; failures raise EKpError with the database layer's message.
class TIntegracaoRepository {
 public:
  explicit TIntegracaoRepository(TDatabaseConnection& ADB);

  // Waiting rows (STATUS 0) with TENTATIVAS below MaxTentativas, in ID order, without
  // their attachment bytes (AnexoNaTabela tells which rows have some).
  std::vector<TMessageModel> GetPendentes(int MaxTentativas);
  // The attachment bytes of one row; empty when it has none or is gone.
  QByteArray GetArquivo(int ID);
  // How many rows GetPendentes would return, without reading them.
  int64_t ContarPendentes(int MaxTentativas);
  // IdWhatsApp: the id WhatsApp gave the message, recorded with the mark where the table has
  // the receipt columns (a table file, or a table not yet migrated, keeps only the mark).
  void MarcarProcessado(int ID, const QString& IdWhatsApp = QString());
  void MarcarErro(int ID);
  void IncrementarTentativas(int ID);
  // Takes back an attempt that never reached WhatsApp (never below zero).
  void DevolverTentativa(int ID);
  void Deletar(int ID);
  // Deletes sent rows dated before today minus DiasRetencao days.
  void LimparAntigos(int DiasRetencao);

  // Writes a receipt to the row that holds its WhatsApp id; a state never goes backwards.
  enum TResultadoRecibo { rrGravado, rrSemMudanca, rrDesconhecido };
  struct TReciboGravado {
    TResultadoRecibo Resultado = rrDesconhecido;
    int ID = 0;  // the row's, when known
    QString Destino;
  };
  TReciboGravado RegistrarRecibo(const TRecibo& Recibo);
  // Stores a reply in INTEGRACAO_RESPOSTAS with the row of the message it quotes (0: none
  // of ours). Returns that row.
  int GravarResposta(const TResposta& Resposta);

 private:
  // CodePage: of text that comes as bytes which are not UTF-8 (TBankConfig::CodePage).
  static TMessageModel PreencherModelo(const QSqlQuery& Query, int TentativasColumn,
                                       const QString& CodePage);

  // Only on the database thread: whether INTEGRACAO has the receipt columns.
  bool ColunasRecibo(QSqlDatabase& Conn);

  TDatabaseConnection& FDB;
  QString FRecibosEm;  // data source seen with the receipt columns; database thread only
};
