/*
 * Default answers of TMessageSource for sources without receipts, send counts or claims. Reads
 * return empty values, writes do nothing, and each multi-instance claim operation raises EKpError
 * with the text of SharedRefusal. SharedRefusal is virtual, so a subclass can change the refusal
 * text that RefuseShared raises.
 */
#include "Repository.Source.h"

#include "Errors.h"

// What a source without receipts, policy counts or claims answers.

int64_t TMessageSource::ContarPendentes(int MaxTentativas) {
  // The full pending list is built only to be measured, so the cost of the count grows with the
  // backlog.
  return int64_t(GetPendentes(MaxTentativas).size());
}

QByteArray TMessageSource::GetArquivo(int) { return {}; }

void TMessageSource::GravarMotivo(int, const QString&) {}

// Returns a default TReceiptWritten: Resultado is rrDesconhecido and ID is 0.
TMessageSource::TReceiptWritten TMessageSource::RecordReceipt(const TReceipt&) { return {}; }

bool TMessageSource::HasReceiptColumns() { return false; }

// This default raises instead of returning 0, because 0 would read as a reply stored without a
// quoted row.
int TMessageSource::RecordReply(const TReply&) {
  throw EKpError(QStringLiteral("Esta fonte de mensagens não guarda respostas."));
}

std::vector<TMessageSource::TEnviada> TMessageSource::EnviadasPara(const QString&,
                                                                   const QDateTime&, int) {
  return {};
}

std::pair<int64_t, int64_t> TMessageSource::ContarEnviadas(const QString&, const QDateTime&,
                                                           const QDateTime&) {
  return {0, 0};
}

QString TMessageSource::SharedRefusal() const {
  return QStringLiteral("Várias instâncias ([Instancia] Nome em Config.ini) exigem um banco SQL.");
}

void TMessageSource::RefuseShared() const { throw EKpError(SharedRefusal()); }

// Each of these ends in RefuseShared, which is [[noreturn]], so no return statement follows.
std::vector<TMessageModel> TMessageSource::GetPendentes(int, const TInstancia&) { RefuseShared(); }
int64_t TMessageSource::ContarPendentes(int, const TInstancia&) { RefuseShared(); }
bool TMessageSource::Reservar(int, int, const TInstancia&) { RefuseShared(); }
bool TMessageSource::IniciarEnvio(int, const QString&) { RefuseShared(); }
bool TMessageSource::MarcarErroSeEsgotada(int, int) { RefuseShared(); }
void TMessageSource::Liberar(int, const QString&) { RefuseShared(); }
std::vector<int> TMessageSource::EnviosInterrompidos(const QString&) { RefuseShared(); }
void TMessageSource::Anunciar(const TInstancia&) { RefuseShared(); }
std::vector<std::pair<QString, int64_t>> TMessageSource::SemInstancia(int, int) {
  RefuseShared();
}
std::vector<std::pair<int, QString>> TMessageSource::MarcarIncertos(const QString&, int) {
  RefuseShared();
}

// This one answers rather than refusing. ComColunas false tells the caller the instance columns
// are absent, so a single instance can ask without catching an exception.
QStringList TMessageSource::OutrasInstancias(int, bool& ComColunas) {
  ComColunas = false;
  return {};
}

bool TMessageSource::TemColunasInstancia() { return false; }
