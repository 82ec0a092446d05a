// The drop-folder batch: message files read, paced, sent and deleted.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Service.MessageQueue.h"
#include "Service.MessageQueue.Steps.h"
#include "data/Errors.h"
#include "dispatch/MessageFile.h"
#include "dispatch/SendJournal.h"
#include "dispatch/SendWindow.h"
#include "dispatch/Waiter.h"
#include "platform/Platform.File.h"
#include "whatsapp/Service.WhatsApp.h"

using namespace queuesteps;

namespace {

// A producer may open, append and close a message file several times; a file changed this
// recently may not be whole yet.
constexpr std::chrono::seconds kMessageFileSettle{2};

// Journal name of a message file that went out but could not be deleted: its path and its
// message, so that a new message written under the same name is not taken for it.
QString IniJournalSource(const QString& path, const TMessageFile& m) {
  const QByteArray message = (m.Destino + QChar(0) + m.Texto + QChar(0) + m.Arquivo).toUtf8();
  return QStringLiteral("INI|%1|%2")
      .arg(path, QString::fromLatin1(
                     QCryptographicHash::hash(message, QCryptographicHash::Sha256).toHex()));
}

}  // namespace

void TMessageQueueService::ProcessIniFolder(const TAppConfig& App, const TBankConfig& Bank,
                                            const TInstanceConfig& Inst) {
  // "C:\Dados\Saida" as a Windows user writes it in Config.ini.
  const QString folder = QDir::fromNativeSeparators(Bank.Database);
  if (Inst.Compartilhado()) {
    // Nothing in a folder can be claimed by one instance: every instance would send each file.
    FStats.SourceFailed(QStringLiteral("Pasta INI com várias instâncias"));
    DoLog(QStringLiteral("Várias instâncias ([Instancia] Nome em Config.ini) exigem um banco SQL; "
                         "a pasta INI não é enviada enquanto o nome estiver definido."),
          true);
    return;
  }
  const QFileInfo folderInfo(folder);
  if (folder.isEmpty() || !folderInfo.isDir()) {
    const QString why =
        QStringLiteral("Pasta INI não encontrada: ") + QDir::toNativeSeparators(folder);
    FStats.SourceFailed(why);
    DoLog(why, true);
    return;
  }
  // QDir lists an unreadable folder as empty; that is a failure, not "nothing to send".
  if (!platform::CanListFolder(folder)) {
    const QString why =
        QStringLiteral("Não foi possível listar a pasta ") + QDir::toNativeSeparators(folder);
    FStats.SourceFailed(why);
    throw EKpError(why);
  }

  QDir dir(folder);
  // Entries of message files that are gone by now (removed by hand) are dropped.
  if (FJournal) {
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
  // "*.ini" by hand: a name filter is a regular expression, and the MinGW runtime crashes
  // when a thread that used one ends (Windows).
  QFileInfoList files;
  for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted))
    if (f.fileName().endsWith(QLatin1String(".ini"), Qt::CaseInsensitive)) files.append(f);
  FStats.SourceAnswered(int64_t(files.size()));
  if (files.isEmpty() || JanelaFechada(files.size())) return;
  DoLog(QStringLiteral("%1 arquivo(s) INI encontrado(s).").arg(files.size()), false);

  bool unavailableBefore = false;  // the previous file met WhatsApp unavailable
  for (qsizetype i = 0; i < files.size(); ++i) {
    const QFileInfo& file = files[i];
    if (Gate(int64_t(files.size() - i), Inst, false, kLostDuringFolder) == TStep::Stop) return;
    const QString name = file.fileName();
    const QString path = file.filePath();
    TMessageFile msg;
    TMessageFileState state;
    try {
      msg = ReadMessageFile(path, &state);
    } catch (const EMessageFileBusy& e) {
      // Its producer is not done with it: no error, it is read again next cycle.
      DoLog(QStringLiteral("Arquivo INI \"%1\": %2; fica para o próximo ciclo.")
                .arg(name, e.Message()),
            false);
      continue;
    } catch (const std::exception& e) {
      DoLog(QStringLiteral("Erro ao ler arquivo INI \"%1\": %2").arg(name, MessageOf(e)), true);
      continue;
    }
    const auto age = FWaiter->Now() - state.Modified;
    if (age < kMessageFileSettle && age > -kMessageFileSettle) {
      DoLog(QStringLiteral("Arquivo INI \"%1\" alterado há menos de %2 segundos; fica para o "
                           "próximo ciclo.")
                .arg(name)
                .arg(kMessageFileSettle.count()),
            false);
      continue;
    }
    const QString journalSource = IniJournalSource(path, msg);
    if (FJournal && FJournal->Contains(journalSource, 0)) {
      // Already sent by an earlier cycle: only its deletion is still owed.
      if (QFile::remove(path) || !QFileInfo::exists(path)) {
        try {
          FJournal->Remove({journalSource, 0, TSendJournal::joDeletar, QString()});
        } catch (const std::exception&) {
        }
      } else {
        DoLog(QStringLiteral("Arquivo INI já enviado, mas não pôde ser apagado: \"%1\" (não será "
                             "reenviado).")
                  .arg(name),
              true);
      }
      continue;
    }
    const QString digits = SomenteDigitos(msg.Destino);
    if (digits.isEmpty()) {
      DoLog(QStringLiteral("Arquivo INI sem DESTINO válido: ") + name, true);
      continue;
    }
    // Like a rejected file, an expired or unreadable one stays and is told again each cycle.
    const TPrazo prazo = AvaliarPrazos(msg.EnviarApos, msg.EnviarAte, AgoraNoFuso());
    if (prazo.Estado == TPrazo::peAguardar) continue;
    if (prazo.Estado != TPrazo::peEnviar) {
      DoLog(QStringLiteral("Arquivo INI \"%1\" não enviado: %2.").arg(name, prazo.Motivo), true);
      continue;
    }
    const QString texto = ExpandLineBreaks(msg.Texto);
    const QString address = WhatsAppAddress(digits, App.Add55);

    if (!Pause(App, Inst)) return;  // shutting down

    try {
      const QFileInfo attachment(msg.Arquivo);
      const bool withFile = !msg.Arquivo.isEmpty() && attachment.isFile();
      if (withFile) CheckAttachmentSize(attachment.size(), attachment.fileName());
      const bool sent = SendTo(address, texto, withFile ? msg.Arquivo : QString(), nullptr);
      if (sent) {
        FStats.Sent();
        FStats.RowDone();
        DoLog(QStringLiteral("INI enviado → %1 (%2)").arg(msg.Destino, name), false);
        unavailableBefore = false;
        RecordFile(path, state, journalSource);
      } else {
        FStats.Failed();
        DoLog(QStringLiteral("Falha ao enviar INI → ") + msg.Destino, true);
      }
    } catch (const EWhatsAppUnavailable& e) {
      // The file stays for a later cycle. One file's trouble must not hold the others back:
      // the batch stops only when the next file meets it too.
      DoLog(QStringLiteral("Erro ao processar INI \"%1\": %2").arg(name, MessageOf(e)), true);
      if (!unavailableBefore && FWhatsApp.IsAuthenticated()) {
        unavailableBefore = true;
        continue;
      }
      DoLog(QStringLiteral("WhatsApp indisponível: envio interrompido até o próximo ciclo."), true);
      return;
    } catch (const std::exception& e) {
      FStats.Failed();
      DoLog(QStringLiteral("Erro ao processar INI \"%1\": %2").arg(name, MessageOf(e)), true);
    }
  }
}

// A message file that went out is deleted; one that cannot be is journaled, so that it never
// goes out again.
void TMessageQueueService::RecordFile(const QString& path, const TMessageFileState& state,
                                      const QString& journalSource) {
  const QString name = QFileInfo(path).fileName();
  QFile removal(path);
  if (!IsSameMessageFile(path, state)) {
    // The producer wrote a new message under this name while we sent the old one.
    if (QFileInfo::exists(path))
      DoLog(QStringLiteral("Arquivo INI \"%1\" foi substituído durante o envio; a nova "
                           "mensagem fica para o próximo ciclo.")
                .arg(name),
            false);
  } else if (!removal.remove() && QFileInfo::exists(path)) {
    // Left as it is, the file would go out again with every cycle.
    QString why = removal.errorString();
    if (FJournal) {
      try {
        // An earlier message under the same name was overwritten by this one.
        const QString samePath =
            journalSource.left(journalSource.lastIndexOf(QLatin1Char('|')) + 1);
        for (const TSendJournal::TEntry& e : FJournal->Entries())
          if (e.Source.startsWith(samePath)) FJournal->Remove(e);
        FJournal->Add({journalSource, 0, TSendJournal::joDeletar, QString()});
        why += QStringLiteral("; ele não será reenviado");
      } catch (const std::exception& e) {
        why += QStringLiteral("; diário de envios não gravado: ") + MessageOf(e);
      }
    }
    DoLog(QStringLiteral("Não foi possível apagar o arquivo INI \"%1\" após o envio: %2.")
              .arg(name, why),
          true);
  }
}
