#pragma once

#include <QFileInfo>
#include <QString>
#include <vector>

#include "data/Repository.Source.h"
#include "dispatch/MessageFile.h"

// The drop folder as a source: each "*.ini" file is one message (MessageFile.h), listed by
// GetPendentes with IDs 1, 2... in listing order and read only when its turn comes (Ler), so
// that a file its producer finishes meanwhile is read whole. A sent file is deleted, never
// marked; a file that fails stays and is judged again next cycle. It keeps no attempts,
// receipts or claims: one instance sends from a folder.
class TMessageFolderSource final : public TMessageSource {
 public:
  explicit TMessageFolderSource(const QString& AFolder);

  TCan Can() const override;
  // Why a folder cannot be sent from by several instances.
  QString SharedRefusal() const override;
  const QString& Folder() const { return FFolder; }
  bool Exists() const;
  // QDir lists an unreadable folder as empty; that is a failure, not "nothing to send".
  bool CanList() const;

  using TMessageSource::GetPendentes;
  std::vector<TMessageModel> GetPendentes(int MaxTentativas) override;
  // Reads the file of Row.ID into Row: DESTINO and TEXTO as written, ARQUIVO in NomeArquivo,
  // the time limits in EnviarApos / EnviarAte. Raises EMessageFileBusy while its producer
  // still writes it, EKpError when it cannot be read.
  void Ler(TMessageModel& Row);
  const QFileInfo& File(int ID) const { return FRows.at(size_t(ID - 1)).Info; }
  const TMessageFileState& State(int ID) const { return FRows.at(size_t(ID - 1)).State; }
  // The name of a read file in the send journal: its path and its message, so that a new
  // message written under the same name is not taken for it.
  QString JournalName(int ID) const;

  enum TRemoval { rmRemoved, rmReplaced, rmFailed };
  // Deletes a sent file unless its producer wrote a new message under its name meanwhile
  // (rmReplaced). Why receives the reason of rmFailed.
  TRemoval Remove(int ID, QString* Why = nullptr);

  // A sent file is deleted (raises EKpError when it cannot be).
  void MarcarProcessado(int ID, const QString& IdWhatsApp = QString(),
                        const QDateTime& Quando = QDateTime()) override;
  void Deletar(int ID) override;
  // A file that failed stays as it is and is told again each cycle.
  void MarcarErro(int) override {}
  void IncrementarTentativas(int) override {}
  void DevolverTentativa(int) override {}
  void LimparAntigos(int) override {}

 private:
  struct TRow {
    QFileInfo Info;
    TMessageFileState State;
    TMessageFile Message;
  };
  QString FFolder;
  std::vector<TRow> FRows;
};
