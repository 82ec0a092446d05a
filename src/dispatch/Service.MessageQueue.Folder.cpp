// The drop-folder batch: message files listed, then each read, paced, sent and deleted on
// the rows' one path (Service.MessageQueue.Rows.cpp).
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Service.MessageQueue.h"
#include "Service.MessageQueue.Steps.h"
#include "data/Errors.h"
#include "dispatch/MessageFile.h"
#include "dispatch/MessageFolderSource.h"
#include "dispatch/SendJournal.h"
#include "dispatch/Waiter.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace queuesteps;

namespace {

// A producer may open, append and close a message file several times; a file changed this
// recently may not be whole yet.
constexpr std::chrono::seconds kMessageFileSettle{2};

}  // namespace

void TMessageQueueService::ProcessIniFolder(const TAppConfig& App, const TBankConfig& Bank,
                                            const TInstanceConfig& Inst) {
  // "C:\Dados\Saida" as a Windows user writes it in Config.ini.
  TMessageFolderSource folder(QDir::fromNativeSeparators(Bank.Database));
  if (Inst.Compartilhado()) {
    // Nothing in a folder can be claimed by one instance: every instance would send each file.
    FStats.SourceFailed(QStringLiteral("Pasta INI com várias instâncias"));
    DoLog(folder.SharedRefusal(), true);
    return;
  }
  if (!folder.Exists()) {
    const QString why =
        QStringLiteral("Pasta INI não encontrada: ") + QDir::toNativeSeparators(folder.Folder());
    FStats.SourceFailed(why);
    DoLog(why, true);
    return;
  }
  if (!folder.CanList()) {
    const QString why = QStringLiteral("Não foi possível listar a pasta ") +
                        QDir::toNativeSeparators(folder.Folder());
    FStats.SourceFailed(why);
    throw EKpError(why);
  }

  // Entries of message files that are gone by now (removed by hand) are dropped.
  if (FJournal) {
    const QDir dir(folder.Folder());
    for (const TSendJournal::TEntry& e : FJournal->Entries()) {
      if (!e.Source.startsWith(QStringLiteral("INI|"))) continue;
      const QString path = e.Source.mid(4).section(QLatin1Char('|'), 0, -2);
      if (QFileInfo(path).dir() == dir && !QFileInfo::exists(path)) {
        try {
          FJournal->Remove(e);
        } catch (const std::exception&) {
        }
      }
    }
  }
  std::vector<TMessageModel> files = folder.GetPendentes(0);
  FStats.SourceAnswered(int64_t(files.size()));
  if (files.empty() || JanelaFechada(int64_t(files.size()))) return;
  DoLog(QStringLiteral("%1 arquivo(s) INI encontrado(s).").arg(files.size()), false);

  TBatch b{App, Inst, folder.Can()};
  b.Folder = &folder;
  b.LostLine = kLostDuringFolder;
  RunRows(b, files);
}

TMessageQueueService::TStep TMessageQueueService::ReadFile(TBatch& B, TMessageModel& Row) {
  if (!B.Folder) return TStep::Go;
  TMessageFolderSource& folder = *B.Folder;
  const QString name = folder.File(Row.ID).fileName();
  try {
    folder.Ler(Row);
  } catch (const EMessageFileBusy& e) {
    // Its producer is not done with it: no error, it is read again next cycle.
    DoLog(QStringLiteral("Arquivo INI \"%1\": %2; fica para o próximo ciclo.")
              .arg(name, e.Message()),
          false);
    return TStep::Skip;
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Erro ao ler arquivo INI \"%1\": %2").arg(name, MessageOf(e)), true);
    return TStep::Skip;
  }
  const auto age = FWaiter->Now() - folder.State(Row.ID).Modified;
  if (age < kMessageFileSettle && age > -kMessageFileSettle) {
    DoLog(QStringLiteral("Arquivo INI \"%1\" alterado há menos de %2 segundos; fica para o "
                         "próximo ciclo.")
              .arg(name)
              .arg(kMessageFileSettle.count()),
          false);
    return TStep::Skip;
  }
  const QString journalName = folder.JournalName(Row.ID);
  if (FJournal && FJournal->Contains(journalName, 0)) {
    // Already sent by an earlier cycle: only its deletion is still owed.
    const QString path = folder.File(Row.ID).filePath();
    if (QFile::remove(path) || !QFileInfo::exists(path)) {
      try {
        FJournal->Remove({journalName, 0, TSendJournal::joDeletar, QString()});
      } catch (const std::exception&) {
      }
    } else {
      DoLog(QStringLiteral("Arquivo INI já enviado, mas não pôde ser apagado: \"%1\" (não será "
                           "reenviado).")
                .arg(name),
            true);
    }
    return TStep::Skip;
  }
  if (SomenteDigitos(Row.Destino).isEmpty()) {
    DoLog(QStringLiteral("Arquivo INI sem DESTINO válido: ") + name, true);
    return TStep::Skip;
  }
  return TStep::Go;
}

TMessageQueueService::TStep TMessageQueueService::SendFileAndRecord(TBatch& B,
                                                                   const TMessageModel& Row) {
  const QString name = B.Folder->File(Row.ID).fileName();
  try {
    const QFileInfo attachment(Row.NomeArquivo);
    const bool withFile = !Row.NomeArquivo.isEmpty() && attachment.isFile();
    if (withFile) CheckAttachmentSize(attachment.size(), attachment.fileName());
    const bool sent = SendTo(WhatsAppAddress(SomenteDigitos(Row.Destino), B.App.Add55),
                             ExpandLineBreaks(Row.Texto), withFile ? Row.NomeArquivo : QString(),
                             nullptr);
    if (sent) {
      FStats.Sent();
      FStats.RowDone();
      DoLog(QStringLiteral("INI enviado → %1 (%2)").arg(Row.Destino, name), false);
      B.FileUnavailable = false;
      RecordFile(*B.Folder, Row.ID);
    } else {
      FStats.Failed();
      DoLog(QStringLiteral("Falha ao enviar INI → ") + Row.Destino, true);
    }
  } catch (const EWhatsAppUnavailable& e) {
    // The file stays for a later cycle. One file's trouble must not hold the others back:
    // the batch stops only when the next file meets it too.
    DoLog(QStringLiteral("Erro ao processar INI \"%1\": %2").arg(name, MessageOf(e)), true);
    if (!B.FileUnavailable && FWhatsApp.IsAuthenticated()) {
      B.FileUnavailable = true;
      return TStep::Skip;
    }
    DoLog(QStringLiteral("WhatsApp indisponível: envio interrompido até o próximo ciclo."), true);
    return TStep::Stop;
  } catch (const std::exception& e) {
    FStats.Failed();
    DoLog(QStringLiteral("Erro ao processar INI \"%1\": %2").arg(name, MessageOf(e)), true);
  }
  return TStep::Go;
}

// A message file that went out is deleted; one that cannot be is journaled, so that it never
// goes out again.
void TMessageQueueService::RecordFile(TMessageFolderSource& Folder, int ID) {
  const QString name = Folder.File(ID).fileName();
  QString why;
  switch (Folder.Remove(ID, &why)) {
    case TMessageFolderSource::rmRemoved:
      return;
    case TMessageFolderSource::rmReplaced:
      // The producer wrote a new message under this name while we sent the old one.
      if (Folder.File(ID).exists())
        DoLog(QStringLiteral("Arquivo INI \"%1\" foi substituído durante o envio; a nova "
                             "mensagem fica para o próximo ciclo.")
                  .arg(name),
              false);
      return;
    case TMessageFolderSource::rmFailed:
      break;
  }
  // Left as it is, the file would go out again with every cycle.
  if (FJournal) {
    const QString journalName = Folder.JournalName(ID);
    try {
      // An earlier message under the same name was overwritten by this one.
      const QString samePath = journalName.left(journalName.lastIndexOf(QLatin1Char('|')) + 1);
      for (const TSendJournal::TEntry& e : FJournal->Entries())
        if (e.Source.startsWith(samePath)) FJournal->Remove(e);
      FJournal->Add({journalName, 0, TSendJournal::joDeletar, QString()});
      why += QStringLiteral("; ele não será reenviado");
    } catch (const std::exception& e) {
      why += QStringLiteral("; diário de envios não gravado: ") + MessageOf(e);
    }
  }
  DoLog(QStringLiteral("Não foi possível apagar o arquivo INI \"%1\" após o envio: %2.")
            .arg(name, why),
        true);
}
