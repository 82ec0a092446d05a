#pragma once
// Config.ini as an operator writes it, built key by key: the one writer of the tests.
//
//   TConfigIni::Dispatch("SQLITE", dbPath).Set("Config", "MaxRetries", 1).Write(path);
//   TConfigIni::Service().Banco("SQLITE", dbPath).Raw("[Servico]\nHttpPorta=8080\n")

#include <QString>
#include <utility>
#include <vector>

#include "data/Model.BankConfig.h"

namespace kptest {

class TConfigIni {
 public:
  // Sections and keys keep the order they were first set in; a key set again is replaced.
  TConfigIni& Set(const QString& section, const QString& key, const QString& value);
  TConfigIni& Set(const QString& section, const QString& key, const char* value);
  TConfigIni& Set(const QString& section, const QString& key, int value);
  // Text written as it is after what is set so far (a hand-made section, a broken line).
  TConfigIni& Raw(const QString& text);
  // [Banco] DriverID and Database.
  TConfigIni& Banco(const QString& driver, const QString& database);
  // Every [Banco] key of a connection.
  TConfigIni& Banco(const TBankConfig& bank);
  // Line ends as Windows programs write them.
  TConfigIni& Crlf();

  // The keys the dispatch reads, with a one-second pause.
  static TConfigIni Dispatch(const QString& driver, const QString& database, int cleanMode = 0,
                             int maxRetries = 3, bool add55 = true);
  // An account of the given mode (SANDBOX, WEB) with a one-second pause, the service's own
  // waits short ([Servico] AtrasoLoginMs 0, IntervaloEnvioMs 300, IntervaloSondagemMs 500)
  // and the sandbox code scanned at once ([WhatsApp] SandboxLeitura 0); no [Banco].
  static TConfigIni Service(const QString& modo = QStringLiteral("SANDBOX"));
  // The keys of Service() on this file.
  TConfigIni& Account(const QString& modo = QStringLiteral("SANDBOX"));

  QString Text() const;
  // Replaces the file; raises EKpError when it cannot.
  void Write(const QString& path) const;
  // Writes folder + "Config.ini".
  void WriteIn(const QString& folder) const;

 private:
  struct TBlock {
    QString Section;  // empty: Raw text
    std::vector<std::pair<QString, QString>> Keys;
    QString Raw;
  };
  std::vector<TBlock> FBlocks;
  QString FEol = QStringLiteral("\n");
};

}  // namespace kptest
