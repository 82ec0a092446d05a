// Hostile input from the producing side, one case at a time, each between bystanders that
// the batch must leave exactly as they were: NULLs, a DESTINO without a digit, huge texts,
// attachment names with path parts or control characters, binary garbage, message files of
// several megabytes, a named pipe posing as a message file.

#include <sys/stat.h>

#include <QSqlQuery>
#include <QSqlRecord>
#include <random>

#include "FaultSupport.h"
#include "dispatch/MessageFile.h"

using namespace kpfaults;

namespace {

// A text column may hold a text, NULL, or raw bytes (SQLite keeps what it is given).
struct TValue {
  // kind picks which field Bind reads. The other field stays default-constructed, and a TValue
  // built with no arguments is empty text.
  enum { kText, kNull, kBytes } kind = kText;
  QString text;
  QByteArray bytes;
};
// The three makers leave the members they don't use empty, so a case table gives each column as
// one call: T for text, Null for NULL, Bytes for raw bytes.
TValue T(const QString& s) { return {TValue::kText, s, {}}; }
TValue Null() { return {TValue::kNull, {}, {}}; }
TValue Bytes(const QByteArray& b) { return {TValue::kBytes, {}, b}; }

// QSqlQuery binds what Bind returns. A QString binds as text, a QByteArray passes its bytes as
// they are, and kNull becomes a null value, so each column stores exactly the kind the case asked
// for.
QVariant Bind(const TValue& v) {
  switch (v.kind) {
    // A QVariant built from a meta type and no value is null, so the driver binds SQL NULL while
    // the value still carries a string type.
    case TValue::kNull: return QVariant(QMetaType::fromType<QString>());
    case TValue::kBytes: return QVariant(v.bytes);
    default: return QVariant(v.text);
  }
}

// Returns exactly 1 << 20 = 1,048,576 UTF-16 units. Each chunk such as "ção3 " is five characters,
// so the loop can overshoot by up to four and truncate cuts back. Every call gives the same
// string, which lets a case use it both as the column value and as the expected sent text.
QString Megabyte() {
  QString s;
  s.reserve(1 << 20);
  for (int i = 0; s.size() < (1 << 20); ++i) s += QStringLiteral("ção%1 ").arg(i % 10);
  s.truncate(1 << 20);
  return s;
}

// A byte literal with its NULs, without the terminating one.
template <size_t N>
QByteArray B(const char (&s)[N]) {
  // N counts the literal's terminating NUL, so N - 1 keeps every other byte, embedded NULs
  // included, where a plain const char* constructor would stop at the first one. For example,
  // B("a\0b") has N = 4 and gives 3 bytes.
  return QByteArray(s, qsizetype(N - 1));
}

// A fixed seed gives the same bytes on every run, so a failing case can be repeated. Each byte is
// the low eight bits of one draw. Uninitialized skips zero-filling because the loop overwrites
// every byte.
QByteArray Garbage(int size, unsigned seed) {
  std::mt19937 rng(seed);
  QByteArray b(size, Qt::Uninitialized);
  for (char& c : b) c = char(rng());
  return b;
}

// ---- rows of INTEGRACAO (SQLite) ----

enum class TOutcome { Sent, FailedAttempt };

// A null arquivo binds NULL. An empty but non-null QByteArray, as in name_without_bytes, binds an
// empty value instead, so the two cases differ.
struct TRowCase {
  const char* name;
  TValue destino, texto, nome;
  QByteArray arquivo;           // null: NULL column
  TOutcome outcome;
  QString line;                 // the row's result line, %1 = ID
  QString sentTexto = {};       // Sent: the text that went out
  QString sentArquivo = {};     // Sent: the staged name, empty: text alone
};

// Lets gtest print a case by its name rather than dumping the struct's raw bytes.
void PrintTo(const TRowCase& c, std::ostream* os) { *os << c.name; }

class HostileRow : public SandboxFixture, public ::testing::WithParamInterface<TRowCase> {
 protected:
  // folder is moved to root/app/ before dbPath, the config and the connection are set up, so the
  // database and the controller both live in app/ while root stays free for Snapshot to watch.
  void SetUp() override {
    SandboxFixture::SetUp();
    // The application folder sits one level down, so that a name escaping it would show.
    root = folder;
    folder = root + QStringLiteral("app/");
    ASSERT_TRUE(QDir().mkpath(folder));
    dbPath = folder + QStringLiteral("integ.db");
    db = SqliteIntegracao(dbPath);
    WriteConfig(SqliteBank(dbPath));
    StartConnected();
  }
  void TearDown() override {
    SandboxFixture::TearDown();
    db.reset();
  }
  // All four columns go through Bind, so NULLs, text and raw bytes reach SQLite unchanged. The new
  // ID comes from lastInsertId. If exec fails, the failure is recorded and the returned ID is 0,
  // because an invalid QVariant converts to 0.
  int InsertRaw(const TRowCase& c) {
    QSqlQuery q(db->Db());
    q.prepare(QStringLiteral("INSERT INTO INTEGRACAO (DESTINO, TEXTO, NOME_ARQUIVO, ARQUIVO) "
                             "VALUES (:d, :t, :n, :a)"));
    q.bindValue(QStringLiteral(":d"), Bind(c.destino));
    q.bindValue(QStringLiteral(":t"), Bind(c.texto));
    q.bindValue(QStringLiteral(":n"), Bind(c.nome));
    q.bindValue(QStringLiteral(":a"), c.arquivo.isNull() ? QVariant(QMetaType::fromType<QByteArray>())
                                                         : QVariant(c.arquivo));
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    return q.lastInsertId().toInt();
  }
  // Rows the batch must not touch: sent, given up, out of attempts, NULL counters.
  void InsertBystanders() {
    db->Exec(QStringLiteral(
        "INSERT INTO INTEGRACAO (DESTINO, TEXTO, NOME_ARQUIVO, ARQUIVO, STATUS, DATA_PROCESSADO, "
        "HORA_PROCESSADO, TENTATIVAS) VALUES "
        "('11911110001', 'enviada', NULL, NULL, 1, '2026-01-02', '10:11:12', 1), "
        "('11911110002', 'erro', 'a.pdf', X'0102', 2, NULL, NULL, 3), "
        "('11911110003', 'esgotada', NULL, NULL, 0, NULL, NULL, 3), "
        "('11911110004', 'sem contador', NULL, NULL, 0, NULL, NULL, NULL), "
        "('11911110005', 'sem status', NULL, NULL, NULL, NULL, NULL, 0), "
        "('11911110006', 'status estranho', NULL, NULL, 7, NULL, NULL, 0)"));
  }
  // Every column of every row but one, as text: the producer's columns as they were at the
  // first call (a failed row may make the dispatcher add a column of its own).
  QStringList TableExcept(int id) {
    // The query skips the hostile row with ID <> id and orders by ID, so two calls line up row for
    // row. NULL is written as the word NULL, which keeps it apart from an empty text.
    QSqlQuery q(db->Db());
    const QString columns = FColumns.isEmpty() ? QStringLiteral("*") : FColumns.join(u',');
    EXPECT_TRUE(q.exec(QStringLiteral("SELECT %1 FROM INTEGRACAO WHERE ID <> %2 ORDER BY ID")
                           .arg(columns)
                           .arg(id)));
    // The column list is taken from the first query's record. Later calls select only these
    // columns, so their output matches the first.
    if (FColumns.isEmpty())
      for (int i = 0; i < q.record().count(); ++i) FColumns << q.record().fieldName(i);
    QStringList rows;
    while (q.next()) {
      QStringList cols;
      for (int i = 0; i < q.record().count(); ++i)
        cols << (q.isNull(i) ? QStringLiteral("NULL") : q.value(i).toString());
      rows << cols.join(QLatin1Char('|'));
    }
    return rows;
  }

  QString root, dbPath;
  std::unique_ptr<TTestDb> db;
  QStringList FColumns;
};

TEST_P(HostileRow, GetsItsLineAndTouchesNothingElse) {
  const TRowCase& c = GetParam();
  // Bystanders are inserted both before and after the hostile row, so it has neighbours with lower
  // and higher IDs. The table is captured only after every insert.
  InsertBystanders();
  const int id = InsertRaw(c);
  InsertBystanders();
  const QStringList tableBefore = TableExcept(id);
  // These paths change legitimately during a cycle: the sandbox's records, the database and its
  // journal, and the staging folder. Every other path under root must hash the same afterwards,
  // which would show any file written outside app/.
  const QStringList exceptions{QStringLiteral("app/sandbox"), QStringLiteral("app/integ.db"),
                               QStringLiteral("app/integ.db-journal"), QStringLiteral("app/Anexos")};
  const auto filesBefore = Snapshot(root, exceptions);

  const QStringList lines = Cycle();
  // There must be exactly three lines. The count of 1 proves no bystander was picked as pending,
  // and the last line is the case's own line with %1 replaced by the row's ID.
  const QStringList expected{"I:1 mensagem(ns) pendente(s).", "I:Aguardando 1s (anti-ban)...",
                             c.line.arg(id)};
  EXPECT_EQ(lines, expected);

  const auto row = db->Row(id);
  ASSERT_TRUE(row.has_value());
  // One attempt is counted whatever the outcome. A sent row gets status 1, and a failed attempt
  // leaves status 0, so the row stays pending.
  EXPECT_EQ(row->Tentativas, 1);
  EXPECT_EQ(row->Status, c.outcome == TOutcome::Sent ? 1 : 0);
  const auto sent = SentRecords(folder);
  if (c.outcome == TOutcome::Sent) {
    ASSERT_EQ(sent.size(), 1u);
    // EXPECT_TRUE plus a printed size keeps a megabyte of text out of the failure message.
    EXPECT_TRUE(sent[0]["texto"].toString() == c.sentTexto)
        << "sent " << sent[0]["texto"].toString().size() << " characters";
    // A text-only send is recorded with a JSON null arquivo. Otherwise the recorded name is the
    // staged one, which the cases expect to be only the last path component, such as tarefa.
    if (c.sentArquivo.isEmpty())
      EXPECT_TRUE(sent[0]["arquivo"].isNull());
    else
      EXPECT_EQ(sent[0]["arquivo"].toString(), c.sentArquivo);
  } else {
    EXPECT_TRUE(sent.empty());
  }
  // Nothing else changed: other rows, other files, and no file left staged.
  EXPECT_EQ(TableExcept(id), tableBefore);
  EXPECT_EQ(Snapshot(root, exceptions), filesBefore);
  // The staging folder must be empty after a send and after a failed extraction alike.
  EXPECT_TRUE(QDir(folder + QStringLiteral("Anexos")).isEmpty());
}

// The prefix of a sent line. Each case appends DESTINO as the producer wrote it, spaces and dashes
// included.
const QString kEnviada = QStringLiteral("I:[ID %1] Mensagem enviada → ");

INSTANTIATE_TEST_SUITE_P(
    Sqlite, HostileRow,
    ::testing::Values(
        TRowCase{"nulls_everywhere", Null(), Null(), Null(), QByteArray(), TOutcome::FailedAttempt,
                 QStringLiteral("E:[ID %1] Erro ao enviar: DESTINO sem número de telefone: \"\"")},
        TRowCase{"destino_without_digit", T(QStringLiteral("(--) + ramal")), T(QStringLiteral("x")),
                 Null(), QByteArray(), TOutcome::FailedAttempt,
                 QStringLiteral("E:[ID %1] Erro ao enviar: DESTINO sem número de telefone: \"(--) + ramal\"")},
        TRowCase{"text_of_one_megabyte", T(QStringLiteral("11 91234-0001")), T(Megabyte()), Null(),
                 QByteArray(), TOutcome::Sent, kEnviada + QStringLiteral("11 91234-0001"), Megabyte()},
        TRowCase{"name_climbing_out", T(QStringLiteral("11912340002")), T(QStringLiteral("anexo")),
                 T(QStringLiteral("..\\..\\..\\Windows/../../etc/cron.d/tarefa")), QByteArray("* * * * * root x"),
                 TOutcome::Sent, kEnviada + QStringLiteral("11912340002"), QStringLiteral("anexo"),
                 QStringLiteral("tarefa")},
        TRowCase{"absolute_name", T(QStringLiteral("11912340003")), T(QStringLiteral("abs")),
                 T(QStringLiteral("/tmp/../app/Config.ini")), QByteArray("[Banco]\nDriverID=INI\n"),
                 TOutcome::Sent, kEnviada + QStringLiteral("11912340003"), QStringLiteral("abs"),
                 QStringLiteral("Config.ini")},
        TRowCase{"name_dot_dot", T(QStringLiteral("11912340004")), T(QStringLiteral("y")),
                 T(QStringLiteral("C:\\anexos\\..")), QByteArray("dados"), TOutcome::FailedAttempt,
                 QStringLiteral("E:[ID %1] Falha ao extrair anexo \"C:\\anexos\\..\".")},
        TRowCase{"name_with_control_characters", T(QStringLiteral("11912340005")), T(QStringLiteral("z")),
                 T(QStringLiteral("bol\x01\x1b[2Jeto.pdf")), QByteArray("%PDF"), TOutcome::FailedAttempt,
                 QStringLiteral("E:[ID %1] Falha ao extrair anexo \"bol\x01\x1b[2Jeto.pdf\".")},
        TRowCase{"name_ending_in_a_separator", T(QStringLiteral("11912340006")), T(QStringLiteral("w")),
                 T(QStringLiteral("pasta/")), QByteArray("%PDF"), TOutcome::FailedAttempt,
                 QStringLiteral("E:[ID %1] Falha ao extrair anexo \"pasta/\".")},
        TRowCase{"bytes_without_name", T(QStringLiteral("11912340007")), T(QStringLiteral("só texto")),
                 Null(), QByteArray("%PDF"), TOutcome::Sent, kEnviada + QStringLiteral("11912340007"),
                 QStringLiteral("só texto")},
        TRowCase{"name_without_bytes", T(QStringLiteral("11912340008")), T(QStringLiteral("também")),
                 T(QStringLiteral("nada.pdf")), QByteArray(""), TOutcome::Sent,
                 kEnviada + QStringLiteral("11912340008"), QStringLiteral("também")},
        TRowCase{"control_characters_in_text", T(QStringLiteral("11912340009")),
                 T(QStringLiteral("a\tb\x1b[31mc\x7f")), Null(), QByteArray(), TOutcome::Sent,
                 kEnviada + QStringLiteral("11912340009"), QStringLiteral("a\tb\x1b[31mc\x7f")},
        // Bytes that are not UTF-8 are read as Windows-1252, as a legacy producer meant them.
        TRowCase{"binary_garbage_in_text_columns", Bytes(B("\xff\xfe" "11912340010\x00\x80")),
                 Bytes(B("\xc3\x28\xa0\xa1\x00lixo")), Null(), QByteArray(), TOutcome::Sent,
                 kEnviada + QStringLiteral(u"\u00ff\u00fe11912340010") + QChar(0) + QStringLiteral(u"\u20ac"),
                 QStringLiteral(u"\u00c3(\u00a0\u00a1") + QChar(0) + QStringLiteral("lixo")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- message files ----

struct TFileCase {
  // lines is compared as a whole list, so the empty list of the named_pipe case means that cycle
  // logs nothing at all.
  const char* name;
  const char* file;     // its name in the folder
  QByteArray content;   // "%ARQ%" stands for the path of a file outside the folder
  QStringList lines;    // all of the cycle's lines
  bool sent;            // went out, and the message file is gone
  QString sentTexto = {};
  QString sentArquivo = {};
};

void PrintTo(const TFileCase& c, std::ostream* os) { *os << c.name; }

class HostileFile : public SandboxFixture, public ::testing::WithParamInterface<TFileCase> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    root = folder;
    folder = root + QStringLiteral("app/");
    inbox = root + QStringLiteral("entrada/");
    ASSERT_TRUE(QDir().mkpath(folder));
    // mkpath creates the inbox and, inside it, a directory whose name ends in .ini, which the
    // folder scan must not treat as a message file.
    ASSERT_TRUE(QDir().mkpath(inbox + QStringLiteral("sub.ini")));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("fora")));
    // segredo.txt sits beside the inbox and is what %ARQ% points at. Since it is in the snapshot,
    // it must end up unchanged and in place.
    outside = root + QStringLiteral("fora/segredo.txt");
    Write(outside, "conteúdo de outro programa");
    // Bystanders: not message files, or not directly in the folder.
    Write(inbox + QStringLiteral("leia-me.txt"), "DESTINO=11900000001\n");
    Write(inbox + QStringLiteral("B.INI.bak"), "DESTINO=11900000002\n");
    Write(inbox + QStringLiteral("sub.ini/c.ini"), "DESTINO=11900000003\n");
    TBankConfig bank = TBankConfig::DefaultForDriver(QStringLiteral("INI"));
    bank.Database = inbox;
    WriteConfig(bank, 0, 3, false);
    StartConnected();
  }
  // A failed ASSERT in this helper ends only Write, not the caller, though the failure still
  // counts against the test.
  static void Write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  QString root, inbox, outside;
};

TEST_P(HostileFile, GetsItsLineAndTouchesNothingElse) {
  const TFileCase& c = GetParam();
  const QString path = inbox + QLatin1String(c.file);
  // The named file is made in one of three ways: a FIFO with mode 0600, a relative link resolved
  // from entrada/ to fora/mensagem.txt, or a regular file with %ARQ% filled in.
  if (QByteArray(c.file) == "fifo.ini") {
    ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
  } else if (QByteArray(c.file) == "link.ini") {
    // A link to a file of another program, outside the folder.
    Write(root + QStringLiteral("fora/mensagem.txt"), c.content);
    ASSERT_TRUE(QFile::link(QStringLiteral("../fora/mensagem.txt"), path));
  } else {
    QByteArray content = c.content;
    // The path reaches segredo.txt by climbing out of entrada/ with "..". It is encoded with the
    // filesystem's own encoding.
    content.replace("%ARQ%", QFile::encodeName(root + QStringLiteral("entrada/../fora/segredo.txt")));
    Write(path, content);
  }
  // The case's own file is left out of the snapshot because a sent file is removed. The link's
  // target fora/mensagem.txt stays in, so it must be untouched.
  const QStringList exceptions{QStringLiteral("app/sandbox"), QStringLiteral("entrada/") + QLatin1String(c.file)};
  const auto filesBefore = Snapshot(root, exceptions);

  const QStringList lines = Cycle();
  EXPECT_EQ(lines, c.lines);
  const auto sent = SentRecords(folder);
  if (c.sent) {
    EXPECT_FALSE(QFileInfo::exists(path));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["texto"].toString() == c.sentTexto)
        << "sent " << sent[0]["texto"].toString().size() << " characters";
    if (c.sentArquivo.isEmpty())
      EXPECT_TRUE(sent[0]["arquivo"].isNull());
    else
      EXPECT_EQ(sent[0]["arquivo"].toString(), c.sentArquivo);
  } else {
    // exists follows a link to its target, while isSymLink checks the link itself, so either check
    // shows the file was left in place.
    EXPECT_TRUE(QFileInfo(path).exists() || QFileInfo(path).isSymLink());
    EXPECT_TRUE(sent.empty());
  }
  // The named file and everything else in and around the folder are as they were.
  EXPECT_EQ(Snapshot(root, exceptions), filesBefore);
}

// Each chunk is 16 bytes, because \\n in the source is a backslash and an n, not a line break. The
// loop stops at the first size of at least 5 × 1,048,576 bytes, and everything sits on a single
// TEXTO line ended by CRLF.
QByteArray SeveralMegabytes() {
  QByteArray b = "[ENVIO]\r\nDESTINO=11 98765-0001\r\nTEXTO=";
  while (b.size() < 5 * (1 << 20)) b += "linha comprida\\n";
  return b + "\r\n";
}
// The expected text comes from the same bytes: everything after TEXTO=, minus the closing CRLF
// (two characters), passed through ExpandLineBreaks. The test therefore expects whatever that
// function makes of the backslash-n pairs.
QString SeveralMegabytesText() {
  QString t = QString::fromLatin1(SeveralMegabytes()).section(QStringLiteral("TEXTO="), 1);
  t.chop(2);
  return ExpandLineBreaks(t);
}

// The first line of every cycle that lists one message file. The named_pipe case expects no lines,
// so not even this one.
const char* const kAchado = "I:1 arquivo(s) INI encontrado(s).";

// In garbage_around_a_key_line the trailing random bytes have any TEXTO= rewritten, so the only
// key the file can yield is the DESTINO line between the two blocks. The expected text is
// therefore empty.
INSTANTIATE_TEST_SUITE_P(
    DropFolder, HostileFile,
    ::testing::Values(
        TFileCase{"destino_without_digit", "a.ini", "[ENVIO]\r\nDESTINO=ramal (--)\r\nTEXTO=x\r\n",
                  {kAchado, "E:Arquivo INI sem DESTINO válido: a.ini"}, false},
        TFileCase{"empty_file", "vazio.ini", "", {kAchado, "E:Arquivo INI sem DESTINO válido: vazio.ini"}, false},
        TFileCase{"binary_garbage", "lixo.ini", Garbage(256 * 1024, 1),
                  {kAchado, "E:Arquivo INI sem DESTINO válido: lixo.ini"}, false},
        TFileCase{"garbage_around_a_key_line", "meio.ini",
                  Garbage(4096, 2) + "\nDESTINO=11 98765-0002\n" + Garbage(4096, 3).replace("TEXTO=", "texto-"),
                  {kAchado, "I:Aguardando 1s (anti-ban)...", "I:INI enviado → 11 98765-0002 (meio.ini)"}, true,
                  QString()},
        TFileCase{"several_megabytes", "grande.ini", SeveralMegabytes(),
                  {kAchado, "I:Aguardando 1s (anti-ban)...", "I:INI enviado → 11 98765-0001 (grande.ini)"}, true,
                  SeveralMegabytesText()},
        TFileCase{"control_characters", "ctl.ini",
                  "DESTINO=" + B("\x1b[31m11\x00 98765\x07-0003") + "\r\nTEXTO=a\x01\x1b[2Jb\r\n",
                  {kAchado, QStringLiteral("I:Aguardando 1s (anti-ban)..."),
                   QStringLiteral("I:INI enviado → ") + QString::fromUtf8(B("\x1b[31m11\x00 98765\x07-0003")) +
                       QStringLiteral(" (ctl.ini)")},
                  true, QStringLiteral("a\x01\x1b[2Jb")},
        TFileCase{"attachment_path_with_dot_dot", "anexo.ini",
                  "DESTINO=11 98765-0004\nTEXTO=segue\nARQUIVO=%ARQ%\n",
                  {kAchado, "I:Aguardando 1s (anti-ban)...", "I:INI enviado → 11 98765-0004 (anexo.ini)"}, true,
                  QStringLiteral("segue"), QStringLiteral("segredo.txt")},
        TFileCase{"attachment_name_with_control_characters", "ctlarq.ini",
                  "DESTINO=11 98765-0005\nTEXTO=sem anexo\nARQUIVO=/tmp/\x01\x1b..\\..\n",
                  {kAchado, "I:Aguardando 1s (anti-ban)...", "I:INI enviado → 11 98765-0005 (ctlarq.ini)"}, true,
                  QStringLiteral("sem anexo")},
        // Not a file: never listed, and nothing waits on it.
        TFileCase{"named_pipe", "fifo.ini", "", {}, false},
        TFileCase{"link_to_a_file_outside", "link.ini", "DESTINO=11 98765-0006\nTEXTO=via link\n",
                  {kAchado, "I:Aguardando 1s (anti-ban)...", "I:INI enviado → 11 98765-0006 (link.ini)"},
                  true, QStringLiteral("via link")}),
    [](const auto& info) { return std::string(info.param.name); });

// Broken UTF-16 (a lone surrogate, an odd last byte) reads as replacement characters, so
// what goes out is valid text.
TEST(HostileEncoding, BrokenUtf16ReadsAsValidText) {
  // B keeps the embedded NULs that UTF-16 text is full of. Each input is only checked for yielding
  // valid UTF-16, both decoded and after parsing.
  const QByteArray cases[] = {
      B("\xFF\xFE" "D\0E\0S\0T\0I\0N\0O\0=\0" "1\0\x00\xD8" "2\0"),
      B("\xFE\xFF" "\0T\0E\0X\0T\0O\0=" "\xDC\x00" "\0a\0"),
      B("\xFF\xFE" "T\0E\0X\0T\0O\0=\0" "\x3D\xD8\x00\xDE\x00\xDC"),
  };
  for (const QByteArray& bytes : cases) {
    const QString text = DecodeMessageFileText(bytes);
    // On failure, prints the decoded length in UTF-16 units.
    EXPECT_TRUE(text.isValidUtf16()) << text.toStdU16String().size();
    const TMessageFile m = ParseMessageFile(text);
    EXPECT_TRUE(m.Destino.isValidUtf16() && m.Texto.isValidUtf16());
  }
  // A pair stays a pair.
  const QString pair = DecodeMessageFileText(B("\xFF\xFE" "\x3D\xD8\x00\xDE"));
  // The expected value is the same character written as UTF-8. A pair decoded as two replacement
  // characters would not match it.
  EXPECT_EQ(pair, QString::fromUtf8("\xF0\x9F\x98\x80"));
}

}  // namespace
