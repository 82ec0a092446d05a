#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <utility>
#include <vector>

#include "Model.Message.h"
#include "Model.Receipt.h"

// One of several instances sending from the same table (TInstanceConfig).
struct TInstancia {
  QString Nome;
  QString Numero;  // its WhatsApp number: a row may name it in REMETENTE too
  int ReservaSegundos = 300;
};

// What a batch needs from the place its messages come from, and what that place can do.
// Implementations: the SQL table (TSqlTableSource), the dBase and Paradox table files
// (TTableFileStore), picked by TIntegracaoRepository for its connection, and the drop folder
// of message files (TMessageFolderSource). The answers a
// source without receipts or claims gives are written here once. Failures raise EKpError.
class TMessageSource {
 public:
  struct TCan {
    bool KeepsReceipts = false;  // receipts and replies are written back
    bool CanBeShared = false;    // several instances may claim its rows
    bool HasMigrations = false;  // its schema is migrated
    // Rows carry attempts and stay once sent (marked, or deleted by CleanMode): the batch
    // counts each attempt, the daily limit and the per-number limits count the sends. A
    // message file has no attempts and goes once sent: none of that applies.
    bool CountsAttempts = true;
  };
  virtual ~TMessageSource() = default;
  virtual TCan Can() const = 0;

  // ---- outbox ----
  // Waiting rows (STATUS 0) with TENTATIVAS below MaxTentativas, in ID order, without
  // their attachment bytes (AnexoNaTabela tells which rows have some).
  virtual std::vector<TMessageModel> GetPendentes(int MaxTentativas) = 0;
  // How many rows GetPendentes would return.
  virtual int64_t ContarPendentes(int MaxTentativas);
  // The attachment bytes of one row; empty when it has none or is gone.
  virtual QByteArray GetArquivo(int ID);
  // IdWhatsApp: the id WhatsApp gave the message, recorded where the source keeps it.
  // Quando: the moment of the send (the dispatch's clock, local time); null: now.
  virtual void MarcarProcessado(int ID, const QString& IdWhatsApp = QString(),
                                const QDateTime& Quando = QDateTime()) = 0;
  virtual void MarcarErro(int ID) = 0;
  // Why the row's last attempt failed, where the source keeps it.
  virtual void GravarMotivo(int ID, const QString& Motivo);
  virtual void IncrementarTentativas(int ID) = 0;
  // Takes back an attempt that never reached WhatsApp (never below zero).
  virtual void DevolverTentativa(int ID) = 0;
  virtual void Deletar(int ID) = 0;
  // Deletes sent rows dated before today minus DiasRetencao days.
  virtual void LimparAntigos(int DiasRetencao) = 0;

  // ---- receipts and replies ----
  enum TReceiptResult { rrGravado, rrSemMudanca, rrDesconhecido };
  struct TReceiptWritten {
    TReceiptResult Resultado = rrDesconhecido;
    int ID = 0;  // the row's, when known
    QString Destino;
  };
  // Writes a receipt to the row that holds its WhatsApp id; a state never goes backwards.
  virtual TReceiptWritten RecordReceipt(const TReceipt& Receipt);
  // Whether the receipt columns are there.
  virtual bool HasReceiptColumns();
  // Stores a reply with the row of the message it quotes (0: none of ours); returns that row.
  virtual int RecordReply(const TReply& Reply);

  // ---- sending policy: what the source says was sent ----
  struct TEnviada {
    int ID = 0;
    QString Texto;
    bool ComAnexo = false;
  };
  // Rows to Destino (as written) sent at or after Desde, newest first, at most Limite.
  virtual std::vector<TEnviada> EnviadasPara(const QString& Destino, const QDateTime& Desde,
                                             int Limite);
  // How many rows to Destino were sent at or after DesdeA, and at or after DesdeB.
  virtual std::pair<int64_t, int64_t> ContarEnviadas(const QString& Destino,
                                                     const QDateTime& DesdeA,
                                                     const QDateTime& DesdeB);

  // ---- claims of several instances (TIntegracaoRepository tells each one) ----
  virtual std::vector<TMessageModel> GetPendentes(int MaxTentativas, const TInstancia& Eu);
  virtual int64_t ContarPendentes(int MaxTentativas, const TInstancia& Eu);
  virtual bool Reservar(int ID, int MaxTentativas, const TInstancia& Eu);
  virtual bool IniciarEnvio(int ID, const QString& Eu);
  virtual bool MarcarErroSeEsgotada(int ID, int MaxTentativas);
  virtual void Liberar(int ID, const QString& Eu);
  virtual std::vector<int> EnviosInterrompidos(const QString& Eu);
  virtual QStringList OutrasInstancias(int JanelaSegundos, bool& ComColunas);
  virtual bool TemColunasInstancia();
  virtual void Anunciar(const TInstancia& Eu);
  virtual std::vector<std::pair<QString, int64_t>> SemInstancia(int MaxTentativas,
                                                                int JanelaSegundos);
  virtual std::vector<std::pair<int, QString>> MarcarIncertos(const QString& Eu,
                                                              int IncertoSegundos);

 protected:
  // Why a claim asked of a source that cannot be shared is refused.
  virtual QString SharedRefusal() const;

 private:
  [[noreturn]] void RefuseShared() const;
};
