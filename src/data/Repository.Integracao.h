#pragma once

#include <QDateTime>
#include <QSet>
#include <QStringList>
#include <cstdint>
#include <utility>
#include <vector>

#include "Model.Message.h"
#include "Model.Receipt.h"
#include "Repository.SqlTable.h"
#include "Repository.Source.h"

class TDatabaseConnection;

// Reads and updates the rows of INTEGRACAO, the hand-over table of the producing system,
// wherever the connection keeps it: the SQL table or a dBase / Paradox table file, chosen by
// the connection when it opens (Source). Every operation first reopens a closed connection
// with the configuration of the last connect; failures raise EKpError with the database
// layer's message. What each operation does: TMessageSource and TSqlTableSource.
//
// Several instances on one table: a row goes out through the instance that claimed it.
// INSTANCIA_ESTADO: 1 claimed (free again after the claim's lease), 2 attempt counted and
// handed over, outcome not yet recorded (never taken by another instance). Times are the
// database server's, so that instances on several machines agree. The claims raise EKpError
// on table files.
class TIntegracaoRepository final : public TMessageSource {
 public:
  explicit TIntegracaoRepository(TDatabaseConnection& ADB);

  TCan Can() const override;
  // At the start of a batch: a SQLite file or table file replaced, renamed or deleted since
  // it was opened is let go and the one at the path now is opened (when there is none, the
  // next operation says it is missing). True when another file is open now: its table is
  // another, and what was seen of its columns is forgotten. Never raises.
  bool ConferirArquivo();

  std::vector<TMessageModel> GetPendentes(int MaxTentativas) override;
  QByteArray GetArquivo(int ID) override;
  int64_t ContarPendentes(int MaxTentativas) override;
  void MarcarProcessado(int ID, const QString& IdWhatsApp = QString(),
                        const QDateTime& Quando = QDateTime()) override;
  void MarcarErro(int ID) override;
  void GravarMotivo(int ID, const QString& Motivo) override;
  void IncrementarTentativas(int ID) override;
  void DevolverTentativa(int ID) override;
  void Deletar(int ID) override;
  void LimparAntigos(int DiasRetencao) override;

  TReceiptWritten RecordReceipt(const TReceipt& Receipt) override;
  bool HasReceiptColumns() override;
  // Forgets which columns were seen (the table was recreated).
  void EsquecerColunas();
  int RecordReply(const TReply& Reply) override;

  std::vector<TEnviada> EnviadasPara(const QString& Destino, const QDateTime& Desde,
                                     int Limite) override;
  std::pair<int64_t, int64_t> ContarEnviadas(const QString& Destino, const QDateTime& DesdeA,
                                             const QDateTime& DesdeB) override;

  // The pending rows Eu may claim: routed to it or to nobody, not held by another instance.
  std::vector<TMessageModel> GetPendentes(int MaxTentativas, const TInstancia& Eu) override;
  int64_t ContarPendentes(int MaxTentativas, const TInstancia& Eu) override;
  // Claims one row for Eu; false when another instance has it, it is gone or done.
  bool Reservar(int ID, int MaxTentativas, const TInstancia& Eu) override;
  // Counts the attempt of a row Eu claimed and marks it handed over; false when the claim
  // was lost (its lease ran out and another instance took it). Eu empty: an instance
  // without a name on a table with the sharing columns, which claims nothing first: the row
  // must be free, and false says another instance holds it.
  bool IniciarEnvio(int ID, const QString& Eu) override;
  // Marks the row as error (STATUS 2) if its attempts, counted by every instance, reached
  // MaxTentativas; true when it did.
  bool MarcarErroSeEsgotada(int ID, int MaxTentativas) override;
  // Gives a row held by Eu (empty: by the instance without a name) back to every instance.
  void Liberar(int ID, const QString& Eu) override;
  // Pending rows Eu (empty: the instance without a name) had handed over when it stopped
  // (state 2).
  std::vector<int> EnviosInterrompidos(const QString& Eu) override;
  // For an instance without a name: the instances that hold a pending row of the table or
  // handled one in the last JanelaSegundos. ComColunas tells whether the table has the
  // sharing columns at all (never on table files); without them the list is empty.
  QStringList OutrasInstancias(int JanelaSegundos, bool& ComColunas) override;
  // Whether the table has the sharing columns (a named instance may add them any time).
  bool TemColunasInstancia() override;
  // Notes in INTEGRACAO_INSTANCIAS that Eu runs, with its number, now.
  void Anunciar(const TInstancia& Eu) override;
  // Pending rows routed (REMETENTE) to a name or number that no instance announced in the
  // last JanelaSegundos, counted per REMETENTE.
  std::vector<std::pair<QString, int64_t>> SemInstancia(int MaxTentativas,
                                                        int JanelaSegundos) override;
  // Rows another instance handed over and never recorded within IncertoSegundos get STATUS 3
  // for the operator; returns each row marked with the instance that held it.
  std::vector<std::pair<int, QString>> MarcarIncertos(const QString& Eu,
                                                      int IncertoSegundos) override;

 private:
  // Only on the database thread, connected: the source of the connection.
  TMessageSource& Source();
  // Runs f(Source()) on the database thread after EnsureConnected.
  template <class F>
  auto OnSource(F&& f);

  TDatabaseConnection& FDB;
  TSqlTableSource FSql;
};
