#pragma once

#include <QSet>
#include <QString>

#include "Repository.Source.h"

class TDatabaseConnection;
class QSqlDatabase;
class QSqlQuery;
class TBoundQuery;
class QVariant;
struct TBankConfig;

// INTEGRACAO in a SQL database, the hand-over table of the producing system. Every operation
// first reopens a closed connection with the configuration of the last connect; failures
// raise EKpError with the database layer's message. Parts: the outbox
// (Repository.SqlTable.cpp), receipts and replies (.Receipts), the sending policy's counts
// (.Policy), the claims of several instances (.Claims).
class TSqlTableSource final : public TMessageSource {
 public:
  explicit TSqlTableSource(TDatabaseConnection& ADB);

  TCan Can() const override;

  std::vector<TMessageModel> GetPendentes(int MaxTentativas) override;
  QByteArray GetArquivo(int ID) override;
  int64_t ContarPendentes(int MaxTentativas) override;
  // The mark carries IdWhatsApp where the table has the receipt columns.
  void MarcarProcessado(int ID, const QString& IdWhatsApp = QString(),
                        const QDateTime& Quando = QDateTime()) override;
  void MarcarErro(int ID) override;
  // Writes MOTIVO (cut to its width), adding the column by its migration the first time;
  // MarcarProcessado clears it.
  void GravarMotivo(int ID, const QString& Motivo) override;
  void IncrementarTentativas(int ID) override;
  void DevolverTentativa(int ID) override;
  void Deletar(int ID) override;
  void LimparAntigos(int DiasRetencao) override;

  TReceiptWritten RecordReceipt(const TReceipt& Receipt) override;
  // Raises EKpSourceDown when the server is gone.
  bool HasReceiptColumns() override;
  // Forgets which columns were seen (the table was recreated).
  void EsquecerColunas();
  int RecordReply(const TReply& Reply) override;

  std::vector<TEnviada> EnviadasPara(const QString& Destino, const QDateTime& Desde,
                                     int Limite) override;
  std::pair<int64_t, int64_t> ContarEnviadas(const QString& Destino, const QDateTime& DesdeA,
                                             const QDateTime& DesdeB) override;

  std::vector<TMessageModel> GetPendentes(int MaxTentativas, const TInstancia& Eu) override;
  int64_t ContarPendentes(int MaxTentativas, const TInstancia& Eu) override;
  bool Reservar(int ID, int MaxTentativas, const TInstancia& Eu) override;
  bool IniciarEnvio(int ID, const QString& Eu) override;
  bool MarcarErroSeEsgotada(int ID, int MaxTentativas) override;
  void Liberar(int ID, const QString& Eu) override;
  std::vector<int> EnviosInterrompidos(const QString& Eu) override;
  QStringList OutrasInstancias(int JanelaSegundos, bool& ComColunas) override;
  bool TemColunasInstancia() override;
  void Anunciar(const TInstancia& Eu) override;
  std::vector<std::pair<QString, int64_t>> SemInstancia(int MaxTentativas,
                                                        int JanelaSegundos) override;
  std::vector<std::pair<int, QString>> MarcarIncertos(const QString& Eu,
                                                      int IncertoSegundos) override;

 private:
  // CodePage: of text that comes as bytes which are not UTF-8 (TBankConfig::CodePage).
  static TMessageModel PreencherModelo(const QSqlQuery& Query, int TentativasColumn,
                                       const QString& CodePage);

  // Only on the database thread: whether INTEGRACAO has the receipt columns, the sharing
  // columns. Only a yes is kept (per data source): a migration may add them later.
  bool ReceiptColumns(QSqlDatabase& Conn);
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
  QString FReceiptColumnsIn;     // data source seen with the receipt columns; database thread only
  QString FInstanciasEm;  // same, the sharing columns
  // Only on the database thread: the index those two read by, made on their first use.
  void IndiceDestino();
  QString FIndiceEm;       // data source whose DESTINO index was seen
  QSet<QString> FColunas;  // the last probe's columns, upper case; database thread only
  QString FColunasEm;      // the data source of that probe
};

// What the parts of TSqlTableSource share.
namespace sqltable {
extern const QString kContarPendentes;
// Rows for this instance: routed to it or to nobody; and nobody else's claim (%1: the clock).
extern const QString kRoteada;
extern const QString kLivre;
// Text that comes as bytes is UTF-8 when valid, otherwise the producer's code page.
QString TextOf(const QVariant& v, const QString& CodePage);
int IntOf(const QVariant& v);
// The data source a cache was filled from.
QString SourceOf(const TBankConfig& cfg);
// The database server's clock, in seconds since 2020-01-01.
QString AgoraSql(const QString& code);
void BindInstancia(TBoundQuery& q, const TInstancia& Eu);
// [Banco] CodePage of the connection; raises EKpError for a name nobody knows.
QString KnownCodePage(TDatabaseConnection& db);
}  // namespace sqltable
