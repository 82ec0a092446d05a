// The drop folder stops accepting deletions (wrong permissions, a share mounted read-only):
// a message file that went out but cannot be deleted must not go out again every cycle.

#include "FaultSupport.h"
#include "support/FrozenFolder.h"

using namespace kpfaults;

namespace {

class UndeletableMessageFile : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    StartOnDropFolder();
  }
  void Drop(const char* name, const QString& destino, const QString& texto) {
    QFile f(inbox + QLatin1String(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write((QStringLiteral("[ENVIO]\r\nDESTINO=") + destino + QStringLiteral("\r\nTEXTO=") +
             texto + QStringLiteral("\r\n"))
                .toUtf8());
  }
  void Restart() {
    inject.reset();
    c.reset();  // stops its waiter for good
    waiter = std::make_shared<TScriptedWaiter>();
    StartConnected();
  }
};

TEST_F(UndeletableMessageFile, GoesOutOnceAndIsDeletedWhenTheFolderAllowsIt) {
  Drop("a.ini", QStringLiteral("11933330001"), QStringLiteral("primeira"));
  Drop("b.ini", QStringLiteral("11933330002"), QStringLiteral("segunda"));
  TFrozenFolder frozen(inbox);
  QString why;
  ASSERT_TRUE(frozen.Freeze(why)) << "cannot make the folder refuse deletions: "
                                  << why.toStdString();
  TFigures figures;
  figures.Injected = 1;

  QStringList lines = Cycle();
  for (const char* name : {"a.ini", "b.ini"}) {
    const QString prefix =
        QStringLiteral("E:Não foi possível apagar o arquivo INI \"%1\" após o envio: ")
            .arg(QLatin1String(name));
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [&](const QString& l) {
      return l.startsWith(prefix) && l.endsWith(QStringLiteral("; ele não será reenviado."));
    })) << lines.join('\n').toStdString();
  }
  EXPECT_EQ(SentRecords(folder).size(), 2u);

  // Later cycles, also after a restart, only say that the deletion is still owed.
  const QStringList owed{
      "I:2 arquivo(s) INI encontrado(s).",
      "E:Arquivo INI já enviado, mas não pôde ser apagado: \"a.ini\" (não será reenviado).",
      "E:Arquivo INI já enviado, mas não pôde ser apagado: \"b.ini\" (não será reenviado)."};
  auto sorted = [](QStringList l) {
    l.sort();
    return l;
  };
  EXPECT_EQ(sorted(Cycle()), sorted(owed));
  Restart();
  EXPECT_EQ(sorted(Cycle()), sorted(owed));
  EXPECT_EQ(SentRecords(folder).size(), 2u);

  // The producer writes a new message over a.ini: that one is new, and goes out.
  Drop("a.ini", QStringLiteral("11933330003"), QStringLiteral("terceira"));
  lines = Cycle();
  EXPECT_TRUE(lines.contains(QStringLiteral("I:INI enviado → 11933330003 (a.ini)")))
      << lines.join('\n').toStdString();
  EXPECT_EQ(SentRecords(folder).size(), 3u);

  // Deletions allowed again: the files go, nothing is sent, the journal empties.
  frozen.Thaw();
  lines = Cycle();
  EXPECT_EQ(lines, QStringList{"I:2 arquivo(s) INI encontrado(s)."});
  EXPECT_TRUE(QDir(inbox).entryList(QDir::Files).isEmpty());
  EXPECT_FALSE(QFile::exists(JournalPath()));
  EXPECT_TRUE(Cycle().isEmpty());

  figures.Count({Address("11933330001") + "|primeira", Address("11933330002") + "|segunda",
                 Address("11933330003") + "|terceira"},
                SendCounts(folder));
  figures.Report("drop_folder_refuses_deletion");
  EXPECT_EQ(figures.Lost, 0);
  EXPECT_EQ(figures.Duplicates, 0);
}

}  // namespace
