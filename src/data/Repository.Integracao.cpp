/*
 * Forwards every repository operation to one message source: the table-file store when the
 * connection opened one, otherwise the SQL table source FSql built on the same connection. Each
 * call goes through OnSource, which hands a task to RunConnected, and Source is chosen inside that
 * task, so the choice matches the connection as it stands at that call rather than being cached.
 * The only state kept here is FSql's record of seen columns, cleared by ConferirArquivo and
 * EsquecerColunas.
 */
#include "Repository.Integracao.h"

#include "Repository.Database.h"
#include "Repository.TableFile.h"

// FSql shares the connection and is the fallback for every driver that opens no table-file store.
TIntegracaoRepository::TIntegracaoRepository(TDatabaseConnection& ADB) : FDB(ADB), FSql(ADB) {}

// The one place that tells the kinds of table apart: the connection opened a table-file
// store for "DBF" and "PARADOX", nothing for the SQL drivers.
TMessageSource& TIntegracaoRepository::Source() {
  // The store pointer is asked for again on every call, so a connection reopened without a store
  // falls back to FSql on the next operation.
  if (TTableFileStore* store = FDB.TableFileStore()) return *store;
  return FSql;
}

// The deduced return type follows f's, so void operations yield void and the others pass their
// result back out through RunConnected.
template <class F>
auto TIntegracaoRepository::OnSource(F&& f) {
  // Calling Source inside the task keeps its rule of running only on the database thread while
  // connected.
  return FDB.RunConnected([&](QSqlDatabase&) { return f(Source()); });
}

bool TIntegracaoRepository::ConferirArquivo() {
  // False means the same file is still open, so the columns FSql recorded stay valid and are kept.
  if (!FDB.RecheckSourceFile()) return false;
  // Only FSql keeps a column record here; the table-file store is not touched.
  FSql.EsquecerColunas();
  return true;
}

TMessageSource::TCan TIntegracaoRepository::Can() const {
  // The cast is needed because OnSource and Source are non-const; the lambda only reads the
  // source's capabilities.
  return const_cast<TIntegracaoRepository*>(this)->OnSource(
      [](TMessageSource& s) { return s.Can(); });
}

std::vector<TMessageModel> TIntegracaoRepository::GetPendentes(int MaxTentativas) {
  // Only this overload calls KnownCodePage before reading; the overload taking Eu goes straight to
  // the source.
  return OnSource([&](TMessageSource& s) {
    // Table files read it too, for a table whose header declares no code page.
    sqltable::KnownCodePage(FDB);
    return s.GetPendentes(MaxTentativas);
  });
}

QByteArray TIntegracaoRepository::GetArquivo(int ID) {
  return OnSource([&](TMessageSource& s) { return s.GetArquivo(ID); });
}

int64_t TIntegracaoRepository::ContarPendentes(int MaxTentativas) {
  return OnSource([&](TMessageSource& s) { return s.ContarPendentes(MaxTentativas); });
}

void TIntegracaoRepository::MarcarProcessado(int ID, const QString& IdWhatsApp,
                                             const QDateTime& Quando) {
  OnSource([&](TMessageSource& s) { s.MarcarProcessado(ID, IdWhatsApp, Quando); });
}

void TIntegracaoRepository::MarcarErro(int ID) {
  OnSource([&](TMessageSource& s) { s.MarcarErro(ID); });
}

void TIntegracaoRepository::GravarMotivo(int ID, const QString& Motivo) {
  OnSource([&](TMessageSource& s) { s.GravarMotivo(ID, Motivo); });
}

void TIntegracaoRepository::IncrementarTentativas(int ID) {
  OnSource([&](TMessageSource& s) { s.IncrementarTentativas(ID); });
}

void TIntegracaoRepository::DevolverTentativa(int ID) {
  OnSource([&](TMessageSource& s) { s.DevolverTentativa(ID); });
}

void TIntegracaoRepository::Deletar(int ID) {
  OnSource([&](TMessageSource& s) { s.Deletar(ID); });
}

void TIntegracaoRepository::LimparAntigos(int DiasRetencao) {
  OnSource([&](TMessageSource& s) { s.LimparAntigos(DiasRetencao); });
}

TMessageSource::TReceiptWritten TIntegracaoRepository::RecordReceipt(const TReceipt& Receipt) {
  return OnSource([&](TMessageSource& s) { return s.RecordReceipt(Receipt); });
}

bool TIntegracaoRepository::HasReceiptColumns() {
  return OnSource([&](TMessageSource& s) { return s.HasReceiptColumns(); });
}

// Touches only FSql's record and does not go through OnSource, so no connection or database-thread
// task is involved.
void TIntegracaoRepository::EsquecerColunas() { FSql.EsquecerColunas(); }

int TIntegracaoRepository::RecordReply(const TReply& Reply) {
  return OnSource([&](TMessageSource& s) { return s.RecordReply(Reply); });
}

std::vector<TMessageSource::TEnviada> TIntegracaoRepository::EnviadasPara(const QString& Destino,
                                                                          const QDateTime& Desde,
                                                                          int Limite) {
  return OnSource([&](TMessageSource& s) { return s.EnviadasPara(Destino, Desde, Limite); });
}

std::pair<int64_t, int64_t> TIntegracaoRepository::ContarEnviadas(const QString& Destino,
                                                                  const QDateTime& DesdeA,
                                                                  const QDateTime& DesdeB) {
  return OnSource([&](TMessageSource& s) { return s.ContarEnviadas(Destino, DesdeA, DesdeB); });
}

std::vector<TMessageModel> TIntegracaoRepository::GetPendentes(int MaxTentativas,
                                                               const TInstancia& Eu) {
  return OnSource([&](TMessageSource& s) { return s.GetPendentes(MaxTentativas, Eu); });
}

int64_t TIntegracaoRepository::ContarPendentes(int MaxTentativas, const TInstancia& Eu) {
  return OnSource([&](TMessageSource& s) { return s.ContarPendentes(MaxTentativas, Eu); });
}

bool TIntegracaoRepository::Reservar(int ID, int MaxTentativas, const TInstancia& Eu) {
  return OnSource([&](TMessageSource& s) { return s.Reservar(ID, MaxTentativas, Eu); });
}

bool TIntegracaoRepository::IniciarEnvio(int ID, const QString& Eu) {
  return OnSource([&](TMessageSource& s) { return s.IniciarEnvio(ID, Eu); });
}

bool TIntegracaoRepository::MarcarErroSeEsgotada(int ID, int MaxTentativas) {
  return OnSource([&](TMessageSource& s) { return s.MarcarErroSeEsgotada(ID, MaxTentativas); });
}

void TIntegracaoRepository::Liberar(int ID, const QString& Eu) {
  OnSource([&](TMessageSource& s) { s.Liberar(ID, Eu); });
}

std::vector<int> TIntegracaoRepository::EnviosInterrompidos(const QString& Eu) {
  return OnSource([&](TMessageSource& s) { return s.EnviosInterrompidos(Eu); });
}

QStringList TIntegracaoRepository::OutrasInstancias(int JanelaSegundos, bool& ComColunas) {
  // The flag is reset first, so a source that never writes it reports false; the lambda writes it
  // by reference on the database thread.
  ComColunas = false;
  return OnSource([&](TMessageSource& s) { return s.OutrasInstancias(JanelaSegundos, ComColunas); });
}

bool TIntegracaoRepository::TemColunasInstancia() {
  return OnSource([&](TMessageSource& s) { return s.TemColunasInstancia(); });
}

void TIntegracaoRepository::Anunciar(const TInstancia& Eu) {
  OnSource([&](TMessageSource& s) { s.Anunciar(Eu); });
}

std::vector<std::pair<QString, int64_t>> TIntegracaoRepository::SemInstancia(int MaxTentativas,
                                                                             int JanelaSegundos) {
  return OnSource([&](TMessageSource& s) { return s.SemInstancia(MaxTentativas, JanelaSegundos); });
}

// The pairs come back from the source unchanged: each row id together with the instance name that
// held it.
std::vector<std::pair<int, QString>> TIntegracaoRepository::MarcarIncertos(const QString& Eu,
                                                                           int IncertoSegundos) {
  return OnSource([&](TMessageSource& s) { return s.MarcarIncertos(Eu, IncertoSegundos); });
}
