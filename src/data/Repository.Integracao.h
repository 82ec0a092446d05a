#pragma once

#include <cstdint>
#include <vector>

#include "Model.Message.h"

class TDatabaseConnection;
class QSqlQuery;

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
  void MarcarProcessado(int ID);
  void MarcarErro(int ID);
  void IncrementarTentativas(int ID);
  // Takes back an attempt that never reached WhatsApp (never below zero).
  void DevolverTentativa(int ID);
  void Deletar(int ID);
  // Deletes sent rows dated before today minus DiasRetencao days.
  void LimparAntigos(int DiasRetencao);

 private:
  // CodePage: of text that comes as bytes which are not UTF-8 (TBankConfig::CodePage).
  static TMessageModel PreencherModelo(const QSqlQuery& Query, int TentativasColumn,
                                       const QString& CodePage);

  TDatabaseConnection& FDB;
};
