/*
 * Carries WhatsApp delivery receipts and incoming replies from the reporting threads into the data
 * source through one writer thread. Receive and ReceiveReply queue items in FIncoming under FLock.
 * Loop, started once by Start, moves them into its held list and journals each before any write.
 * It then writes receipts onto integration rows and replies to INTEGRACAO_RESPOSTAS or a Respostas
 * folder, pacing statements with Spend. An item leaves the journal when done, or goes to the
 * dead-letter file after kItemTries refusals. Wake and WaitIdle request passes, which are counted
 * through FAsked and FDone.
 */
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
#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"
#include "data/Repository.Config.h"
#include "data/Repository.Dialect.h"
#include "data/Repository.Integracao.h"
#include "data/TextEncoding.h"
#include "dispatch/Service.MessageQueue.h"
#include "whatsapp/Inject.h"

namespace {

// WhatsApp's negative acks (wa-js's ACK enumeration) in the operator's words, with the value.
QString AckText(int Ack) {
  // The map is built once, on the first call. Example: -4 gives "ACK -4: conteúdo grande demais";
  // a value outside the map, such as 3, gives just "ACK 3".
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
  return SourceKeepsReceipts(Driver);
}

// A reply file's value on one line: line breaks as the backslash-n pairs of message files.
QString OneLine(const QString& s) {
  QString r = s;
  // CR LF is replaced first so that it becomes one backslash-n pair, not two. A lone CR or LF then
  // becomes one pair as well.
  r.replace(QStringLiteral("\r\n"), QStringLiteral("\\n"));
  r.replace(QLatin1Char('\r'), QStringLiteral("\\n"));
  r.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
  return r;
}

// A name safe in a folder: letters, digits, '.', '-' and '_' only.
QString SafeName(const QString& s) {
  QString r;
  // Non-ASCII letters count as unsafe too. Example: "../x y.jpg" gives ".._x_y.jpg", and stripping
  // the leading dots leaves "_x_y.jpg". The result is cut to 120 characters.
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
  // QSaveFile writes to a temporary file and replaces Path only on commit. Any failure leaves an
  // existing file untouched and throws with the file's error text.
  QSaveFile f(Path);
  if (!f.open(QIODevice::WriteOnly) ||
      (OwnerOnly && !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) ||
      f.write(Bytes) != Bytes.size() || !f.commit())
    throw EKpError(QStringLiteral("Falha ao gravar %1: %2").arg(Path, f.errorString()));
}

// One held item as the journal and the dead-letter file keep it.
QJsonObject ItemJson(bool IsReply, const TReceipt& Receipt, const TReply& r) {
  // On reading, a reply is recognised by its "resposta" key, so a receipt's object must never
  // carry that key. Media is stored as base64 and only when non-empty. Hold passes a copy without
  // media, so journal lines stay small.
  if (!IsReply)
    return QJsonObject{{QStringLiteral("id"), Receipt.IdWhatsApp},
                       {QStringLiteral("estado"), Receipt.Estado},
                       {QStringLiteral("ack"), Receipt.Ack},
                       {QStringLiteral("quando"), Receipt.Quando.toString(Qt::ISODate)}};
  QJsonObject o{{QStringLiteral("resposta"), r.IdWhatsApp},
                {QStringLiteral("remetente"), r.Remetente},
                {QStringLiteral("lid"), r.RemetenteLid},
                {QStringLiteral("texto"), r.Texto},
                {QStringLiteral("nome"), r.NomeArquivo},
                {QStringLiteral("quando"), r.Quando.toString(Qt::ISODate)},
                {QStringLiteral("citada"), r.IdCitada}};
  if (!r.Arquivo.isEmpty())
    o.insert(QStringLiteral("arquivo"), QString::fromLatin1(r.Arquivo.toBase64()));
  return o;
}

// False for a receipt without its WhatsApp id.
bool ItemFromJson(const QJsonObject& o, bool& IsReply, TReceipt& Receipt, TReply& r) {
  // Absent keys read as empty strings, false or 0, and a bad time reads as an invalid QDateTime. A
  // reply is accepted whatever it holds; only a receipt needs its id.
  IsReply = o.contains(QStringLiteral("resposta"));
  if (IsReply) {
    r.IdWhatsApp = o.value(QStringLiteral("resposta")).toString();
    r.Remetente = o.value(QStringLiteral("remetente")).toString();
    r.RemetenteLid = o.value(QStringLiteral("lid")).toBool();
    r.Texto = o.value(QStringLiteral("texto")).toString();
    r.Arquivo = QByteArray::fromBase64(o.value(QStringLiteral("arquivo")).toString().toLatin1());
    r.NomeArquivo = o.value(QStringLiteral("nome")).toString();
    r.Quando = QDateTime::fromString(o.value(QStringLiteral("quando")).toString(), Qt::ISODate);
    r.IdCitada = o.value(QStringLiteral("citada")).toString();
    return true;
  }
  Receipt.IdWhatsApp = o.value(QStringLiteral("id")).toString();
  Receipt.Estado = o.value(QStringLiteral("estado")).toInt();
  Receipt.Ack = o.value(QStringLiteral("ack")).toInt();
  Receipt.Quando = QDateTime::fromString(o.value(QStringLiteral("quando")).toString(), Qt::ISODate);
  return !Receipt.IdWhatsApp.isEmpty();
}

}  // namespace

TReceiptService::TReceiptService(TIntegracaoRepository& ARepository, TConfigRepository& AConfig,
                                 const QString& AJournalPath,
                                 std::chrono::milliseconds ARetry,
                                 std::chrono::milliseconds AUnknownRetry)
    : FRepository(ARepository),
      FConfig(AConfig),
      FJournalPath(AJournalPath),
      FRetry(ARetry),
      FUnknownRetry(AUnknownRetry),
      FJournal(AJournalPath.isEmpty() ? nullptr : std::make_unique<TReceiptJournal>(AJournalPath)) {
  // Loaded before the writer starts, so that Pending counts them from the first moment.
  try {
    // A load failure does not stop construction. Its text is kept and logged by Loop when it
    // starts.
    FLoaded = LoadJournal();
  } catch (const std::exception& e) {
    FLoadError = ExceptionMessage(e);
  }
  FHeld = FLoaded.size();
}

void TReceiptService::Start() {
  // Starts the writer at most once, and never after the destructor has set FStop.
  std::lock_guard lock(FLock);
  if (FStarted || FStop) return;
  FStarted = true;
  FThread = std::thread([this] { Loop(); });
}

TReceiptService::~TReceiptService() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FIdle.notify_all();
  if (FThread.joinable()) FThread.join();
  // The writer is gone (or never ran): what came after its last turn joins the journal here.
  std::deque<TItem> late;
  size_t held = 0;
  {
    std::lock_guard lock(FLock);
    late.swap(FIncoming);
    // held is what the writer still had plus the late items. Items that were loaded but never
    // taken by a writer have been in FHeld since the constructor.
    held = FHeld + late.size();
  }
  // Hold journals each late item, so receipts that came after the last pass are replayed at the
  // next start. Without a journal, Hold does nothing.
  for (TItem& item : late) Hold(item);
  if (FJournal && !late.empty()) {
    try {
      FJournal->Flush();
    } catch (const std::exception& e) {
      DoLog(ExceptionMessage(e), true);
    }
  }
  if (FJournal && held > 0)
    DoLog(QStringLiteral("%1 recibo(s)/resposta(s) aguardam no diário para o próximo início.")
              .arg(held),
          false);
}

void TReceiptService::DoLog(const QString& Msg, bool IsError) {
  if (OnLog) OnLog(Msg, IsError);
}

QString TReceiptService::DeadLetterPath() const {
  if (FJournalPath.isEmpty()) return QString();
  // The dead-letter file lies beside the journal file. Without a journal there is no such file,
  // and SetAside reports the item as stored nowhere.
  return QFileInfo(FJournalPath).dir().filePath(QStringLiteral("recibos-descartados.jsonl"));
}

void TReceiptService::Receive(const TReceipt& Receipt) {
  // A receipt without an id could never be matched to a row, so it is dropped here instead of
  // being queued. A missing time becomes now, and Since starts the item's wait clock.
  if (Receipt.IdWhatsApp.isEmpty()) return;
  TItem item;
  item.Receipt = Receipt;
  if (!item.Receipt.Quando.isValid()) item.Receipt.Quando = QDateTime::currentDateTime();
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
    // Settings are read for each reply, so a change to Guardar or MidiaMaxBytes applies from the
    // next reply on.
    settings = FConfig.LoadSettings().Replies;
  } catch (const std::exception& e) {
    DoLog(QStringLiteral("Resposta não guardada: ") + ExceptionMessage(e), true);
    return;
  }
  if (!settings.Guardar) return;
  TItem item;
  item.IsReply = true;
  TReply& r = item.Reply;
  r.Remetente = Msg.From;
  r.RemetenteLid = Msg.FromLid;
  r.Texto = Msg.Text;
  r.NomeArquivo = Msg.FileName;
  // Media above MidiaMaxBytes is left out, while the text and file name are kept. Timestamp is in
  // seconds since the epoch; 0 or less means now.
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
    // Raising FMarks tells Loop that a row was marked since. Receipts that missed their row are
    // then tried again at once instead of waiting out FUnknownRetry.
    ++FAsked;
    ++FMarks;
  }
  FWake.notify_all();
}

void TReceiptService::WaitIdle() {
  std::unique_lock lock(FLock);
  // target is this call's request number. Loop sets FDone to the FAsked it read at the start of a
  // pass, so the wait ends only after a pass that began after this call. It returns at once when
  // the writer never started or is stopping.
  const uint64_t target = ++FAsked;
  FWake.notify_all();
  FIdle.wait(lock, [&] { return FDone >= target || FStop || !FStarted; });
}

size_t TReceiptService::Pending() {
  std::lock_guard lock(FLock);
  return FHeld + FIncoming.size();
}

bool TReceiptService::Spend(int Statements) {
  // Any second, counted from any moment, holds at most kMaxStatementsPerSecond of them.
  const auto second = std::chrono::seconds(1);
  // FRecent holds one time point per statement spent in the last second, and only the writer
  // thread touches it. Example with a limit of 10: 9 recent plus 2 requested gives over = 11, so
  // it waits until FRecent[0] plus one second, when the oldest ages out. A false return means
  // FStop was set during that wait.
  auto now = std::chrono::steady_clock::now();
  while (!FRecent.empty() && now - FRecent.front() >= second) FRecent.pop_front();
  const size_t over = FRecent.size() + size_t(Statements);
  if (over > size_t(kMaxStatementsPerSecond)) {
    const auto until = FRecent[over - kMaxStatementsPerSecond - 1] + second;
    std::unique_lock lock(FLock);
    if (FWake.wait_until(lock, until, [&] { return FStop; })) return false;
    lock.unlock();
    now = std::chrono::steady_clock::now();
    while (!FRecent.empty() && now - FRecent.front() >= second) FRecent.pop_front();
  }
  for (int i = 0; i < Statements; ++i) FRecent.push_back(now);
  return true;
}

void TReceiptService::Loop() {
  std::vector<TItem> held = std::move(FLoaded);
  if (!FLoadError.isEmpty()) DoLog(FLoadError, true);
  // retryDue makes the first pass run at once when the journal had items.
  bool retryDue = !held.empty();
  bool sourceFailed = false;
  for (;;) {
    uint64_t asked = 0, marks = 0;
    bool stop = false;
    size_t before = held.size();
    // A data source that did not answer, or an item it refused, is left in peace a while; a
    // receipt that missed its row waits for a mark or its minute.
    const auto now = std::chrono::steady_clock::now();
    // Example: FRetry 30 s, FUnknownRetry 60 s and a receipt that missed its row 20 s ago give a
    // pause of 40 s. Any item with failures, or a failed source, keeps the full FRetry.
    auto pause = FRetry;
    if (!sourceFailed &&
        std::none_of(held.begin(), held.end(), [](const TItem& i) { return i.Failures > 0; }))
      for (const TItem& i : held)
        if (i.Missed)
          pause = std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::max(i.Since + FUnknownRetry - now,
                                               std::chrono::steady_clock::duration::zero())));
    {
      std::unique_lock lock(FLock);
      // The wait ends on stop, on new items, or on a Wake or WaitIdle request not yet answered
      // (FAsked > FDone).
      if (!retryDue)
        FWake.wait_for(lock, pause, [&] { return FStop || !FIncoming.empty() || FAsked > FDone; });
      retryDue = false;
      while (!FIncoming.empty()) {
        held.push_back(std::move(FIncoming.front()));
        FIncoming.pop_front();
      }
      FHeld = held.size();
      // Taken with what came: a pass answers for what arrived before it was asked for.
      asked = FAsked;
      marks = FMarks;
      stop = FStop;
    }
    // On disk before anything else, unlocked (a reply's media may take a while), in one
    // synced append.
    for (size_t i = before; i < held.size(); ++i) Hold(held[i]);
    if (FJournal && held.size() > before) {
      try {
        FJournal->Flush();
      } catch (const std::exception& e) {
        DoLog(ExceptionMessage(e), true);
      }
    }
    // failedBefore remembers the last pass's outage, so the log below is written once per outage.
    const bool failedBefore = sourceFailed;
    sourceFailed = false;
    if (!stop && !held.empty()) {
      TTarget target;
      // Settings are reread on each pass. If they cannot be read, Driver stays empty and this pass
      // writes nothing, keeping every item.
      try {
        const TSettings settings = FConfig.LoadSettings();
        const TBankConfig& bank = settings.Bank;
        target.Driver = UpperAscii(bank.DriverID);
        target.Folder = bank.Database;
        target.Source = TMessageQueueService::SourceIdentityOf(bank);
        // Rows deleted right after sending leave nothing for a receipt to land on.
        target.DropReceipts = settings.App.CleanMode == cmApagarImediato;
      } catch (const std::exception& e) {
        target.Driver.clear();
      }
      if (!target.Driver.isEmpty()) {
        // What stays is moved to the front in order; what is done drops out.
        size_t kept = 0, i = 0;
        for (; i < held.size(); ++i) {
          TItem& item = held[i];
          const auto at = std::chrono::steady_clock::now();
          // A receipt that missed its row waits for a row marked since, or its minute.
          const bool waits =
              item.Missed && item.MissedAt == marks && at - item.Since < FUnknownRetry;
          QString error;
          const bool missedBefore = item.Missed;
          const TVerdict v = waits ? TVerdict::Keep : WriteOne(item, target, error);
          // The break leaves the current item and all later ones untouched; the tail loop below
          // keeps them in order.
          if (v == TVerdict::SourceDown) {
            sourceFailed = true;
            // Once per outage, not every pass.
            if (!failedBefore)
              DoLog(QStringLiteral("Recibos e respostas aguardam o banco responder: ") + error,
                    true);
            break;
          }
          bool done = v == TVerdict::Done;
          // On a first miss the item's clock restarts and MissedAt takes the current mark count.
          // Only a later Wake can then end its wait early.
          if (item.Missed && !missedBefore) {
            item.MissedAt = marks;
            item.Since = at;
          }
          // Each refused write counts against the item. At kItemTries it goes to the dead-letter
          // file and leaves the journal like a done one.
          if (v == TVerdict::Refused && ++item.Failures >= kItemTries) {
            SetAside(item, error);
            done = true;
          }
          if (done) Release(item);
          if (!done) {
            if (kept != i) held[kept] = std::move(held[i]);
            ++kept;
          }
          // FHeld is updated per item so Pending stays right during a long pass. On FStop the pass
          // ends early, with i moved past the item already placed.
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
    // The journal is flushed after every pass, including passes that only released items.
    if (FJournal) {
      try {
        FJournal->Flush();
      } catch (const std::exception& e) {
        DoLog(ExceptionMessage(e), true);
      }
    }
    {
      std::lock_guard lock(FLock);
      FHeld = held.size();
      // FDone takes the FAsked read at the start of this pass, not the current value. A request
      // made during the pass therefore waits for the next pass.
      FDone = asked;
    }
    FIdle.notify_all();
    // On stop, the last pass attempts no writes, and held items stay in the journal for the next
    // start.
    if (stop) return;
  }
}

TReceiptService::TVerdict TReceiptService::WriteOne(TItem& Item, TTarget& Target, QString& Error) {
  try {
    return Item.IsReply ? WriteReply(Item, Target, Error) : WriteReceipt(Item, Target, Error);
  } catch (const std::exception& e) {
    // Not the item's own statement (that one's refusal is told apart inside): the source.
    Error = ExceptionMessage(e);
    return TVerdict::SourceDown;
  }
}

bool TReceiptService::ColumnsDue(const TTarget& Target) const {
  // The columns are checked again when the target source changed, or when they were missing and
  // the last check is over a minute old. Once found, they are not checked again for that source.
  return FColumnsSource != Target.Source ||
         (!FColumnsThere &&
          std::chrono::steady_clock::now() - FColumnsAsked > std::chrono::minutes(1));
}

bool TReceiptService::ReceiptsLand(TTarget& Target) {
  if (ColumnsDue(Target)) {
    // OnColumnsMissing may create the columns; a true answer triggers one more check.
    FColumnsThere = FRepository.HasReceiptColumns();
    if (!FColumnsThere && OnColumnsMissing && OnColumnsMissing())
      FColumnsThere = FRepository.HasReceiptColumns();
    FColumnsSource = Target.Source;
    FColumnsAsked = std::chrono::steady_clock::now();
  }
  // FToldNoColumns limits the message to once per source.
  if (!FColumnsThere && FToldNoColumns != Target.Source) {
    FToldNoColumns = Target.Source;
    // A SQLite file has no users nor rights: the program adds the columns at its start.
    if (SourceKindOf(Target.Driver) == TSourceKind::SqlFile)
      DoLog(QStringLiteral("A tabela INTEGRACAO não tem as colunas de recibo (ID_WHATSAPP, "
                           "STATUS_ENTREGA, DATA_ENTREGA, DATA_LEITURA). Entrega e leitura não "
                           "serão gravadas até que as colunas existam: reinicie o programa, que "
                           "as cria no arquivo SQLite, ou crie as colunas."),
            true);
    else
      DoLog(QStringLiteral("A tabela INTEGRACAO não tem as colunas de recibo (ID_WHATSAPP, "
                           "STATUS_ENTREGA, DATA_ENTREGA, DATA_LEITURA): o usuário do banco não "
                           "tem direito de alterar a tabela. Entrega e leitura não serão gravadas "
                           "até que as colunas existam: conceda ALTER na tabela ao usuário e "
                           "reinicie o programa, ou crie as colunas."),
            true);
  }
  return FColumnsThere;
}

// Spend(1) pays for the column check, and only when ColumnsDue will run it; Spend(2) pays for the
// update and the row's owner. When the columns are missing, the receipt is dropped as done, since
// nothing could hold it.
TReceiptService::TVerdict TReceiptService::WriteReceipt(TItem& Item, TTarget& Target,
                                                        QString& Error) {
  // Nothing to write them on: no columns, rows deleted once sent, a table file.
  if (!KeepsReceipts(Target.Driver) || Target.DropReceipts) return TVerdict::Done;
  // The columns when they are to be asked; then the update and the row's owner.
  if (ColumnsDue(Target) && !Spend(1)) return TVerdict::Keep;
  if (!ReceiptsLand(Target)) return TVerdict::Done;
  if (!Spend(2)) return TVerdict::Keep;
  TIntegracaoRepository::TReceiptWritten r;
  try {
    r = FRepository.RecordReceipt(Item.Receipt);
  } catch (const std::exception& e) {
    if (IsSourceUnavailable(e)) throw;
    Error = ExceptionMessage(e);
    return TVerdict::Refused;
  }
  // Trace: the first unknown result sets Missed and keeps the item, and Loop then stamps MissedAt
  // and Since. A second unknown result, after a mark or after the minute, marks the item done and
  // drops it.
  if (r.Resultado == TIntegracaoRepository::rrDesconhecido) {
    // The mark may still come (the receipt overtook it); a message the account sent from
    // the phone never has a row.
    if (Item.Missed) return TVerdict::Done;
    Item.Missed = true;
    Item.MissedAt = 0;
    return TVerdict::Keep;
  }
  // A negative Ack is the more precise reason; otherwise Estado is passed to AckText.
  if (r.Resultado == TIntegracaoRepository::rrGravado && Item.Receipt.Estado == eeErro)
    DoLog(QStringLiteral("[ID %1] O WhatsApp não conseguiu entregar a mensagem → %2 (%3)")
              .arg(r.ID)
              .arg(r.Destino, AckText(Item.Receipt.Ack < 0 ? Item.Receipt.Ack : Item.Receipt.Estado)),
          true);
  return TVerdict::Done;
}

TReceiptService::TVerdict TReceiptService::WriteReply(TItem& Item, TTarget& Target,
                                                      QString& Error) {
  // The media comes back from its file only for the write.
  TReply reply = Item.Reply;
  if (Item.HasMedia && FJournal) reply.Arquivo = FJournal->Media(Item.Seq);
  if (!KeepsReceipts(Target.Driver)) {
    // A missing folder is thrown as a source that is down, so WriteOne keeps this item and every
    // later one. Other file errors count as the item's own refusals.
    if (Target.Folder.isEmpty() || !QFileInfo(Target.Folder).isDir())
      throw EKpSourceDown(QStringLiteral("Pasta não encontrada: ") + Target.Folder);
    try {
      WriteReplyFile(reply, Target.Folder);
    } catch (const std::exception& e) {
      Error = QStringLiteral("Resposta de %1 ainda não guardada: %2")
                  .arg(reply.Remetente, ExceptionMessage(e));
      DoLog(Error, true);
      return TVerdict::Refused;
    }
    DoLog(
        QStringLiteral("Resposta recebida de %1 guardada na pasta Respostas.").arg(reply.Remetente),
        false);
    return TVerdict::Done;
  }
  // Refused as it is: the same text with what the column cannot hold replaced, from the
  // widest repertoire to the narrowest.
  static constexpr TColumnRepertoire kLadder[] = {TColumnRepertoire::Bmp, TColumnRepertoire::Cp1252,
                                                  TColumnRepertoire::Latin1};
  TReply attempt = reply;
  // Trace: step 0 writes the original text. After a refusal the inner loop tries Bmp, then Cp1252,
  // then Latin1, each built from the original reply, skipping any repertoire that changes nothing.
  // That makes at most four writes, each paid for with Spend(2), and Error keeps the first
  // refusal's text.
  for (size_t step = 0;; ++step) {
    if (!Spend(2)) return TVerdict::Keep;
    try {
      const int row = FRepository.RecordReply(attempt);
      if (step > 0)
        DoLog(QStringLiteral("Resposta de %1: caracteres que o banco não aceita foram trocados "
                             "por \"?\".")
                  .arg(reply.Remetente),
              false);
      DoLog(QStringLiteral("Resposta recebida de %1%2 guardada em INTEGRACAO_RESPOSTAS.")
                .arg(reply.Remetente, row ? QStringLiteral(" ao [ID %1]").arg(row) : QString()),
            false);
      return TVerdict::Done;
    } catch (const std::exception& e) {
      // A source that does not answer goes up to WriteOne and ends the pass; only other errors
      // move down the ladder.
      if (IsSourceUnavailable(e)) throw;
      if (step == 0) Error = ExceptionMessage(e);
    }
    // The next step that changes the text, if any.
    for (;;) {
      if (step >= std::size(kLadder)) {
        DoLog(QStringLiteral("Resposta de %1 ainda não guardada: %2").arg(reply.Remetente, Error),
              true);
        return TVerdict::Refused;
      }
      TReply next = reply;
      next.Texto = ReplaceUnstorable(reply.Texto, kLadder[step]);
      next.NomeArquivo = ReplaceUnstorable(reply.NomeArquivo, kLadder[step]);
      if (next.Texto != attempt.Texto || next.NomeArquivo != attempt.NomeArquivo) {
        attempt = std::move(next);
        break;
      }
      ++step;
    }
  }
}

void TReceiptService::SetAside(const TItem& Item, const QString& Error) {
  // The dead-letter path loses its six-character ".jsonl" ending, so media goes to
  // recibos-descartados-midia/<Seq>-<safe name>. If the copy fails, the line simply lacks
  // arquivo_em.
  const QString path = DeadLetterPath();
  QJsonObject o = ItemJson(Item.IsReply, Item.Receipt, Item.Reply);
  o.insert(QStringLiteral("erro"), Error);
  if (Item.HasMedia && FJournal && !path.isEmpty()) {
    // The media goes along as a file of its own beside the line.
    const QString media = path.chopped(6) + QStringLiteral("-midia/") + QString::number(Item.Seq) +
                          QLatin1Char('-') + SafeName(Item.Reply.NomeArquivo);
    QDir().mkpath(QFileInfo(media).path());
    if (QFile::copy(FJournal->MediaPath(Item.Seq), media))
      o.insert(QStringLiteral("arquivo_em"), media);
  }
  o.insert(QStringLiteral("descartado"), QDateTime::currentDateTime().toString(Qt::ISODate));
  QString where = path;
  QFile f(path);
  // A failed write only changes where the log says the item went; Loop drops the item from the
  // journal either way.
  if (path.isEmpty() || !f.open(QIODevice::WriteOnly | QIODevice::Append) ||
      !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      f.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n') < 0 || !f.flush())
    where = QStringLiteral("lugar nenhum (%1)")
                .arg(path.isEmpty() ? QStringLiteral("sem pasta") : f.errorString());
  if (Item.IsReply)
    DoLog(QStringLiteral("Resposta de %1 (%2) recusada pelo banco %3 vezes (%4): posta de lado "
                         "em %5; as seguintes continuam.")
              .arg(Item.Reply.Remetente, Item.Reply.IdWhatsApp)
              .arg(Item.Failures)
              .arg(Error, where),
          true);
  else
    DoLog(QStringLiteral("Recibo da mensagem %1 recusado pelo banco %2 vezes (%3): posto de lado "
                         "em %4; os seguintes continuam.")
              .arg(Item.Receipt.IdWhatsApp)
              .arg(Item.Failures)
              .arg(Error, where),
          true);
}

void TReceiptService::WriteReplyFile(const TReply& R, const QString& Folder) {
  // Media is saved before the .ini, so ARQUIVO names a file that already exists when the .ini
  // appears. Both names start with base: the time to the second plus the safe id, or the sender
  // when there is no id.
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

std::vector<TReceiptService::TItem> TReceiptService::LoadJournal() {
  // Entries that yield no item are marked done so they are not read again; unreadable JSON gives
  // an empty object and counts as such.
  std::vector<TItem> items;
  if (!FJournal) return items;
  const auto now = std::chrono::steady_clock::now();
  for (const TReceiptJournal::TEntry& e : FJournal->Load()) {
    TItem i;
    i.Since = now;
    i.Seq = e.Seq;
    i.HasMedia = e.HasMedia;
    if (ItemFromJson(QJsonDocument::fromJson(e.Json).object(), i.IsReply, i.Receipt, i.Reply))
      items.push_back(std::move(i));
    else
      FJournal->Done(e.Seq);
  }
  // What an earlier version held, as one JSON array (media inside), moves over once.
  const QString legacy =
      QFileInfo(FJournal->Path()).dir().filePath(QStringLiteral("recibos-pendentes.json"));
  QFile f(legacy);
  if (!f.open(QIODevice::ReadOnly)) return items;
  const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
  f.close();
  // Each legacy item is journaled through Hold. The old file is removed only after every valid
  // item got a Seq and the journal was flushed.
  for (const QJsonValue& v : all) {
    TItem i;
    i.Since = now;
    if (!ItemFromJson(v.toObject(), i.IsReply, i.Receipt, i.Reply)) continue;
    Hold(i);
    if (!i.Seq) return items;  // not on disk: the old file stays for the next start
    items.push_back(std::move(i));
  }
  FJournal->Flush();
  QFile::remove(legacy);
  return items;
}

void TReceiptService::Hold(TItem& Item) {
  // A nonzero Seq means the item is already on disk, so a second call does nothing. The media goes
  // to the journal on its own and is dropped from memory; HasMedia tells WriteReply to read it
  // back.
  if (!FJournal || Item.Seq) return;
  try {
    TReply without = Item.Reply;
    without.Arquivo.clear();
    Item.Seq = FJournal->Add(
        QJsonDocument(ItemJson(Item.IsReply, Item.Receipt, without)).toJson(QJsonDocument::Compact),
        Item.IsReply ? Item.Reply.Arquivo : QByteArray(), false);
    Item.HasMedia = Item.IsReply && !Item.Reply.Arquivo.isEmpty();
    Item.Reply.Arquivo = QByteArray();
  } catch (const std::exception& e) {
    // Kept in memory: written when the database answers, lost only if the program stops first.
    DoLog(ExceptionMessage(e), true);
  }
}

void TReceiptService::Release(const TItem& Item) {
  // Items that were never journaled have nothing to release, and a failure is only logged.
  if (!FJournal || !Item.Seq) return;
  try {
    FJournal->Done(Item.Seq, false);
  } catch (const std::exception& e) {
    DoLog(ExceptionMessage(e), true);
  }
}
