#pragma once

#include <QDateTime>
#include <QSet>
#include <QStringList>
#include <cstdint>
#include <utility>
#include <vector>

#include "Model.Message.h"
#include "Model.Receipt.h"

class TDatabaseConnection;
class QSqlQuery;
class QSqlDatabase;

// One of several instances sending from the same table (TInstanceConfig).
struct TInstancia {
  QString Nome;
  QString Numero;  // its WhatsApp number: a row may name it in REMETENTE too
  int ReservaSegundos = 300;
};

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
  // The same for GetPendentes(MaxTentativas, Eu).
  int64_t ContarPendentes(int MaxTentativas, const TInstancia& Eu);
  // IdWhatsApp: the id WhatsApp gave the message, recorded with the mark where the table has
  // the receipt columns (a table file, or a table not yet migrated, keeps only the mark).
  // Quando: the moment of the send (the dispatch's clock, local time); null: now.
  void MarcarProcessado(int ID, const QString& IdWhatsApp = QString(),
                        const QDateTime& Quando = QDateTime());
  void MarcarErro(int ID);
  // Writes why the row's last attempt failed to MOTIVO (cut to its width), adding the column
  // by its migration the first time; MarcarProcessado clears it. Nothing on table files.
  void GravarMotivo(int ID, const QString& Motivo);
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
  // Whether INTEGRACAO has the receipt columns (a user without the right to alter the table
  // could not add them); false on table files. Raises EKpSourceDown when the server is gone.
  bool TemColunasRecibo();
  // Forgets which columns were seen (the table was recreated).
  void EsquecerColunas();
  // Stores a reply in INTEGRACAO_RESPOSTAS with the row of the message it quotes (0: none
  // of ours). Returns that row.
  int GravarResposta(const TResposta& Resposta);

  // ---- sending policy: what the table says was sent (SQL databases only) ----
  // The sent rows (STATUS 1) count wherever they were sent from, so that instances sharing
  // the table share the counts. Times are those of DATA_PROCESSADO and HORA_PROCESSADO.
  struct TEnviada {
    int ID = 0;
    QString Texto;
    bool ComAnexo = false;
  };
  // Rows to Destino (as written) sent at or after Desde, newest first, at most Limite.
  std::vector<TEnviada> EnviadasPara(const QString& Destino, const QDateTime& Desde, int Limite);
  // How many rows to Destino were sent at or after DesdeA, and at or after DesdeB.
  std::pair<int64_t, int64_t> ContarEnviadas(const QString& Destino, const QDateTime& DesdeA,
                                             const QDateTime& DesdeB);

  // ---- several instances on one table ----
  // A row goes out through the instance that claimed it. INSTANCIA_ESTADO: 1 claimed (free
  // again after the claim's lease), 2 attempt counted and handed over, outcome not yet
  // recorded (never taken by another instance). Times are the database server's, so that
  // instances on several machines agree. These raise EKpError on table files.

  // The pending rows Eu may claim: routed to it or to nobody, not held by another instance.
  std::vector<TMessageModel> GetPendentes(int MaxTentativas, const TInstancia& Eu);
  // Claims one row for Eu; false when another instance has it, it is gone or done.
  bool Reservar(int ID, int MaxTentativas, const TInstancia& Eu);
  // Counts the attempt of a row Eu claimed and marks it handed over; false when the claim
  // was lost (its lease ran out and another instance took it). Eu empty: an instance
  // without a name on a table with the sharing columns, which claims nothing first: the row
  // must be free, and false says another instance holds it.
  bool IniciarEnvio(int ID, const QString& Eu);
  // Marks the row as error (STATUS 2) if its attempts, counted by every instance, reached
  // MaxTentativas; true when it did.
  bool MarcarErroSeEsgotada(int ID, int MaxTentativas);
  // Gives a row held by Eu (empty: by the instance without a name) back to every instance.
  void Liberar(int ID, const QString& Eu);
  // Pending rows Eu (empty: the instance without a name) had handed over when it stopped
  // (state 2).
  std::vector<int> EnviosInterrompidos(const QString& Eu);
  // For an instance without a name: the instances that hold a pending row of the table or
  // handled one in the last JanelaSegundos. ComColunas tells whether the table has the
  // sharing columns at all (never on table files); without them the list is empty.
  QStringList OutrasInstancias(int JanelaSegundos, bool& ComColunas);
  // Whether the table has the sharing columns (a named instance may add them any time).
  bool TemColunasInstancia();
  // Notes in INTEGRACAO_INSTANCIAS that Eu runs, with its number, now.
  void Anunciar(const TInstancia& Eu);
  // Pending rows routed (REMETENTE) to a name or number that no instance announced in the
  // last JanelaSegundos, counted per REMETENTE.
  std::vector<std::pair<QString, int64_t>> SemInstancia(int MaxTentativas, int JanelaSegundos);
  // Rows another instance handed over and never recorded within IncertoSegundos get STATUS 3
  // for the operator; returns each row marked with the instance that held it.
  std::vector<std::pair<int, QString>> MarcarIncertos(const QString& Eu, int IncertoSegundos);

 private:
  // CodePage: of text that comes as bytes which are not UTF-8 (TBankConfig::CodePage).
  static TMessageModel PreencherModelo(const QSqlQuery& Query, int TentativasColumn,
                                       const QString& CodePage);

  // Only on the database thread: whether INTEGRACAO has the receipt columns, the sharing
  // columns. Only a yes is kept (per data source): a migration may add them later.
  bool ColunasRecibo(QSqlDatabase& Conn);
  bool ColunasInstancia(QSqlDatabase& Conn);
  // Only on the database thread: the columns of INTEGRACAO, read from an empty result and
  // kept for the optional ones (ENVIAR_APOS, ENVIAR_ATE, MOTIVO).
  const QSet<QString>& SondarColunas(QSqlDatabase& Conn);
  // Whether the last probe of this data source saw Column.
  bool ColunaVista(const QString& Column) const;
  // The pending query; Eu: the rows of a named instance. The producer's time limits are read
  // where the table has them; the columns are probed only with rows in hand, so that an
  // idle cycle costs what it did.
  std::vector<TMessageModel> LerPendentes(QSqlDatabase& Conn, int MaxTentativas,
                                          const TInstancia* Eu);

  TDatabaseConnection& FDB;
  QString FRecibosEm;     // data source seen with the receipt columns; database thread only
  QString FInstanciasEm;  // same, the sharing columns
  // Only on the database thread: the index those two read by, made on their first use.
  void IndiceDestino();
  QString FIndiceEm;       // data source whose DESTINO index was seen
  QSet<QString> FColunas;  // the last probe's columns, upper case; database thread only
  QString FColunasEm;      // the data source of that probe
};
