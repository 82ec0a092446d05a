#pragma once

#include <QString>
#include <optional>

// Protects a secret (the database password in Config.ini) with a key that never sits in the
// application folder: a random 32-byte key in a per-user file with mode 0600, in a folder
// with mode 0700, created on first need. A protected value reads
// "kpenc1:" + base64(nonce + authenticated ciphertext); anything else is not protected.
//
// Thread-safe: each call opens and closes the key file itself.
class TSecretBox {
 public:
  // keyFilePath empty: DefaultKeyFilePath().
  explicit TSecretBox(const QString& keyFilePath = QString());

  // $XDG_CONFIG_HOME/kroparvolta/password.key, else ~/.config/kroparvolta/password.key.
  static QString DefaultKeyFilePath();
  const QString& KeyFilePath() const { return FKeyFilePath; }

  static bool IsProtected(const QString& value);

  // Creates the key file when it does not exist yet. Raises EKpError (never naming the
  // secret) when the key cannot be created or read.
  QString Protect(const QString& plain) const;

  // The secret of a protected value; nothing when the key is missing or different, or the
  // value is damaged. Never creates a key.
  std::optional<QString> Unprotect(const QString& value) const;

 private:
  QString FKeyFilePath;
};
