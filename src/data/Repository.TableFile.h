#pragma once

#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "Model.Message.h"
#include "Repository.Source.h"

// The integration table kept as a dBase (INTEGRACAO.dbf) or Paradox (INTEGRACAO.db) file
// in a folder. Columns: ID, DESTINO, TEXTO, NOME_ARQ, STATUS, DT_PROC, HR_PROC ("hh:nn:ss"),
// TENTATIVAS; no attachment bytes. Every operation opens the file, locks it, works and
// closes it, so the producing program can append between two operations.
// Failures raise EKpError with a clear message. The table keeps no receipts, replies, reasons
// or WhatsApp ids, and no claims: one instance sends from it.
class TTableFileStore : public TMessageSource {
 public:
  TCan Can() const override { return {}; }
  using TMessageSource::ContarPendentes;
  using TMessageSource::GetPendentes;
  int RecordReply(const TReply& Reply) override;
  // The table file every operation opens.
  const QString& TablePath() const { return FTablePath; }

 protected:
  explicit TTableFileStore(QString Path) : FTablePath(std::move(Path)) {}
  QString SharedRefusal() const override;

 private:
  QString FTablePath;
};

// DriverCode is "DBF" or "PARADOX" (upper-cased); Folder holds the table file. CodePage
// (TBankConfig::CodePage) is that of the text when the table's header declares none.
// Raises EKpError when the folder or the table file is missing.
std::unique_ptr<TTableFileStore> OpenTableFileStore(const QString& DriverCode, const QString& Folder,
                                                    const QString& CodePage = QString());

// Creates an empty INTEGRACAO table file in Folder. Raises EKpError on failure.
void CreateDbfIntegracao(const QString& Folder);
void CreateParadoxIntegracao(const QString& Folder);
