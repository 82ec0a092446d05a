#include <gtest/gtest.h>
extern "C" {
#include <paradox.h>
}
#include <shapefil.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <thread>

#include "data/Errors.h"
#include "data/Repository.TableFile.h"
#include "data/TableFile.Common.h"
#include "support/Files.h"
#include "support/Producer.h"

namespace {

std::vector<int> Ids(const std::vector<TMessageModel>& v) {
  std::vector<int> r;
  for (const auto& m : v) r.push_back(m.ID);
  return r;
}

std::vector<int> Ids(const std::vector<TRawRow>& v) {
  std::vector<int> r;
  for (const auto& m : v) r.push_back(m.ID);
  return r;
}

const TRawRow& Row(const std::vector<TRawRow>& rows, int id) {
  for (const auto& r : rows)
    if (r.ID == id) return r;
  throw std::runtime_error("no row " + std::to_string(id));
}

// Runs Body in a child process, as another program would, and waits for it.
void InOtherProcess(const std::function<void()>& Body) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      Body();
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

class TableFileTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    if (Driver() == "DBF")
      CreateDbfIntegracao(Folder());
    else
      CreateParadoxIntegracao(Folder());
  }
  QString Driver() const { return QString::fromLatin1(GetParam()); }
  QString Folder() const { return FDir.path(); }
  std::unique_ptr<TTableFileStore> Store() const { return OpenTableFileStore(Driver(), Folder()); }
  int Add(TProducerRow row) { return AppendRow(Driver(), Folder(), row); }
  int AddPending(int id, QByteArray texto = "msg") {
    TProducerRow r;
    r.ID = id;
    r.Destino = "5511999998888";
    r.Texto = texto;
    r.Status = 0;
    r.Tentativas = 0;
    return Add(r);
  }
  std::vector<TRawRow> Raw() const { return ReadRaw(Driver(), Folder()); }

  QTemporaryDir FDir;
};

INSTANTIATE_TEST_SUITE_P(Formats, TableFileTest, ::testing::Values("DBF", "PARADOX"));

TEST_P(TableFileTest, BlankFieldsReadAsEmptyOrZero) {
  TProducerRow r;
  r.ID = 1;  // everything else left blank, as an INSERT naming only ID leaves it
  Add(r);
  const auto pend = Store()->GetPendentes(3);
  ASSERT_EQ(pend.size(), 1u);
  const TMessageModel& m = pend[0];
  EXPECT_EQ(m.ID, 1);
  EXPECT_TRUE(m.Destino.isEmpty());
  EXPECT_TRUE(m.Texto.isEmpty());
  EXPECT_TRUE(m.NomeArquivo.isEmpty());
  EXPECT_EQ(m.Status, mssAguardando);
  EXPECT_EQ(m.Tentativas, 0);
  EXPECT_TRUE(m.DataProcessado.isNull());
  EXPECT_TRUE(m.HoraProcessado.isNull());
}

TEST_P(TableFileTest, TextsKeepLeadingBlanksAccentsAndNeverCarryAttachmentBytes) {
  TProducerRow r;
  r.ID = 1;
  r.Destino = " (11) 99999-8888";
  r.Texto = "  Ol\xe1, Jo\xe3o! Pre\xe7o: \x80 10";  // Windows-1252
  r.NomeArq = "relat\xf3rio.pdf";
  r.Status = 0;
  r.Tentativas = 0;
  Add(r);
  const auto pend = Store()->GetPendentes(3);
  ASSERT_EQ(pend.size(), 1u);
  EXPECT_EQ(pend[0].Destino, QString(" (11) 99999-8888"));
  EXPECT_EQ(pend[0].Texto, QString::fromUtf8("  Olá, João! Preço: € 10"));
  EXPECT_EQ(pend[0].NomeArquivo, QString::fromUtf8("relatório.pdf"));
  EXPECT_TRUE(pend[0].ArquivoBlob.isEmpty());
  EXPECT_FALSE(pend[0].TemAnexo());
}

TEST_P(TableFileTest, MarcarProcessadoSetsStatusDateAndTimeOfItsRowOnly) {
  AddPending(1);
  AddPending(2);
  const QDateTime before = QDateTime::currentDateTime();
  Store()->MarcarProcessado(2);
  const QDateTime after = QDateTime::currentDateTime();

  const auto rows = Raw();
  const TRawRow& r = Row(rows, 2);
  EXPECT_EQ(r.Status, "1");
  const QDate d = QDate::fromString(QString::fromLatin1(r.DtProc), "yyyyMMdd");
  const QTime t = QTime::fromString(QString::fromLatin1(r.HrProc), "hh:mm:ss");
  ASSERT_TRUE(d.isValid()) << r.DtProc.constData();
  ASSERT_TRUE(t.isValid()) << r.HrProc.constData();
  const QDateTime stamp(d, t);
  EXPECT_GE(stamp, before.addMSecs(-before.time().msec()));
  EXPECT_LE(stamp, after);
  EXPECT_EQ(Row(rows, 1).Status, "0");
  EXPECT_TRUE(Row(rows, 1).DtProc.isEmpty());
  EXPECT_EQ(Ids(Store()->GetPendentes(3)), (std::vector<int>{1}));
}

TEST_P(TableFileTest, MarcarErroSetsStatusAndLeavesDateAndTime) {
  TProducerRow r;
  r.ID = 1;
  r.Status = 0;
  r.Tentativas = 3;
  r.DtProc = "20240102";
  r.HrProc = "10:11:12";
  Add(r);
  Store()->MarcarErro(1);
  const auto rows = Raw();
  ASSERT_EQ(rows.size(), 1u);
  const TRawRow& x = rows[0];
  EXPECT_EQ(x.Status, "2");
  EXPECT_EQ(x.Tentativas, "3");
  EXPECT_EQ(x.DtProc, "20240102");
  EXPECT_EQ(x.HrProc, "10:11:12");
}

TEST_P(TableFileTest, IncrementarTentativasCountsFromBlankAndStopsAtTheColumnLimit) {
  TProducerRow blank;
  blank.ID = 1;
  Add(blank);
  TProducerRow full;
  full.ID = 2;
  full.Status = 0;
  const int limit = Driver() == "DBF" ? 99 : 32767;  // NUMERIC(2,0) / SHORT
  full.Tentativas = limit;
  Add(full);
  auto s = Store();
  s->IncrementarTentativas(1);
  s->IncrementarTentativas(1);
  s->IncrementarTentativas(2);
  const auto rows = Raw();
  EXPECT_EQ(Row(rows, 1).Tentativas, "2");
  EXPECT_EQ(Row(rows, 2).Tentativas, QByteArray::number(limit));
  // An attempt given back: one less, never below zero.
  s->DevolverTentativa(1);
  s->DevolverTentativa(2);
  EXPECT_EQ(Row(Raw(), 1).Tentativas, "1");
  EXPECT_EQ(Row(Raw(), 2).Tentativas, QByteArray::number(limit - 1));
  s->DevolverTentativa(1);
  s->DevolverTentativa(1);
  EXPECT_EQ(Row(Raw(), 1).Tentativas, "0");
}

TEST_P(TableFileTest, DeletarRemovesOnlyItsRowAndDeletedRowsAreNeverRead) {
  AddPending(1);
  AddPending(2);
  AddPending(3);
  Store()->Deletar(2);
  EXPECT_EQ(Ids(Raw()), (std::vector<int>{1, 3}));
  EXPECT_EQ(Ids(Store()->GetPendentes(3)), (std::vector<int>{1, 3}));
  if (Driver() == "PARADOX") {
    EXPECT_TRUE(ParadoxIndexMatches(Folder()));
  }
  // A delete made by the producer hides the row as well.
  if (Driver() == "DBF") {
    MarkDeletedDbf(Folder(), 0);
    EXPECT_EQ(Ids(Store()->GetPendentes(3)), (std::vector<int>{3}));
  }
}

TEST_P(TableFileTest, OperationsOnAMissingIdChangeNothing) {
  AddPending(1);
  AddPending(2);
  const QString path = TablePath(Driver(), Folder());
  const QByteArray before = kptest::ReadBytes(path);
  auto s = Store();
  const std::function<void()> ops[] = {
      [&] { s->MarcarProcessado(42); }, [&] { s->MarcarErro(42); },    [&] { s->IncrementarTentativas(42); },
      [&] { s->Deletar(42); },          [&] { s->LimparAntigos(30); },
  };
  for (const auto& op : ops) {
    EXPECT_NO_THROW(op());
    EXPECT_EQ(kptest::ReadBytes(path), before);
  }
}

TEST_P(TableFileTest, TableEmptiedByDeletesTakesNewRows) {
  for (int id = 1; id <= 3; ++id) AddPending(id);
  auto s = Store();
  for (int id = 1; id <= 3; ++id) s->Deletar(id);
  EXPECT_TRUE(s->GetPendentes(3).empty());
  AddPending(4, "depois");
  const auto pend = s->GetPendentes(3);
  ASSERT_EQ(Ids(pend), (std::vector<int>{4}));
  EXPECT_EQ(pend[0].Texto, "depois");
  if (Driver() == "PARADOX") {
    EXPECT_TRUE(ParadoxIndexMatches(Folder()));
  }
}

TEST_P(TableFileTest, ManyRowsAcrossDataBlocks) {
  // Enough rows to fill several Paradox data blocks and a few hundred dBase records.
  for (int id = 1; id <= 120; ++id) AddPending(id, "m" + QByteArray::number(id));
  auto s = Store();
  for (int id = 2; id <= 120; id += 3) s->Deletar(id);
  for (int id = 1; id <= 120; id += 3) s->MarcarProcessado(id);
  const auto pend = s->GetPendentes(3);
  std::vector<int> expect;
  for (int id = 3; id <= 120; id += 3) expect.push_back(id);
  EXPECT_EQ(Ids(pend), expect);
  for (const auto& m : pend) EXPECT_EQ(m.Texto, "m" + QString::number(m.ID));
  EXPECT_EQ(Raw().size(), 80u);
  if (Driver() == "PARADOX") {
    EXPECT_TRUE(ParadoxIndexMatches(Folder()));
  }
}

TEST_P(TableFileTest, RowAppendedByTheProducerBetweenReadAndUpdateSurvives) {
  AddPending(1);
  AddPending(2);
  auto s = Store();
  const auto pend = s->GetPendentes(3);
  ASSERT_EQ(Ids(pend), (std::vector<int>{1, 2}));

  InOtherProcess([&] { AppendRow(Driver(), Folder(), TProducerRow{3, "5511", "nova mensagem", "", 0, 0, "", ""}); });

  s->IncrementarTentativas(2);  // the last row when we read
  s->MarcarProcessado(2);
  s->Deletar(1);

  const auto rows = Raw();
  ASSERT_EQ(Ids(rows), (std::vector<int>{2, 3}));
  EXPECT_EQ(Row(rows, 3).Texto, "nova mensagem");
  EXPECT_EQ(Row(rows, 3).Status, "0");
  EXPECT_EQ(Row(rows, 2).Status, "1");
  EXPECT_EQ(Row(rows, 2).Tentativas, "1");
  EXPECT_EQ(Ids(s->GetPendentes(3)), (std::vector<int>{3}));
  if (Driver() == "DBF") {
    DBFHandle h = DBFOpen(QFile::encodeName(TablePath("DBF", Folder())).constData(), "rb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DBFGetRecordCount(h), 3);
    DBFClose(h);
  }
}

TEST_P(TableFileTest, UpdateWaitsForAProducerHoldingTheLock) {
  AddPending(1);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      TProducerLock lock(TablePath(Driver(), Folder()));
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      if (read(release[0], &c, 1) != 1) _exit(3);
      AppendRow(Driver(), Folder(), TProducerRow{2, "5511", "durante", "", 0, 0, "", ""}, false);
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The producer holds the lock: our update runs once it lets go, whatever the timing.
  std::thread worker([&] { Store()->MarcarProcessado(1); });
  ASSERT_EQ(write(release[1], &c, 1), 1);
  worker.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  const auto rows = Raw();
  ASSERT_EQ(Ids(rows), (std::vector<int>{1, 2}));
  EXPECT_EQ(Row(rows, 1).Status, "1");
  EXPECT_EQ(Row(rows, 2).Texto, "durante");
}

TEST_P(TableFileTest, CreationRefusesAnExistingTable) {
  AddPending(1);
  const QString path = TablePath(Driver(), Folder());
  const QByteArray before = kptest::ReadBytes(path);
  auto create = [&] {
    if (Driver() == "DBF")
      CreateDbfIntegracao(Folder());
    else
      CreateParadoxIntegracao(Folder());
  };
  try {
    create();
    FAIL() << "created over an existing table";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains(QString::fromUtf8("já existe"))) << e.what();
  }
  EXPECT_EQ(kptest::ReadBytes(path), before);
  // The same table under another letter case is refused too.
  const QString lower = QDir(Folder()).filePath(QFileInfo(path).fileName().toLower());
  ASSERT_TRUE(QFile::rename(path, lower));
  EXPECT_THROW(create(), EKpError);
  EXPECT_EQ(kptest::ReadBytes(lower), before);
  EXPECT_EQ(Ids(Store()->GetPendentes(3)), (std::vector<int>{1}));  // and is found for reading
}

TEST(TableFileStore, MissingFolderFileOrKindGiveClearMessages) {
  QTemporaryDir dir;
  const QString missing = QDir(dir.path()).filePath("nao-existe");
  struct {
    const char* driver;
    QString folder;
    const char* expect;
    int at2 = 0;  // a second place overwritten, when not empty
    QByteArray bytes2 = {};
  } cases[] = {
      {"DBF", missing, "não existe"},
      {"PARADOX", missing, "não existe"},
      {"DBF", dir.path(), "INTEGRACAO.dbf não foi encontrada"},
      {"PARADOX", dir.path(), "INTEGRACAO.db não foi encontrada"},
      {"SQLITE", dir.path(), "não suportado"},
  };
  for (const auto& c : cases) {
    try {
      OpenTableFileStore(c.driver, c.folder);
      ADD_FAILURE() << c.driver << " opened";
    } catch (const EKpError& e) {
      EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.expect))) << c.driver << ": " << e.what();
    }
  }
}

TEST_P(TableFileTest, FolderMayBeGivenAsThePathOfTheTableFile) {
  AddPending(1);
  EXPECT_EQ(Ids(OpenTableFileStore(Driver(), TablePath(Driver(), Folder()))->GetPendentes(3)), (std::vector<int>{1}));
  EXPECT_EQ(Ids(OpenTableFileStore(Driver().toLower(), Folder() + "/")->GetPendentes(3)), (std::vector<int>{1}));
}

TEST(TableFileStore, TableRemovedAfterOpeningFailsTheOperation) {
  QTemporaryDir dir;
  CreateDbfIntegracao(dir.path());
  auto s = OpenTableFileStore("DBF", dir.path());
  ASSERT_TRUE(QFile::remove(TablePath("DBF", dir.path())));
  EXPECT_THROW(s->GetPendentes(3), EKpError);
  EXPECT_THROW(s->MarcarErro(1), EKpError);
}

// A .cpg file beside a dBase table whose language driver is 0 declares its code page, and
// that wins over [Banco] CodePage as a language driver does.
TEST(TableFileStore, DbfCodePageFileWinsOverTheSetting) {
  QTemporaryDir dir;
  CreateDbfIntegracao(dir.path());
  DeclareCodePage("DBF", dir.path(), 0);
  kptest::WriteBytes(QDir(dir.path()).filePath("INTEGRACAO.cpg"), "850");
  AppendRow("DBF", dir.path(), TProducerRow{1, "5511", "a\x87\xC6o at\x82 s\xA0" "bado", "", 0, 0, "", ""});
  const auto pend = OpenTableFileStore("DBF", dir.path(), "windows-1252")->GetPendentes(3);
  ASSERT_EQ(pend.size(), 1u);
  EXPECT_EQ(pend[0].Texto.toStdString(), "ação até sábado");
}

TEST(TableFileLock, ReadersShareAndAWriterHeldTooLongIsReported) {
  QTemporaryDir dir;
  CreateDbfIntegracao(dir.path());
  const QString path = TablePath("DBF", dir.path());
  {
    tablefile::TFileLock a(path, tablefile::TFileLock::lmShared, 100);
    EXPECT_NO_THROW(tablefile::TFileLock(path, tablefile::TFileLock::lmShared, 100));
    EXPECT_THROW(tablefile::TFileLock(path, tablefile::TFileLock::lmExclusive, 100), EKpError);
  }
  TProducerLock producer(path);
  try {
    tablefile::TFileLock(path, tablefile::TFileLock::lmShared, 100);
    ADD_FAILURE() << "locked while the producer holds the table";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains(QString::fromUtf8("bloqueada por outro programa"))) << e.what();
  }
}

TEST(TableFileCreate, DbfHasTheIntegracaoLayout) {
  QTemporaryDir dir;
  const QString folder = QDir(dir.path()).filePath("a/b");  // missing parents are created
  CreateDbfIntegracao(folder);
  DBFHandle h = DBFOpen(QFile::encodeName(TablePath("DBF", folder)).constData(), "rb");
  ASSERT_NE(h, nullptr);
  struct {
    const char* name;
    char type;
    int width;
  } expect[] = {{"ID", 'N', 10},      {"DESTINO", 'C', 20}, {"TEXTO", 'C', 254},  {"NOME_ARQ", 'C', 100},
                {"DT_PROC", 'D', 8},  {"HR_PROC", 'C', 8},  {"STATUS", 'N', 2},   {"TENTATIVAS", 'N', 2}};
  ASSERT_EQ(DBFGetFieldCount(h), 8);
  EXPECT_EQ(DBFGetRecordCount(h), 0);
  for (int i = 0; i < 8; ++i) {
    char name[XBASE_FLDNAME_LEN_READ + 1] = {};
    int width = 0, decimals = -1;
    DBFGetFieldInfo(h, i, name, &width, &decimals);
    EXPECT_STREQ(name, expect[i].name);
    EXPECT_EQ(DBFGetNativeFieldType(h, i), expect[i].type) << name;
    EXPECT_EQ(width, expect[i].width) << name;
    EXPECT_EQ(decimals, 0) << name;
  }
  EXPECT_EQ(h->iLanguageDriver, 0x57);  // Windows ANSI
  DBFClose(h);
}

TEST(TableFileCreate, ParadoxIsKeyedOnIdWithTheIntegracaoLayout) {
  QTemporaryDir dir;
  CreateParadoxIntegracao(dir.path());
  FILE* fp = std::fopen(QFile::encodeName(TablePath("PARADOX", dir.path())).constData(), "rb");
  ASSERT_NE(fp, nullptr);
  pxdoc_t* px = PX_new();
  ASSERT_EQ(PX_open_fp(px, fp), 0);
  struct {
    const char* name;
    int type;
    int len;
  } expect[] = {{"ID", pxfNumber, 8},   {"DESTINO", pxfAlpha, 20}, {"TEXTO", pxfAlpha, 255}, {"NOME_ARQ", pxfAlpha, 100},
                {"DT_PROC", pxfDate, 4}, {"HR_PROC", pxfAlpha, 8},  {"STATUS", pxfShort, 2},  {"TENTATIVAS", pxfShort, 2}};
  ASSERT_EQ(PX_get_num_fields(px), 8);
  EXPECT_EQ(PX_get_num_records(px), 0);
  for (int i = 0; i < 8; ++i) {
    const pxfield_t* f = PX_get_field(px, i);
    EXPECT_STREQ(f->px_fname, expect[i].name);
    EXPECT_EQ(f->px_ftype, expect[i].type) << expect[i].name;
    EXPECT_EQ(f->px_flen, expect[i].len) << expect[i].name;
  }
  float keys = 0;
  ASSERT_EQ(PX_get_value(px, "numprimkeys", &keys), 0);
  EXPECT_EQ(keys, 1.0f);
  EXPECT_EQ(px->px_head->px_filetype, pxfFileTypIndexDB);
  EXPECT_EQ(px->px_head->px_doscodepage, 1252);
  PX_close(px);
  PX_delete(px);
  std::fclose(fp);
  EXPECT_TRUE(ParadoxIndexMatches(dir.path()));
}

// Headers damaged in ways the table fuzzers found: each is refused with a message that names
// the fault, and neither reading nor changing the table reads or writes past a record.
TEST(TableFileDamaged, HeadersThatDisagreeWithTheirRecordsAreRefused) {
  struct {
    const char* name;
    const char* driver;
    int at;  // where the header is overwritten
    QByteArray bytes;
    const char* expect;
    int at2 = 0;  // a second place overwritten, when not empty
    QByteArray bytes2 = {};
  } cases[] = {
      // Paradox: the record size (bytes 0-1) shorter than the columns.
      {"ParadoxRecordShorterThanColumns", "PARADOX", 0, QByteArray("\x0a\x00", 2), "não cabe no registro de 10 bytes"},
      // Paradox: TENTATIVAS, the last column (field types from 0x78), declared a NUMBER of
      // two bytes: pxlib reads eight.
      {"ParadoxNumberColumnOfTwoBytes", "PARADOX", 0x78 + 7 * 2, QByteArray("\x06", 1), "TENTATIVAS tem tamanho inválido (2 bytes)"},
      // Paradox: a field count (0x21) whose field list runs past the file: pxlib read on for ever.
      {"ParadoxFieldsPastTheFile", "PARADOX", 0x21, QByteArray("\x00\xe4", 2), "58368 colunas"},
      // Paradox: the first data block (after the 2 KB header) followed by itself, and a
      // table marked encrypted: pxlib went on for ever.
      {"ParadoxBlockChainInACircle", "PARADOX", 2048, QByteArray("\x01\x00", 2), "lista de blocos"},
      {"ParadoxEncrypted", "PARADOX", 0x25, QByteArray("\x01", 1), "criptografada"},
      // Paradox: the one block (16 KB) claims records past its end (bytes after the first,
      // 4 after the block start) and the header three rows: pxlib made up two of zeros.
      {"ParadoxBlockClaimsMoreThanItHolds", "PARADOX", 6, QByteArray("\x03", 1), "declara mais registros", 2048 + 4,
       QByteArray("\x00\x70", 2)},
      // Paradox: the block's size of records after the first one byte short of a record
      // (0xFFFF): the block holds no whole record, pxlib counted 165 and made them up.
      {"ParadoxBlockSizeReadWithoutSign", "PARADOX", 2048 + 4, QByteArray("\xff\xff", 2), "os blocos de dados têm 0"},
      // Paradox: the header (6) counts three rows, its one block holds one.
      {"ParadoxHeaderCountsMoreRowsThanItsBlocks", "PARADOX", 6, QByteArray("\x03", 1), "os blocos de dados têm 1"},
      // Paradox: 65534 blocks (0x0C) in a file of one: the index rewritten after a delete
      // took an entry for each.
      {"ParadoxMoreBlocksThanTheFileHolds", "PARADOX", 0x0C, QByteArray("\xfe\xff", 2), "65534 blocos"},
      // Paradox: more key columns (0x23) than columns: the index rewritten after a delete
      // asked pxlib for a column that is not there.
      {"ParadoxMoreKeysThanColumns", "PARADOX", 0x23, QByteArray("\x09\x00", 2), "9 colunas de chave e 8 colunas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    if (QByteArray(c.driver) == "DBF")
      CreateDbfIntegracao(dir.path());
    else
      CreateParadoxIntegracao(dir.path());
    AppendRow(c.driver, dir.path(), TProducerRow{1, "5511", "msg", "", 0, 0, "", ""});
    const QString path = TablePath(c.driver, dir.path());
    QByteArray bytes = kptest::ReadBytes(path);
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    bytes.replace(c.at2, c.bytes2.size(), c.bytes2);
    kptest::WriteBytes(path, bytes);
    auto s = OpenTableFileStore(c.driver, dir.path());
    try {
      s->GetPendentes(3);
      ADD_FAILURE() << "read";
    } catch (const EKpError& e) {
      EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.expect))) << e.what();
    }
    EXPECT_THROW(s->MarcarErro(1), EKpError);
    EXPECT_THROW(s->Deletar(1), EKpError);
    EXPECT_EQ(kptest::ReadBytes(path), bytes);
  }
}

}  // namespace
