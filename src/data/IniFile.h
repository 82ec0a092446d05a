#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// A small INI reader/writer that edits a file in place: it changes only the lines of the
// keys it writes and keeps every other byte (other sections, unknown keys, comments, blank
// lines, line endings, a UTF-8 byte-order mark) as it was.
//
// - Section and key names match without regard to case; the first matching key wins.
// - Lines starting with ';' or '#' are comments. A value is everything after the first '='
//   with surrounding blanks removed; there are no inline comments and no quoting.
// - Keys standing before the first section header belong to no section and are not found.
// - The text is UTF-8 (a leading byte-order mark is tolerated and kept).
//
// A TIniFile is a plain value; it holds no file open. Not thread-safe by itself.
class TIniFile {
 public:
  TIniFile() = default;

  // Reads the file. A missing file gives an empty TIniFile. A file that exists but cannot be
  // read raises EKpError("Unable to read " + path), so that a later Save never replaces a
  // file whose contents it did not see.
  static TIniFile Load(const QString& path);
  static TIniFile FromBytes(const QByteArray& data);
  QByteArray ToBytes() const;

  // Replaces the file atomically (temporary file in the same folder, then rename): a crash or
  // a full disk leaves either the old or the new file, never a half-written one. A refusal
  // raises EKpError("Unable to write to " + path) and leaves the file as it was.
  void Save(const QString& path) const;

  bool HasSection(const QString& section) const;
  bool HasKey(const QString& section, const QString& key) const;
  // Section names in file order (first spelling of each), and a section's key names.
  QStringList Sections() const;
  QStringList Keys(const QString& section) const;

  QString ReadString(const QString& section, const QString& key, const QString& def) const;
  // Decimal text, or hexadecimal when the value is longer than two characters and starts
  // with "0x" (either case). A missing key, an empty value or any other text gives `def`.
  int32_t ReadInteger(const QString& section, const QString& key, int32_t def) const;
  // Read as an integer (rule above, `def` as 1 or 0); true when not 0.
  bool ReadBool(const QString& section, const QString& key, bool def) const;

  // Sets the value of the first matching key, keeping the key's spelling and the text up to
  // its value. A missing key is added after the last key of the section; a missing section
  // is appended at the end of the file. A value holding a line break or a NUL would inject
  // lines into the file and raises EKpError instead; so do names that cannot be written.
  void WriteString(const QString& section, const QString& key, const QString& value);
  void WriteInteger(const QString& section, const QString& key, int32_t value);
  void WriteBool(const QString& section, const QString& key, bool value);

  // The integer rule of ReadInteger applied to a text; false when it is not an integer.
  static bool ParseInteger(const QString& text, int32_t& out);

 private:
  enum class TLineKind : uint8_t { Other, Section, Key };
  struct TLine {
    QByteArray Raw;  // without its line ending
    QByteArray Eol;  // "\n", "\r\n" or empty for a last line without ending
    TLineKind Kind = TLineKind::Other;
    QString Name;   // section or key name, trimmed
    QString Value;  // key value, trimmed
  };

  static void Classify(TLine& line);
  // Index of the first line holding the key, or -1.
  int FindKey(const QString& section, const QString& key) const;
  QByteArray NewLineEnding() const;
  static void EndLine(TLine& line, const QByteArray& eol);

  std::vector<TLine> FLines;
  bool FHasBom = false;
};
