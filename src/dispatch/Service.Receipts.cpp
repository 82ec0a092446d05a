#include "dispatch/Service.Receipts.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <map>

#include "data/Errors.h"
#include "data/IniFile.h"
#include "data/Model.BankConfig.h"
#include "data/Repository.Config.h"
#include "data/Repository.Integracao.h"
#include "whatsapp/Inject.h"

namespace {

constexpr std::chrono::milliseconds kSoon{500};

// WhatsApp's negative acks (wa-js's ACK enumeration) in the operator's words, with the value.
QString AckText(int Ack) {
  static const std::map<int, const char*> known{
      {-1, "falha no envio"},          {-2, "prazo expirado"},
      {-3, "conteúdo não disponível"}, {-4, "conteúdo grande demais"},
      {-5, "conteúdo não pôde ser enviado"}, {-6, "destinatário inativo"},
      {-7, "versão do destinatário incompatível"}};
  const auto it = known.find(Ack);
  return it == known.end() ? QStringLiteral("ACK %1").arg(Ack)
                           : QStringLiteral("ACK %1: %2").arg(Ack).arg(QString::fromUtf8(it->second));
}

bool KeepsReceipts(const QString& Driver) {
  return Driver != QLatin1String("INI") && Driver != QLatin1String("DBF") &&
         Driver != QLatin1String("PARADOX");
}

// A reply file's value on one line: line breaks as the backslash-n pairs of message files.
QString OneLine(const QString& s) {
  QString r = s;
  r.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
  r.replace(QLatin1Char('\r'), QStringLiteral("\\n"));
  r.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
  return r;
}

// A name safe in a folder: letters, digits, '.', '-' and '_' only.
QString SafeName(const QString& s) {
  QString r;
  for (const QChar c : s)
    r += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('.') ||
                 c == QLatin1Char('-') || c == QLatin1Char('_')
             ? c
             : QLatin1Char('_');
  while (r.startsWith(QLatin1Char('.'))) r.remove(0, 1);
  return r.left(120);
}

// OwnerOnly: the file holds customers' replies, which only the program's user may read.
void SaveAtomically(const QString& Path, const QByteArray& Bytes, bool OwnerOnly = false) {
  QSaveFile f(Path);
  if (!f.open(QIODevice::WriteOnly) ||
      (OwnerOnly && !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) ||
      f.write(Bytes) != Bytes.size() || !f.commit())
    throw EKpError(QStringLiteral("Falha ao gravar %1: %2").arg(Path, f.errorString()));
}

}  // namespace

TRepliesSettings LoadRepliesSettings(const TIniFile& Ini) {
  TRepliesSettings s;
  const QString section = QStringLiteral("Respostas");
  s.Guardar = Ini.ReadBool(section, QStringLiteral("Guardar"), false);
  const int32_t kb = Ini.ReadInteger(section, QStringLiteral("MidiaMaxKB"), -1);
  if (kb >= 0) s.MidiaMaxBytes = qint64(kb) * 1024;
  return s;
}

TReceiptService::TReceiptService(TIntegracaoRepository& ARepository, TConfigRepository& AConfig,
                                 const QString& AJournalPath, const QString& AConfigIni,
                                 std::chrono::milliseconds ARetry,
                                 std::chrono::milliseconds AUnknownFor)
    : FRepository(ARepository),
      FConfig(AConfig),
      FJournalPath(AJournalPath),
      FConfigIni(AConfigIni),
      FRetry(ARetry),
      FUnknownFor(AUnknownFor),
      FThread([this] { Loop(); }) {}

TReceiptService::~TReceiptService() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

void TReceiptService::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}

void TReceiptService::Receive(const TRecibo& Recibo) {
  if (Recibo.IdWhatsApp.isEmpty()) return;
  TItem item;
  item.Recibo = Recibo;
  if (!item.Recibo.Quando.isValid()) item.Recibo.Quando = QDateTime::currentDateTime();
  item.Since = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(FLock);
    FIncoming.push_back(std::move(item));
  }
  FWake.notify_all();
}

void TReceiptService::ReceiveReply(const TIncomingMessage& Msg) {
  TRepliesSettings settings;
  try {
    settings = LoadRepliesSettings(TIniFile::Load(FConfigIni));
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Resposta não guardada: ") + ExceptionMessage(e), true);
    return;
  }
  if (!settings.Guardar) return;
  TItem item;
  item.IsReply = true;
  TResposta& r = item.Resposta;
  r.Remetente = Msg.From;
  r.RemetenteLid = Msg.FromLid;
  r.Texto = Msg.Text;
  r.NomeArquivo = Msg.FileName;
  if (Msg.Media.size() <= settings.MidiaMaxBytes) r.Arquivo = Msg.Media;
  r.Quando = Msg.Timestamp > 0 ? QDateTime::fromSecsSinceEpoch(Msg.Timestamp)
                               : QDateTime::currentDateTime();
  r.IdWhatsApp = Msg.MsgId;
  r.IdCitada = Msg.QuotedMsgId;
  item.Since = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(FLock);
    FIncoming.push_back(std::move(item));
  }
  FWake.notify_all();
}

void TReceiptService::Wake() {
  {
    std::lock_guard lock(FLock);
    ++FAsked;
  }
  FWake.notify_all();
}

void TReceiptService::WaitIdle() {
  std::unique_lock lock(FLock);
  const uint64_t target = ++FAsked;
  FWake.notify_all();
  FIdle.wait(lock, [&] { return FDone >= target || FStop; });
}

size_t TReceiptService::Pending() {
  std::lock_guard lock(FLock);
  return FHeld + FIncoming.size();
}

void TReceiptService::Loop() {
  std::vector<TItem> held;
  try {
    held = LoadJournal();
  } catch (const std::exception& e) {
    DoLog(ExceptionMessage(e), true);
  }
  bool retryDue = !held.empty();
  bool sourceFailed = false;
  for (;;) {
    uint64_t asked = 0;
    bool stop = false;
    size_t before = held.size();
    // A receipt that overtook the mark of its row is tried again soon; a data source that
    // did not answer is left in peace a while.
    const auto now = std::chrono::steady_clock::now();
    const bool fresh = std::any_of(held.begin(), held.end(), [&](const TItem& i) {
      return now - i.Since < std::chrono::seconds(30);
    });
    const auto pause = !sourceFailed && fresh ? std::min(FRetry, kSoon) : FRetry;
    {
      std::unique_lock lock(FLock);
      if (!retryDue)
        FWake.wait_for(lock, pause, [&] { return FStop || !FIncoming.empty() || FAsked > FDone; });
      retryDue = false;
      while (!FIncoming.empty()) {
        held.push_back(std::move(FIncoming.front()));
        FIncoming.pop_front();
      }
      FHeld = held.size();
      asked = FAsked;
      stop = FStop;
    }
    const bool arrived = held.size() != before;
    before = held.size();
    sourceFailed = false;
    if (!stop && !held.empty()) {
      QString driver, folder;
      try {
        const TBankConfig bank = FConfig.LoadBankConfig();
        driver = UpperAscii(bank.DriverID);
        folder = bank.Database;
      } catch (const std::exception& e) {
        driver.clear();
      }
      if (!driver.isEmpty()) {
        // What stays is moved to the front in order; what is done drops out.
        size_t kept = 0, i = 0;
        for (; i < held.size(); ++i) {
          bool done = false;
          if (!WriteOne(held[i], driver, folder, done)) {
            sourceFailed = true;
            break;
          }
          if (!done) {
            if (kept != i) held[kept] = std::move(held[i]);
            ++kept;
          }
          std::lock_guard lock(FLock);
          FHeld = kept + (held.size() - i - 1);
          if (FStop) {
            ++i;
            break;
          }
        }
        for (; i < held.size(); ++i, ++kept)
          if (kept != i) held[kept] = std::move(held[i]);
        held.resize(kept);
      }
    }
    // Only what could not be written now is kept on disk; what was written leaves it.
    if (arrived || held.size() != before || stop) {
      try {
        SaveJournal(held);
      } catch (const std::exception& e) {
        DoLog(ExceptionMessage(e), true);
      }
    }
    {
      std::lock_guard lock(FLock);
      FHeld = held.size();
      FDone = asked;
    }
    FIdle.notify_all();
    if (stop) return;
  }
}

bool TReceiptService::WriteOne(TItem& Item, const QString& Driver, const QString& Folder,
                               bool& Done) {
  Done = false;
  if (!Item.IsReply) {
    if (!KeepsReceipts(Driver)) {
      Done = true;
      return true;
    }
    TIntegracaoRepository::TReciboGravado r;
    try {
      r = FRepository.RegistrarRecibo(Item.Recibo);
    } catch (const std::exception&) {
      return false;
    }
    if (r.Resultado == TIntegracaoRepository::rrDesconhecido) {
      // The mark may still come (the receipt overtook it); a message the account sent from
      // the phone never has a row.
      Done = std::chrono::steady_clock::now() - Item.Since > FUnknownFor;
      return true;
    }
    if (r.Resultado == TIntegracaoRepository::rrGravado && Item.Recibo.Estado == eeErro)
      DoLog(QStringLiteral("[ID %1] O WhatsApp não conseguiu entregar a mensagem → %2 (%3)")
                .arg(r.ID)
                .arg(r.Destino, AckText(Item.Recibo.Ack < 0 ? Item.Recibo.Ack : Item.Recibo.Estado)),
            true);
    Done = true;
    return true;
  }
  const TResposta& reply = Item.Resposta;
  try {
    if (KeepsReceipts(Driver)) {
      const int row = FRepository.GravarResposta(reply);
      DoLog(QStringLiteral("Resposta recebida de %1%2 guardada em INTEGRACAO_RESPOSTAS.")
                .arg(reply.Remetente, row ? QStringLiteral(" ao [ID %1]").arg(row) : QString()),
            false);
    } else {
      WriteReplyFile(reply, Folder);
      DoLog(QStringLiteral("Resposta recebida de %1 guardada na pasta Respostas.")
                .arg(reply.Remetente),
            false);
    }
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Resposta de %1 ainda não guardada: %2")
              .arg(reply.Remetente, ExceptionMessage(e)),
          true);
    return false;
  }
  Done = true;
  return true;
}

void TReceiptService::WriteReplyFile(const TResposta& R, const QString& Folder) {
  if (Folder.isEmpty() || !QFileInfo(Folder).isDir())
    throw EKpError(QStringLiteral("Pasta não encontrada: ") + Folder);
  const QString dir = QDir(Folder).filePath(QStringLiteral("Respostas"));
  if (!QDir().mkpath(dir)) throw EKpError(QStringLiteral("Não foi possível criar a pasta ") + dir);
  const QString base = R.Quando.toString(QStringLiteral("yyyyMMdd-HHmmss-")) +
                       SafeName(R.IdWhatsApp.isEmpty() ? R.Remetente : R.IdWhatsApp);
  QString media;
  if (!R.Arquivo.isEmpty()) {
    media = QDir(dir).filePath(
        base + QLatin1Char('-') +
        SafeName(R.NomeArquivo.isEmpty() ? QStringLiteral("anexo") : R.NomeArquivo));
    SaveAtomically(media, R.Arquivo);
  }
  // The message files' own form: KEY=value lines, CR LF, UTF-8 marked by its byte-order mark.
  QString text = QStringLiteral("[RESPOSTA]\r\n");
  const auto add = [&text](const char* key, const QString& value) {
    text += QLatin1String(key) + QLatin1Char('=') + OneLine(value) + QStringLiteral("\r\n");
  };
  add("REMETENTE", R.Remetente);
  add("REMETENTE_LID", R.RemetenteLid ? QStringLiteral("1") : QStringLiteral("0"));
  add("TEXTO", R.Texto);
  add("ARQUIVO", media);
  add("NOME_ARQUIVO", R.NomeArquivo);
  add("DATA", R.Quando.toString(QStringLiteral("yyyy-MM-dd")));
  add("HORA", R.Quando.toString(QStringLiteral("HH:mm:ss")));
  add("ID_WHATSAPP", R.IdWhatsApp);
  add("ID_CITADA", R.IdCitada);
  SaveAtomically(QDir(dir).filePath(base + QStringLiteral(".ini")),
                 QByteArray("\xEF\xBB\xBF") + text.toUtf8());
}

void TReceiptService::SaveJournal(const std::vector<TItem>& Items) {
  if (FJournalPath.isEmpty()) return;
  if (Items.empty()) {
    if (!QFile::remove(FJournalPath) && QFile::exists(FJournalPath))
      throw EKpError(QStringLiteral("Falha ao apagar ") + FJournalPath);
    return;
  }
  QJsonArray all;
  for (const TItem& i : Items) {
    if (!i.IsReply) {
      all.append(QJsonObject{{QStringLiteral("id"), i.Recibo.IdWhatsApp},
                             {QStringLiteral("estado"), i.Recibo.Estado},
                             {QStringLiteral("ack"), i.Recibo.Ack},
                             {QStringLiteral("quando"), i.Recibo.Quando.toString(Qt::ISODate)}});
      continue;
    }
    const TResposta& r = i.Resposta;
    all.append(QJsonObject{{QStringLiteral("resposta"), r.IdWhatsApp},
                           {QStringLiteral("remetente"), r.Remetente},
                           {QStringLiteral("lid"), r.RemetenteLid},
                           {QStringLiteral("texto"), r.Texto},
                           {QStringLiteral("arquivo"), QString::fromLatin1(r.Arquivo.toBase64())},
                           {QStringLiteral("nome"), r.NomeArquivo},
                           {QStringLiteral("quando"), r.Quando.toString(Qt::ISODate)},
                           {QStringLiteral("citada"), r.IdCitada}});
  }
  SaveAtomically(FJournalPath, QJsonDocument(all).toJson(QJsonDocument::Compact), true);
}

std::vector<TReceiptService::TItem> TReceiptService::LoadJournal() {
  std::vector<TItem> items;
  if (FJournalPath.isEmpty()) return items;
  QFile f(FJournalPath);
  if (!f.open(QIODevice::ReadOnly)) return items;
  const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
  const auto now = std::chrono::steady_clock::now();
  for (const QJsonValue& v : all) {
    const QJsonObject o = v.toObject();
    TItem i;
    i.Since = now;
    if (o.contains(QStringLiteral("resposta"))) {
      i.IsReply = true;
      TResposta& r = i.Resposta;
      r.IdWhatsApp = o.value(QStringLiteral("resposta")).toString();
      r.Remetente = o.value(QStringLiteral("remetente")).toString();
      r.RemetenteLid = o.value(QStringLiteral("lid")).toBool();
      r.Texto = o.value(QStringLiteral("texto")).toString();
      r.Arquivo = QByteArray::fromBase64(o.value(QStringLiteral("arquivo")).toString().toLatin1());
      r.NomeArquivo = o.value(QStringLiteral("nome")).toString();
      r.Quando = QDateTime::fromString(o.value(QStringLiteral("quando")).toString(), Qt::ISODate);
      r.IdCitada = o.value(QStringLiteral("citada")).toString();
    } else {
      i.Recibo.IdWhatsApp = o.value(QStringLiteral("id")).toString();
      i.Recibo.Estado = o.value(QStringLiteral("estado")).toInt();
      i.Recibo.Ack = o.value(QStringLiteral("ack")).toInt();
      i.Recibo.Quando =
          QDateTime::fromString(o.value(QStringLiteral("quando")).toString(), Qt::ISODate);
      if (i.Recibo.IdWhatsApp.isEmpty()) continue;
    }
    items.push_back(std::move(i));
  }
  return items;
}
