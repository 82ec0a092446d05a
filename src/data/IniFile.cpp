/*
 * Holds the file as a list of lines, each with its raw bytes, its own line ending and a parsed
 * kind, name and value. Reads go through the parsed fields. Writes edit the raw bytes and then
 * re-run Classify, so both views stay in step. ToBytes joins the raw bytes and endings again, so
 * an unedited file comes back byte for byte. Lookups walk the lines in order and track whether the
 * latest header matched, so a repeated section is searched in each of its occurrences and the
 * first matching key wins.
 */
#include "IniFile.h"

#include <QFile>
#include <QSaveFile>

#include "Errors.h"

namespace {

const QByteArray kBom("\xEF\xBB\xBF");

bool HasLineBreakOrNul(const QString& s) {
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (u == u'\r' || u == u'\n' || u == 0) return true;
  }
  return false;
}

bool SameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

void CheckSectionName(const QString& section) {
  // Leading or trailing blanks are refused because Classify trims names, so such a name could
  // never be read back.
  if (section.isEmpty() || section != section.trimmed() || section.contains(u']') ||
      HasLineBreakOrNul(section))
    throw EKpError(QStringLiteral("Nome de seção inválido no arquivo INI: \"%1\".").arg(section));
}

void CheckKeyName(const QString& key) {
  // A key holding '=' would split differently when read, and one starting with '[', ';' or '#'
  // would be read as a header or a comment.
  if (key.isEmpty() || key != key.trimmed() || key.contains(u'=') || key.startsWith(u'[') ||
      key.startsWith(u';') || key.startsWith(u'#') || HasLineBreakOrNul(key))
    throw EKpError(QStringLiteral("Nome de chave inválido no arquivo INI: \"%1\".").arg(key));
}

}  // namespace

TIniFile TIniFile::Load(const QString& path) {
  QFile f(path);
  if (!f.exists()) return TIniFile();
  if (!f.open(QIODevice::ReadOnly)) throw EKpError(QStringLiteral("Unable to read ") + path);
  const QByteArray data = f.readAll();
  // readAll does not report failure itself, so the device error is checked after it.
  if (f.error() != QFileDevice::NoError) throw EKpError(QStringLiteral("Unable to read ") + path);
  return FromBytes(data);
}

TIniFile TIniFile::FromBytes(const QByteArray& data) {
  TIniFile ini;
  qsizetype pos = 0;
  // The byte-order mark is kept out of the first line and written back by ToBytes.
  if (data.startsWith(kBom)) {
    ini.FHasBom = true;
    pos = kBom.size();
  }
  while (pos < data.size()) {
    // Lines split only at LF; a CR before it is moved into the ending below.
    const qsizetype nl = data.indexOf('\n', pos);
    TLine line;
    if (nl < 0) {
      line.Raw = data.mid(pos);
      pos = data.size();
    } else {
      line.Raw = data.mid(pos, nl - pos);
      line.Eol = "\n";
      pos = nl + 1;
    }
    // For example, "a\r\n" gives Raw "a" and Eol "\r\n", and a final "a\r" gives Raw "a" and Eol
    // "\r".
    if (line.Raw.endsWith('\r')) {
      line.Raw.chop(1);
      // A lone trailing CR on an unterminated last line is kept as part of the ending.
      line.Eol.prepend('\r');
    }
    Classify(line);
    ini.FLines.push_back(std::move(line));
  }
  return ini;
}

QByteArray TIniFile::ToBytes() const {
  QByteArray out;
  if (FHasBom) out += kBom;
  for (const TLine& l : FLines) {
    out += l.Raw;
    out += l.Eol;
  }
  return out;
}

void TIniFile::Save(const QString& path) const {
  const QByteArray bytes = ToBytes();
  QSaveFile f(path);
  // Never fall back to writing the target in place: that is what could leave half a file.
  f.setDirectWriteFallback(false);
  // Unbuffered: a write that fails while the buffer is flushed inside commit() goes unnoticed
  // by QSaveFile, which would then rename a truncated file over the good one.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
    throw EKpError(QStringLiteral("Unable to write to ") + path);
  // A short or failed write discards the temporary file, so the target keeps its old contents.
  if (f.write(bytes) != bytes.size() || f.error() != QFileDevice::NoError) {
    f.cancelWriting();
    throw EKpError(QStringLiteral("Unable to write to ") + path);
  }
  if (!f.commit()) throw EKpError(QStringLiteral("Unable to write to ") + path);
}

void TIniFile::Classify(TLine& line) {
  // Classify runs again on lines already parsed and then edited, so every field is reset first.
  line.Kind = TLineKind::Other;
  line.Name.clear();
  line.Value.clear();
  const QString t = QString::fromUtf8(line.Raw).trimmed();
  if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#')) return;
  if (t.startsWith(u'[')) {
    const qsizetype close = t.indexOf(u']');
    // A '[' without ']' stays Other; anything after the ']' is ignored, so "[A] x" is section A.
    if (close > 0) {
      line.Kind = TLineKind::Section;
      line.Name = t.mid(1, close - 1).trimmed();
    }
    return;
  }
  const qsizetype eq = t.indexOf(u'=');
  // No '=' at all, or '=' as the first character, is not a key.
  if (eq <= 0) return;
  const QString key = t.left(eq).trimmed();
  if (key.isEmpty()) return;
  line.Kind = TLineKind::Key;
  line.Name = key;
  line.Value = t.mid(eq + 1).trimmed();
}

int TIniFile::FindKey(const QString& section, const QString& key) const {
  // This starts false, so keys before any header never match; a later header of another name turns
  // it off again.
  bool inSection = false;
  for (size_t i = 0; i < FLines.size(); ++i) {
    const TLine& l = FLines[i];
    if (l.Kind == TLineKind::Section)
      inSection = SameName(l.Name, section);
    else if (inSection && l.Kind == TLineKind::Key && SameName(l.Name, key))
      return static_cast<int>(i);
  }
  return -1;
}

// Before a line is inserted after `line`, `line` must really end: an unterminated last line,
// or one that ends in a lone CR, would otherwise run into the inserted one.
void TIniFile::EndLine(TLine& line, const QByteArray& eol) {
  // A line that already ends in LF needs nothing; an empty ending gets the file's ending, and a
  // lone CR gains an LF, becoming "\r\n".
  if (line.Eol.endsWith('\n')) return;
  line.Eol = line.Eol.isEmpty() ? eol : line.Eol + '\n';
}

// The first real ending in the file is reused, so new lines in a CRLF file also end in CRLF.
QByteArray TIniFile::NewLineEnding() const {
  // A lone CR (kept on an unterminated last line) does not end a line for the reader.
  for (const TLine& l : FLines)
    if (l.Eol.endsWith('\n')) return l.Eol;
  return QByteArray("\n");
}

bool TIniFile::HasSection(const QString& section) const {
  for (const TLine& l : FLines)
    if (l.Kind == TLineKind::Section && SameName(l.Name, section)) return true;
  return false;
}

bool TIniFile::HasKey(const QString& section, const QString& key) const {
  return FindKey(section, key) >= 0;
}

QStringList TIniFile::Sections() const {
  QStringList out;
  for (const TLine& l : FLines)
    if (l.Kind == TLineKind::Section && !out.contains(l.Name, Qt::CaseInsensitive)) out << l.Name;
  return out;
}

QStringList TIniFile::Keys(const QString& section) const {
  QStringList out;
  bool inSection = false;
  for (const TLine& l : FLines) {
    if (l.Kind == TLineKind::Section)
      inSection = SameName(l.Name, section);
    else if (inSection && l.Kind == TLineKind::Key && !out.contains(l.Name, Qt::CaseInsensitive))
      out << l.Name;
  }
  return out;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
  const int i = FindKey(section, key);
  // The value comes back trimmed; a missing key gives def.
  return i < 0 ? def : FLines[size_t(i)].Value;
}

bool TIniFile::ParseInteger(const QString& text, int32_t& out) {
  // "0x" alone is only two characters, so it falls to the decimal path and fails on the 'x'.
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
    uint64_t v = 0;
    for (qsizetype i = 2; i < text.size(); ++i) {
      const char16_t c = text[i].unicode();
      int d;
      if (c >= u'0' && c <= u'9')
        d = c - u'0';
      else if (c >= u'a' && c <= u'f')
        d = c - u'a' + 10;
      else if (c >= u'A' && c <= u'F')
        d = c - u'A' + 10;
      else
        return false;
      v = v * 16 + uint64_t(d);
      // Checked after each digit, so a long hex run cannot overflow; "0xFFFFFFFF" gives -1.
      if (v > 0xFFFFFFFFull) return false;
    }
    // Eight hex digits cover the whole 32-bit pattern, as with the usual run-time readers.
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int32_t TIniFile::ReadInteger(const QString& section, const QString& key, int32_t def) const {
  const int i = FindKey(section, key);
  if (i < 0) return def;
  int32_t v;
  // A present but unparsable value, such as "abc", also gives def.
  return ParseInteger(FLines[size_t(i)].Value, v) ? v : def;
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool def) const {
  // "2" reads as true and "yes" gives def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
  CheckSectionName(section);
  CheckKeyName(key);
  if (HasLineBreakOrNul(value))
    throw EKpError(QStringLiteral("O valor da chave %1 não pode conter quebra de linha.").arg(key));

  const int found = FindKey(section, key);
  if (found >= 0) {
    TLine& l = FLines[size_t(found)];
    // Keep everything up to the value: the key's spelling and the blanks around '='.
    qsizetype keep = l.Raw.indexOf('=') + 1;
    while (keep < l.Raw.size() && (l.Raw[keep] == ' ' || l.Raw[keep] == '\t')) ++keep;
    l.Raw = l.Raw.left(keep) + value.toUtf8();
    Classify(l);
    return;
  }

  // The ending is chosen before anything is inserted, from the lines as they stand.
  const QByteArray eol = NewLineEnding();
  TLine keyLine;
  keyLine.Raw = key.toUtf8() + '=' + value.toUtf8();
  keyLine.Eol = eol;
  Classify(keyLine);

  // After the last key of the first matching section, or after its header.
  int header = -1;
  for (size_t i = 0; i < FLines.size(); ++i)
    if (FLines[i].Kind == TLineKind::Section && SameName(FLines[i].Name, section)) {
      header = static_cast<int>(i);
      break;
    }
  if (header >= 0) {
    size_t after = size_t(header);
    // The scan stops at the next header; comments and blank lines after the section's last key
    // stay after the new key.
    for (size_t i = after + 1; i < FLines.size() && FLines[i].Kind != TLineKind::Section; ++i)
      if (FLines[i].Kind == TLineKind::Key) after = i;
    // The line before the insertion point may have no LF, for example an unterminated last line.
    EndLine(FLines[after], eol);
    FLines.insert(FLines.begin() + std::ptrdiff_t(after) + 1, std::move(keyLine));
    return;
  }

  if (!FLines.empty()) {
    EndLine(FLines.back(), eol);
    // A blank line separates the new section unless the file already ends with a blank line.
    if (!FLines.back().Raw.trimmed().isEmpty()) {
      TLine blank;
      blank.Eol = eol;
      FLines.push_back(std::move(blank));
    }
  }
  TLine head;
  head.Raw = '[' + section.toUtf8() + ']';
  head.Eol = eol;
  Classify(head);
  FLines.push_back(std::move(head));
  FLines.push_back(std::move(keyLine));
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int32_t value) {
  WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
  // Written as 1 or 0, which ReadBool reads back.
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}
