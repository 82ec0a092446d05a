// Replies for producers that read files: one .ini per reply in the Respostas folder beside
// the message files, never seen half-written. And the send journal's line with the WhatsApp
// id, which older lines without it stay readable beside.

#include <QDir>
#include <QDirIterator>
#include <atomic>
#include <thread>

#include "controller/SandboxControllerFixture.h"
#include "dispatch/MessageFile.h"
#include "dispatch/ReceiptJournal.h"
#include "dispatch/SendJournal.h"
#include "dispatch/Service.Receipts.h"
#include "support/Files.h"

using namespace kptest;

namespace {

class ReplyFiles : public TSandboxControllerFixture {};

TEST_F(ReplyFiles, EachReplyAppearsWholeInTheRespostasFolder) {
  const QString messages = folder + QStringLiteral("mensagens");
  ASSERT_TRUE(QDir().mkpath(messages));
  TBankConfig bank = TBankConfig::DefaultForDriver(QStringLiteral("INI"));
  bank.Database = messages;
  WriteConfig(bank);
  {
    QFile f(folder + QStringLiteral("Config.ini"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("[Respostas]\r\nGuardar=1\r\n");
  }
  StartConnected(QStringLiteral("I:WhatsApp autenticado: 5511900000000"));
  TMainController* ctl = c.get();
  inject->OnIncoming = [ctl](const TIncomingMessage& M) { ctl->HandleInjectIncoming(M); };

  // A producer polling the folder the whole time, reading every reply file it sees.
  const QString respostas = messages + QStringLiteral("/Respostas");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, partial{0};
  std::thread reader([&] {
    while (!stop) {
      for (const QString& name : QDir(respostas).entryList({QStringLiteral("*.ini")})) {
        QFile f(respostas + QLatin1Char('/') + name);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        ++reads;
        if (!bytes.startsWith("\xEF\xBB\xBF[RESPOSTA]\r\n") || !bytes.contains("\r\nID_CITADA=") ||
            !bytes.endsWith("\r\n"))
          ++partial;
      }
    }
  });

  constexpr int kReplies = 25;
  const QString drop = folder + QStringLiteral("sandbox/recebidas/");
  ASSERT_TRUE(QDir().mkpath(drop));
  for (int i = 0; i < kReplies; ++i) {
    const QString name = drop + QStringLiteral("r%1").arg(i);
    QFile f(name + QStringLiteral(".tmp"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(
                QJsonObject{{QStringLiteral("de"), QStringLiteral("(11) 98888-%1").arg(1000 + i)},
                            {QStringLiteral("texto"), QStringLiteral("resposta %1\nsegunda linha: "
                                                                     "ação")
                                                          .arg(i)}})
                .toJson());
    f.close();
    ASSERT_TRUE(QFile::rename(name + QStringLiteral(".tmp"), name + QStringLiteral(".json")));
  }
  const bool all = WaitUntil(
      [&] { return QDir(respostas).entryList({QStringLiteral("*.ini")}).size() == kReplies; });
  stop = true;
  reader.join();
  ASSERT_TRUE(all) << QDir(respostas).entryList().join(QLatin1Char(' ')).toStdString();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  // Nothing but whole reply files: no temporary file left behind.
  EXPECT_EQ(QDir(respostas).entryList(QDir::Files).size(), kReplies);

  // Read back as a producer reads message files: keys at line start, \n for line breaks.
  QStringList texts;
  for (const QString& name : QDir(respostas).entryList({QStringLiteral("*.ini")})) {
    QFile f(respostas + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = DecodeMessageFileText(f.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("\r\nREMETENTE=1198888")));
    for (const QString& line : text.split(QStringLiteral("\r\n")))
      if (line.startsWith(QStringLiteral("TEXTO="))) texts << ExpandLineBreaks(line.mid(6));
  }
  EXPECT_TRUE(texts.contains(QStringLiteral("resposta 7\r\nsegunda linha: ação")))
      << texts.join(QLatin1Char('|')).toStdString();
  // One console line per reply; nothing left for later.
  EXPECT_TRUE(WaitUntil([&] {
    return log.Lines().count(QStringLiteral(
               "I:Resposta recebida de 11988881007 guardada na pasta Respostas.")) == 1;
  }));
  EXPECT_EQ(c->Receipts().Pending(), 0u);
}

TEST(SendJournalWhatsAppId, KeptWithTheEntryAndOlderLinesStillRead) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString path = tmp.filePath(QStringLiteral("j"));
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("1\tPG%7Chost\t7\tP\n");  // written by a version without ids
  }
  TSendJournal j(path);
  const TSendJournal::TEntry withId{QStringLiteral("PG|host"), 8, TSendJournal::joMarcarProcessado,
                                    QStringLiteral("3EB0\t_x")};
  j.Add(withId);
  const auto entries = j.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, 7);
  EXPECT_TRUE(entries[0].IdWhatsApp.isEmpty());
  EXPECT_EQ(entries[1], withId);
  j.Remove(withId);
  ASSERT_EQ(j.Entries().size(), 1u);
  EXPECT_EQ(j.Entries()[0].ID, 7);
}

// A crash may cut a journal line after any of its bytes: the fragment is never read as an
// entry (one cut after its outcome or inside its WhatsApp id would replay a wrong record),
// and the entry appended after it reads back whole. A damaged line is not read either.
TEST(SendJournalLines, ACutOrDamagedLineIsNeverAnEntry) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString path = tmp.filePath(QStringLiteral("j"));
  // With the time of the send: a cut inside it must not give another time either.
  const TSendJournal::TEntry torn{QStringLiteral("SQLITE||0|/srv/integracao.db"), 12,
                                  TSendJournal::joMarcarProcessado, QStringLiteral("3EB0A1B2C3D4"),
                                  QDateTime::fromMSecsSinceEpoch(1760000000123, Qt::UTC)};
  const TSendJournal::TEntry next{QStringLiteral("SQLITE||0|/srv/integracao.db"), 13,
                                  TSendJournal::joDeletar, QStringLiteral("3EB0FFEE")};
  TSendJournal(path).Add(torn);
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray line = f.readAll();
  f.close();
  ASSERT_TRUE(line.endsWith('\n'));
  const auto writeRaw = [&](const QByteArray& Bytes) {
    QFile w(path);
    ASSERT_TRUE(w.open(QIODevice::WriteOnly | QIODevice::Truncate));
    w.write(Bytes);
  };
  // Every cut short of the end of line; cut just before it, the line is whole and counts.
  for (qsizetype n = 1; n < line.size(); ++n) {
    SCOPED_TRACE(n);
    writeRaw(line.left(n));
    TSendJournal j(path);
    EXPECT_TRUE(j.Entries().empty());
    j.Add(next);
    const std::vector<TSendJournal::TEntry> expected =
        n == line.size() - 1 ? std::vector{torn, next} : std::vector{next};
    EXPECT_EQ(j.Entries(), expected);
    if (n == line.size() - 1) {
      EXPECT_EQ(j.Entries()[0].Quando, torn.Quando);
    }
  }
  for (const qsizetype at : {qsizetype(2), line.indexOf("3EB0"), line.size() - 3}) {
    SCOPED_TRACE(at);
    QByteArray damaged = line;
    damaged[at] = damaged[at] == 'x' ? 'y' : 'x';
    writeRaw(damaged);
    EXPECT_TRUE(TSendJournal(path).Entries().empty());
  }
}

// The held receipts and replies: a line cut after any of its bytes, or damaged, is never read
// as an item, nor as an item done; a line whole but for its end counts. The file stays
// usable: what is added afterwards reads back after what was there.
TEST(ReceiptJournalLines, ACutOrDamagedLineIsNeverAnItem) {
  struct TCase {
    const char* name;
    bool lastIsDone;  // the line cut is the one saying the first item is done
  };
  for (const TCase& c : {TCase{"Added", false}, TCase{"Done", true}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("recibos-pendentes.journal"));
    QByteArray before;
    {
      TReceiptJournal j(path);
      j.Load();
      const uint64_t first = j.Add(R"({"id":"3EB0A"})", QByteArray());
      j.Add(R"({"resposta":"3EB0B","texto":"j\u00e1 paguei"})", QByteArray("%PDF"));
      before = ReadBytes(path);
      if (c.lastIsDone) j.Done(first);
    }
    const QByteArray all = ReadBytes(path);
    const QByteArray line =
        c.lastIsDone ? all.mid(before.size()) : all.mid(all.lastIndexOf('\n', all.size() - 2) + 1);
    const qsizetype start = all.size() - line.size();
    // Each item by its WhatsApp id.
    const auto ids = [](const std::vector<TReceiptJournal::TEntry>& entries) {
      QStringList r;
      for (const auto& e : entries) {
        const QJsonObject o = QJsonDocument::fromJson(e.Json).object();
        r << o.value(o.contains(QStringLiteral("id")) ? QStringLiteral("id")
                                                      : QStringLiteral("resposta"))
                 .toString();
      }
      return r;
    };
    const QStringList both{QStringLiteral("3EB0A"), QStringLiteral("3EB0B")};
    const QStringList whole = c.lastIsDone ? QStringList{QStringLiteral("3EB0B")} : both;
    const QStringList without = c.lastIsDone ? both : QStringList{QStringLiteral("3EB0A")};
    for (qsizetype n = start + 1; n < all.size(); ++n) {
      SCOPED_TRACE(n - start);
      WriteBytes(path, all.left(n));
      const QStringList expected = n == all.size() - 1 ? whole : without;
      TReceiptJournal j(path);
      EXPECT_EQ(ids(j.Load()), expected);
      j.Add(R"({"id":"3EB0C"})", QByteArray());
      EXPECT_EQ(ids(TReceiptJournal(path).Load()), expected + QStringList{QStringLiteral("3EB0C")});
    }
    for (const qsizetype at : {start + 1, start + line.size() / 2, all.size() - 3}) {
      SCOPED_TRACE(at - start);
      QByteArray damaged = all;
      damaged[at] = damaged[at] == 'x' ? 'y' : 'x';
      WriteBytes(path, damaged);
      EXPECT_EQ(ids(TReceiptJournal(path).Load()), without);
    }
  }
}

}  // namespace
