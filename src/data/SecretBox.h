#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Protects a secret (the database password and the endpoint's token in Config.ini).
// Linux: a key that never sits in the application folder, a random 32-byte key in a file
// with mode 0600, in a folder with mode 0700, created on first need; the value reads
// "kpenc1:" + base64(nonce + authenticated ciphertext). An application folder has one key,
// beside it (KeyFileForFolder): the same file however the program was started (the unit, by
// hand, --criar-tabela), since no environment variable has a say in where it is.
// Windows: DPAPI for the machine (platform/Platform.Secret.h), so that the service running
// as LocalSystem opens what the operator's account saved; the value reads
// "kpdpapi1:" + base64(DPAPI blob). A value of the other system's kind is protected all the
// same: it is refused with Unopenable's reason, never taken as a plain password.
//
// Thread-safe: each call opens and closes the key file itself.
class TSecretBox {
 public:
  // keyFilePath empty: DefaultKeyFilePath(). Earlier: key files of an older version, read
  // (never removed) when the key file is missing or does not open a value.
  explicit TSecretBox(const QString& keyFilePath = QString(), const QStringList& Earlier = {});
  // The key of the application folder AppFolder, and the places older versions kept it in.
  static TSecretBox ForFolder(const QString& AppFolder);

  // <folder>-chave/password.key beside the application folder (/var/lib/kroparvolta:
  // /var/lib/kroparvolta-chave/password.key).
  static QString KeyFileForFolder(const QString& AppFolder);
  // Where versions that took the place from the environment kept it, first the packaged
  // unit's: <folder>-chave/kroparvolta/password.key, $XDG_CONFIG_HOME/kroparvolta/password.key,
  // then ~/.config/kroparvolta/password.key of $HOME and of the account's home.
  static QStringList EarlierKeyFiles(const QString& AppFolder);
  // $XDG_CONFIG_HOME/kroparvolta/password.key, else ~/.config/kroparvolta/password.key.
  static QString DefaultKeyFilePath();
  const QString& KeyFilePath() const { return FKeyFilePath; }

  // Either marker, whichever system wrote it.
  static bool IsProtected(const QString& value);
  // The marker this system writes ("kpenc1:" on Linux, "kpdpapi1:" on Windows).
  static QString Marker();
  // For the operator, in Portuguese, when value is of the other system's kind: why it does
  // not open here. Empty for a value of this system's kind.
  QString Unopenable(const QString& value) const;
  // Why a protected value that did not open did not: Unopenable's reason, or the key file
  // that is missing or holds another key.
  QString NotOpened(const QString& value) const;

  // Creates the key file when it does not exist yet (from an earlier place's key when one is
  // there: what it protected keeps opening). Raises EKpError (never naming the
  // secret) when the key cannot be created or read.
  QString Protect(const QString& plain) const;

  // The secret of a protected value; nothing when the key is missing or different, or the
  // value is damaged. Never creates a new key; a missing key file is taken over from the
  // earlier place whose key opens the value.
  std::optional<QString> Unprotect(const QString& value) const;

 private:
  QString FKeyFilePath;
  QStringList FEarlier;
};
