#pragma once

#include <QString>
#include <optional>

// Protects a secret (the database password and the endpoint's token in Config.ini).
// Linux: a key that never sits in the application folder, a random 32-byte key in a per-user
// file with mode 0600, in a folder with mode 0700, created on first need; the value reads
// "kpenc1:" + base64(nonce + authenticated ciphertext).
// Windows: DPAPI for the machine (platform/Platform.Secret.h), so that the service running
// as LocalSystem opens what the operator's account saved; the value reads
// "kpdpapi1:" + base64(DPAPI blob). A value of the other system's kind is protected all the
// same: it is refused with Unopenable's reason, never taken as a plain password.
//
// Thread-safe: each call opens and closes the key file itself.
class TSecretBox {
 public:
  // keyFilePath empty: DefaultKeyFilePath().
  explicit TSecretBox(const QString& keyFilePath = QString());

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

  // Creates the key file when it does not exist yet. Raises EKpError (never naming the
  // secret) when the key cannot be created or read.
  QString Protect(const QString& plain) const;

  // The secret of a protected value; nothing when the key is missing or different, or the
  // value is damaged. Never creates a key.
  std::optional<QString> Unprotect(const QString& value) const;

 private:
  QString FKeyFilePath;
};
