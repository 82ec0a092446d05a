/*
 * Builds an INI text in memory as an ordered list of blocks and writes it to disk on demand. Each
 * block is either a named section with its key/value pairs or a run of raw text. Set is the one
 * path that adds keys: Banco, Account, Dispatch and Service only chain Set calls with fixed
 * section and key names. Text walks the blocks in insertion order and applies the chosen line
 * ending only to the lines it generates.
 */
#include "support/ConfigIni.h"

#include <QFile>

#include "data/Errors.h"

namespace kptest {

TConfigIni& TConfigIni::Set(const QString& section, const QString& key, const QString& value) {
  TBlock* block = nullptr;
  // Raw blocks have an empty Section and are skipped, so a key never lands in raw text. Names
  // match regardless of case: "banco" updates the block first made as "Banco", which keeps its
  // first spelling.
  for (TBlock& b : FBlocks)
    if (!b.Section.isEmpty() && b.Section.compare(section, Qt::CaseInsensitive) == 0) block = &b;
  if (!block) {
    // A new section goes after everything added so far, including any Raw text, so Text puts it
    // after that text.
    FBlocks.push_back({section, {}, {}});
    block = &FBlocks.back();
  }
  for (auto& kv : block->Keys)
    if (kv.first.compare(key, Qt::CaseInsensitive) == 0) {
      // Replacing in place keeps the key's first position and spelling; only the value changes.
      kv.second = value;
      return *this;
    }
  block->Keys.emplace_back(key, value);
  return *this;
}

TConfigIni& TConfigIni::Set(const QString& section, const QString& key, const char* value) {
  return Set(section, key, QString::fromUtf8(value));
}

TConfigIni& TConfigIni::Set(const QString& section, const QString& key, int value) {
  return Set(section, key, QString::number(value));
}

TConfigIni& TConfigIni::Raw(const QString& text) {
  FBlocks.push_back({QString(), {}, text});
  return *this;
}

TConfigIni& TConfigIni::Banco(const QString& driver, const QString& database) {
  return Set(QStringLiteral("Banco"), QStringLiteral("DriverID"), driver)
      .Set(QStringLiteral("Banco"), QStringLiteral("Database"), database);
}

TConfigIni& TConfigIni::Banco(const TBankConfig& bank) {
  const QString s = QStringLiteral("Banco");
  return Set(s, QStringLiteral("DriverID"), bank.DriverID)
      .Set(s, QStringLiteral("Server"), bank.Server)
      .Set(s, QStringLiteral("Port"), bank.Port)
      .Set(s, QStringLiteral("Database"), bank.Database)
      .Set(s, QStringLiteral("User_Name"), bank.UserName)
      .Set(s, QStringLiteral("Password"), bank.Password);
}

TConfigIni& TConfigIni::Crlf() {
  // Only lines that Text generates use this ending; Raw text keeps whatever line ends it was
  // given.
  FEol = QStringLiteral("\r\n");
  return *this;
}

TConfigIni TConfigIni::Dispatch(const QString& driver, const QString& database, int cleanMode,
                                int maxRetries, bool add55) {
  const QString b = QStringLiteral("Banco"), c = QStringLiteral("Config");
  TConfigIni ini;
  // Server and Port are written as an empty value and 0 rather than left out, so the file carries
  // every one of these [Banco] keys.
  ini.Crlf()
      .Set(b, QStringLiteral("DriverID"), driver)
      .Set(b, QStringLiteral("Server"), QString())
      .Set(b, QStringLiteral("Port"), 0)
      .Set(b, QStringLiteral("Database"), database)
      .Set(c, QStringLiteral("CleanMode"), cleanMode)
      .Set(c, QStringLiteral("CleanDays"), 30)
      .Set(c, QStringLiteral("Add55"), add55 ? 1 : 0)
      .Set(c, QStringLiteral("MinDelaySec"), 1)
      .Set(c, QStringLiteral("MaxDelaySec"), 1)
      .Set(c, QStringLiteral("MaxRetries"), maxRetries);
  return ini;
}

TConfigIni TConfigIni::Service(const QString& modo) {
  TConfigIni ini;
  ini.Account(modo);
  return ini;
}

TConfigIni& TConfigIni::Account(const QString& modo) {
  // The service's own waits cut short: a test pays for what it checks, not for the 3 s
  // before the login, the 1 s scan of the sandbox account and the 10 s before the first
  // cycle. [WhatsApp] stays last: text added after this continues it.
  return Set(QStringLiteral("Config"), QStringLiteral("MinDelaySec"), 1)
      .Set(QStringLiteral("Config"), QStringLiteral("MaxDelaySec"), 1)
      .Set(QStringLiteral("Servico"), QStringLiteral("AtrasoLoginMs"), 0)
      .Set(QStringLiteral("Servico"), QStringLiteral("IntervaloEnvioMs"), 300)
      .Set(QStringLiteral("Servico"), QStringLiteral("IntervaloSondagemMs"), 500)
      .Set(QStringLiteral("WhatsApp"), QStringLiteral("Modo"), modo)
      .Set(QStringLiteral("WhatsApp"), QStringLiteral("SandboxLeitura"), 0);
}

QString TConfigIni::Text() const {
  QString out;
  for (const TBlock& b : FBlocks) {
    if (b.Section.isEmpty()) {
      out += b.Raw;
      continue;
    }
    // Every generated line, including the header, ends with FEol. Raw text is appended exactly as
    // given, so a Raw block without a final newline runs into the next header.
    out += QLatin1Char('[') + b.Section + QLatin1Char(']') + FEol;
    for (const auto& kv : b.Keys) out += kv.first + QLatin1Char('=') + kv.second + FEol;
  }
  return out;
}

void TConfigIni::Write(const QString& path) const {
  QFile f(path);
  // Truncate discards earlier contents. A failed open or a negative write raises with the path and
  // QFile's error text.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(Text().toUtf8()) < 0)
    throw EKpError(path + QStringLiteral(": ") + f.errorString());
}

void TConfigIni::WriteIn(const QString& folder) const {
  // folder must end with a separator because the name is appended directly: "/tmp/t/" gives
  // "/tmp/t/Config.ini".
  Write(folder + QStringLiteral("Config.ini"));
}

}  // namespace kptest
