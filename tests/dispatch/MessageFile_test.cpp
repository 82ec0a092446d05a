/*
 * Tests how message files are read: raw bytes are decoded and split into the DESTINO, TEXTO and
 * ARQUIVO keys, an escaped line break in text is expanded, a file on disk is read or refused, and
 * a folder of such files works as a message source. Each parse case sends its bytes through
 * DecodeMessageFileText and then ParseMessageFile, so one case checks the encoding and the key
 * rules together. The file tests use ReadMessageFile on files in a temporary directory. The folder
 * test follows TMessageFolderSource from listing through reading and removal, and ends with its
 * refusal to reserve a message.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>

#include "data/Errors.h"
#include "dispatch/MessageFile.h"
#include "dispatch/MessageFolderSource.h"

namespace {

// One parse case. The name labels the generated test. The three strings are the expected values,
// and an empty string means the key is absent or was last set to nothing.
struct ParseCase {
  const char* name;
  QByteArray bytes;
  QString destino, texto, arquivo;
};

// Makes gtest print a case by its name instead of dumping its raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Builds a QString from a UTF-16 literal, so the accented expectations do not depend on how narrow
// literals are encoded.
QString U(const char16_t* s) { return QString::fromUtf16(s); }

// Encodes s as UTF-16 with the two byte-order mark bytes first, one code unit at a time. For
// example, 'A' (0x0041) gives 41 00 when little-endian and 00 41 when big-endian.
QByteArray Utf16(const QString& s, bool little) {
  QByteArray b(little ? "\xFF\xFE" : "\xFE\xFF", 2);
  for (QChar c : s) {
    const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
    if (little) b.append(lo).append(hi); else b.append(hi).append(lo);
  }
  return b;
}

// Holds characters outside ASCII, so each encoding case must decode back to exactly this string.
const QString kAcentos = U(u"Olá, João: ação €");

class MessageFileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MessageFileParse, ReadsTheThreeKeys) {
  const ParseCase& c = GetParam();
  // Parsing keeps TEXTO's escaped \n as two characters, as sample_crlf shows; expansion is a
  // separate step, ExpandLineBreaks.
  const TMessageFile m = ParseMessageFile(DecodeMessageFileText(c.bytes));
  EXPECT_EQ(m.Destino, c.destino);
  EXPECT_EQ(m.Texto, c.texto);
  // On Windows the attachment's path comes in Qt's form ('/'); the same file.
  EXPECT_EQ(m.Arquivo, QDir::fromNativeSeparators(c.arquivo));
}

// Keys match only at the very start of a line, in any letter case. A blank before '=' makes a line
// no key, and so does leading indentation. The last occurrence wins, even when empty. Values keep
// their blanks, quotes and '='. Section headers and ';' lines play no part. The mark-less cp1252
// case holds bytes that are not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFileParse,
    ::testing::Values(
        ParseCase{"sample_crlf",
                  "[ENVIO]\r\nDESTINO=5511999998888\r\nTEXTO=Ola\\nDetalhes\r\nARQUIVO=C:\\B\\x.pdf\r\n",
                  "5511999998888", "Ola\\nDetalhes", "C:\\B\\x.pdf"},
        ParseCase{"lf_and_cr_line_ends", "DESTINO=1\nTEXTO=a\rARQUIVO=f", "1", "a", "f"},
        ParseCase{"any_letter_case_no_section", "destino=+55 (11) 99999-8888\ntExTo=Oi\n",
                  "+55 (11) 99999-8888", "Oi", ""},
        ParseCase{"last_occurrence_wins", "TEXTO=um\nDESTINO=1\nTEXTO=dois\nDESTINO=2\n", "2",
                  "dois", ""},
        ParseCase{"empty_value_later_wins", "TEXTO=um\nTEXTO=\n", "", "", ""},
        ParseCase{"blank_before_equals_not_a_key", "DESTINO =5511\nTEXTO=x", "", "x", ""},
        ParseCase{"indented_key_not_a_key", " DESTINO=5511\n\tTEXTO=x", "", "", ""},
        ParseCase{"comment_and_other_keys", ";DESTINO=1\nDESTINOS=2\nX=3\nDESTINO=4", "4", "",
                  ""},
        ParseCase{"value_kept_as_written", "TEXTO= a=b \"c\" ", "", " a=b \"c\" ", ""},
        ParseCase{"section_header_plays_no_part", "[OUTRA]\nDESTINO=9\n[ENVIO]\n", "9", "", ""},
        ParseCase{"utf8_bom", QByteArray("\xEF\xBB\xBF") + "TEXTO=" + kAcentos.toUtf8(), "",
                  kAcentos, ""},
        ParseCase{"utf8_bom_first_line_is_a_key", QByteArray("\xEF\xBB\xBF" "DESTINO=7"), "7", "",
                  ""},
        ParseCase{"utf16le_bom", Utf16("DESTINO=5\r\nTEXTO=" + kAcentos, true), "5", kAcentos,
                  ""},
        ParseCase{"utf16be_bom", Utf16("DESTINO=6\nTEXTO=" + kAcentos, false), "6", kAcentos,
                  ""},
        ParseCase{"utf8_without_bom", "TEXTO=" + kAcentos.toUtf8(), "", kAcentos, ""},
        ParseCase{"cp1252_without_bom",
                  QByteArray("TEXTO=Ol\xE1, Jo\xE3o: a\xE7\xE3o \x80 \x93" "x\x94"), "",
                  U(u"Olá, João: ação € “x”"), ""},
        ParseCase{"no_keys", "[ENVIO]\n\n", "", "", ""},
        ParseCase{"empty_file", "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the lowercase pair backslash-n becomes CR LF. An uppercase N, other escapes and a trailing
// lone backslash pass through unchanged.
TEST(MessageFileText, BackslashNBecomesCrLfAndNothingElse) {
  EXPECT_EQ(ExpandLineBreaks("Linha1\\nLinha2"), "Linha1\r\nLinha2");
  EXPECT_EQ(ExpandLineBreaks("a\\n\\nb"), "a\r\n\r\nb");
  EXPECT_EQ(ExpandLineBreaks("a\\Nb\\tc\\"), "a\\Nb\\tc\\");
}

class MessageFileRead : public ::testing::Test {
 protected:
  // Writes the bytes and returns the path. The QFile closes when it leaves scope, so the file is
  // complete before any test reads it.
  QString Write(const QString& name, const QByteArray& bytes) {
    const QString p = dir.filePath(name);
    QFile f(p);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return p;
  }
  // Deleted with its contents when the fixture is destroyed, so each test starts with an empty
  // folder.
  QTemporaryDir dir;
};

TEST_F(MessageFileRead, ReadsAClosedFile) {
  const QString p = Write("a.ini", "[ENVIO]\r\nDESTINO=123\r\nTEXTO=oi\r\n");
  const TMessageFile m = ReadMessageFile(p);
  EXPECT_EQ(m.Destino, "123");
  EXPECT_EQ(m.Texto, "oi");
}

TEST_F(MessageFileRead, FileStillOpenForWritingIsUnreadable) {
  const QString p = dir.filePath("b.ini");
  QFile producer(p);
  ASSERT_TRUE(producer.open(QIODevice::WriteOnly));
  producer.write("DESTINO=123\r\n");
  // Flushing puts the bytes on disk, so the refusal comes from the producer's open handle and not
  // from an empty file.
  producer.flush();
  try {
    ReadMessageFile(p);
    FAIL() << "a file still being written was read";
  } catch (const EKpError& e) {
    EXPECT_EQ(e.Message(), QString::fromUtf8("o arquivo ainda está sendo gravado por outro programa"));
  }
  producer.close();
  // Once the producer closes the file, the same path reads normally.
  EXPECT_EQ(ReadMessageFile(p).Destino, "123");
}

TEST_F(MessageFileRead, MissingFileAndFolderRaise) {
  // A missing path raises EKpError rather than producing an empty message. So does a directory
  // with a message-file name, created next.
  EXPECT_THROW(ReadMessageFile(dir.filePath("nada.ini")), EKpError);
  ASSERT_TRUE(QDir(dir.path()).mkdir("c.ini"));
  EXPECT_THROW(ReadMessageFile(dir.filePath("c.ini")), EKpError);
}

// The folder as a source: files listed first and read at their turn, deleted once sent unless
// a new message was written under the name, and never claimed by several instances.
TEST_F(MessageFileRead, FolderSourceListsReadsAndRemoves) {
  // ENVIAR_APOS is a fourth key that the folder source reads. c.txt shows that only .ini names, in
  // either letter case, are listed.
  Write("a.ini", "DESTINO=111\r\nTEXTO=um\r\nARQUIVO=/x/y.pdf\r\nENVIAR_APOS=2026-01-02 10:00\r\n");
  Write("B.INI", "DESTINO=222\r\nTEXTO=dois\r\n");
  Write("c.txt", "DESTINO=333\r\n");
  TMessageFolderSource folder(dir.path());
  EXPECT_FALSE(folder.Can().CountsAttempts);
  EXPECT_FALSE(folder.Can().CanBeShared);
  // Listing yields one row per .ini file, numbered 1 and 2, with the message fields still empty.
  // Ler fills a row from its file.
  std::vector<TMessageModel> rows = folder.GetPendentes(0);
  ASSERT_EQ(rows.size(), 2u);
  std::map<QString, TMessageModel> byName;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].ID, int(i + 1));
    EXPECT_TRUE(rows[i].Destino.isEmpty()) << "read before its turn";
    folder.Ler(rows[i]);
    // Keying by file name keeps the checks independent of the order in which the folder was
    // listed.
    byName[folder.File(rows[i].ID).fileName()] = rows[i];
  }
  ASSERT_EQ(byName.count("a.ini"), 1u);
  const TMessageModel& a = byName["a.ini"];
  EXPECT_EQ(a.Destino, "111");
  EXPECT_EQ(a.Texto, "um");
  EXPECT_EQ(a.NomeArquivo, "/x/y.pdf");
  EXPECT_EQ(a.EnviarApos.toString(), "2026-01-02 10:00");
  EXPECT_EQ(byName["B.INI"].Texto, "dois");

  const int idA = a.ID, idB = byName["B.INI"].ID;
  // Two messages must never share a journal name.
  EXPECT_NE(folder.JournalName(idA), folder.JournalName(idB));
  // Rewritten under its name while it was sent: the new message stays.
  Write("a.ini", "DESTINO=111\r\nTEXTO=outro\r\n");
  // Remove sees that a.ini's content changed after it was read, reports rmReplaced and keeps the
  // file. B.INI was not rewritten, and Deletar removes it.
  EXPECT_EQ(folder.Remove(idA), TMessageFolderSource::rmReplaced);
  EXPECT_TRUE(QFile::exists(dir.filePath("a.ini")));
  folder.Deletar(idB);
  EXPECT_FALSE(QFile::exists(dir.filePath("B.INI")));

  TInstancia eu{QStringLiteral("loja1"), QStringLiteral("5511"), 300};
  try {
    // Reservar must raise an error that names the INI folder; the source declared CanBeShared
    // false above.
    folder.Reservar(idA, 3, eu);
    FAIL() << "a message file was claimed";
  } catch (const EKpError& e) {
    EXPECT_TRUE(e.Message().contains("pasta INI")) << e.Message().toStdString();
  }
}

}  // namespace
