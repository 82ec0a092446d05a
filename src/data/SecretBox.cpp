/*
 * Encrypts and decrypts short secrets kept in configuration. Where the platform offers machine
 * protection, Protect wraps the UTF-8 text with it and tags the result with kpdpapi1:. Otherwise
 * it uses a libsodium secretbox key read from the key file and stores nonce plus ciphertext in
 * base64 after kpenc1:. The key file is created on first need, from an earlier place's key when
 * one can be read. Unprotect dispatches on the marker and tries its own key first, then each
 * earlier key in order. It copies in the earlier key that worked when its own file is missing. Key
 * arrays and plaintext buffers are wiped with sodium_memzero after use.
 */
#include "SecretBox.h"

#include <sodium.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <cstring>

#include "Errors.h"
#include "platform/Platform.File.h"
#include "platform/Platform.Folders.h"
#include "platform/Platform.Secret.h"

namespace {

const QLatin1String kPrefix("kpenc1:");    // libsodium, the key file (Linux)
const QLatin1String kDpapi("kpdpapi1:");   // DPAPI for the machine (Windows)

using TKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it leaves scope, whatever path it leaves by.
struct TKeyHolder {
  TKey Key{};
  ~TKeyHolder() { sodium_memzero(Key.data(), Key.size()); }
};

void WipeBytes(QByteArray& b) {
  if (!b.isEmpty()) sodium_memzero(b.data(), size_t(b.size()));
}

// sodium_init returns 0 on first use and 1 when already initialised, so calling it before each use
// is harmless. Only a negative result is a failure.
void InitSodium() {
  if (sodium_init() < 0) throw EKpError(QStringLiteral("Falha ao iniciar a biblioteca libsodium."));
}

QString SysError(int err) { return platform::ErrorText(err); }

enum class TKeyRead { Ok, Missing, Invalid };

// Returns Missing only when opening fails with ENOENT. Any other open error gives Invalid, and so
// do a non-regular file, a size other than the key size (for example 31 or 33 bytes for a 32-byte
// key) and a short read. Then err carries the file's error code, or EINVAL when the file reported
// none.
TKeyRead ReadKey(const QString& path, TKey& key, int& err) {
  platform::TFile f;
  if (!f.Open(path, platform::TFile::ForRead)) {
    err = f.Error().Code;
    return err == ENOENT ? TKeyRead::Missing : TKeyRead::Invalid;
  }
  platform::TFileState st;
  bool ok = f.State(st) && st.Regular && st.Size == int64_t(key.size());
  if (ok) {
    size_t got = 0;
    // Loops because one read may return fewer bytes than asked for. It stops at end of file or on
    // error, and the size check below catches that.
    while (got < key.size()) {
      const int64_t n =
          f.Read(reinterpret_cast<char*>(key.data()) + got, int64_t(key.size() - got));
      if (n <= 0) break;
      got += size_t(n);
    }
    ok = got == key.size();
  }
  err = ok ? 0 : (f.Error().Code ? f.Error().Code : EINVAL);
  return ok ? TKeyRead::Ok : TKeyRead::Invalid;
}

// Folders on the way to the key are created private to the user.
bool MakePrivateDirs(const QString& dir, int& err) {
  const QFileInfo fi(dir);
  if (fi.isDir()) return true;
  const QString parent = fi.absolutePath();
  if (parent != fi.absoluteFilePath() && !MakePrivateDirs(parent, err)) return false;
  platform::TFileError e;
  if (platform::MakePrivateFolder(dir, e) || e.Code == EEXIST) return true;
  err = e.Code;
  return false;
}

// Writes a key (From, else a fresh one) next to the target and links it into place, so that
// two processes creating the key at once end up sharing one of them and nobody reads half a
// key.
void CreateKey(const QString& keyPath, const TKey* From = nullptr) {
  int err = 0;
  const QString dir = QFileInfo(keyPath).absolutePath();
  const QString failure =
      QStringLiteral("Não foi possível criar a chave de proteção da senha em %1: %2");
  if (!MakePrivateDirs(dir, err)) throw EKpError(failure.arg(keyPath, SysError(err)));

  // A name of our own beside the key, for the user only.
  QString tmp;
  platform::TFile f;
  for (int attempt = 0;; ++attempt) {
    // The name is the key path plus a dot and eight hex digits of a random 32-bit value, for
    // example password.key.0a1b2c3d. A clash retries with a new name, up to 101 attempts in all.
    // Any other error raises at once.
    tmp = keyPath + QStringLiteral(".%1").arg(randombytes_random(), 8, 16, QLatin1Char('0'));
    if (f.Open(tmp, platform::TFile::ForWrite | platform::TFile::Create |
                        platform::TFile::Exclusive | platform::TFile::Private))
      break;
    if (f.Error().Code != EEXIST || attempt >= 100)
      throw EKpError(failure.arg(keyPath, f.Error().Text));
  }
  TKeyHolder fresh;
  if (From)
    fresh.Key = *From;
  else
    randombytes_buf(fresh.Key.data(), fresh.Key.size());
  // The key is synced to disk before it is linked, so the name never points at a partly written
  // key.
  bool ok = f.Write(reinterpret_cast<const char*>(fresh.Key.data()), int64_t(fresh.Key.size())) ==
                int64_t(fresh.Key.size()) &&
            f.Sync(true);
  err = f.Error().Code;
  f.Close();
  platform::TFileError linkErr;
  // EEXIST from LinkNew means another process placed its key first. That key stays, and this fresh
  // one is discarded with the temporary name. Protect reads the file again afterwards, so it
  // always encrypts with the key that won.
  if (ok && !platform::LinkNew(tmp, keyPath, linkErr) && linkErr.Code != EEXIST) {
    err = linkErr.Code;
    ok = false;
  }
  // The temporary name goes in every case. On success the key lives on under keyPath through the
  // link.
  QFile::remove(tmp);
  if (!ok) throw EKpError(failure.arg(keyPath, SysError(err)));
}

// The secret of box (the value without its marker) under key, or nothing.
std::optional<QString> OpenBox(const QByteArray& box, const TKey& key) {
  // The box holds the nonce first, then MAC and ciphertext. With libsodium's 24-byte nonce and
  // 16-byte MAC, a 5-byte password gives a 45-byte box. Anything shorter than 40 bytes cannot be a
  // box.
  constexpr qsizetype kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (box.size() < kOverhead) return std::nullopt;
  QByteArray msg(box.size() - kOverhead, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(box.constData());
  // Fails when the key differs or any byte was altered. Both cases give the same empty result.
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(msg.data()), in + crypto_secretbox_NONCEBYTES,
          static_cast<unsigned long long>(box.size()) - crypto_secretbox_NONCEBYTES, in,
          key.data()) != 0)
    return std::nullopt;
  QString plain = QString::fromUtf8(msg);
  WipeBytes(msg);
  return plain;
}

QString KeyUnder(const QString& ConfigHome) {
  return QDir::cleanPath(ConfigHome) + QStringLiteral("/kroparvolta/password.key");
}

}  // namespace

TSecretBox::TSecretBox(const QString& keyFilePath, const QStringList& Earlier)
    : FKeyFilePath(keyFilePath.isEmpty() ? DefaultKeyFilePath() : keyFilePath) {
  for (const QString& e : Earlier)
    if (!e.isEmpty() && e != FKeyFilePath && !FEarlier.contains(e)) FEarlier << e;
}

TSecretBox TSecretBox::ForFolder(const QString& AppFolder) {
  return TSecretBox(KeyFileForFolder(AppFolder), EarlierKeyFiles(AppFolder));
}

QString TSecretBox::KeyFileForFolder(const QString& AppFolder) {
  // "/var/lib/kroparvolta/" cleans to "/var/lib/kroparvolta" and gives
  // "/var/lib/kroparvolta-chave/password.key". Root stays "/", becomes "/kroparvolta", and gives
  // "/kroparvolta-chave/password.key".
  QString folder = QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(AppFolder).absoluteFilePath()));
  // "/" has no name to put beside.
  if (folder.endsWith(QLatin1Char('/'))) folder += QStringLiteral("kroparvolta");
  return folder + QStringLiteral("-chave/password.key");
}

QStringList TSecretBox::EarlierKeyFiles(const QString& AppFolder) {
  // The unit once pointed XDG_CONFIG_HOME at the folder beside the application folder.
  QStringList places{KeyUnder(QFileInfo(KeyFileForFolder(AppFolder)).absolutePath())};
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as in DefaultKeyFilePath.
  if (!xdg.isEmpty() && !QDir::isRelativePath(xdg)) places << KeyUnder(xdg);
  for (const QString& home : {QDir::homePath(), platform::AccountHomeFolder()})
    if (!home.isEmpty()) places << KeyUnder(home + QStringLiteral("/.config"));
  // $HOME and the account's home are often the same, so the repeat is dropped and the order of
  // first appearance is kept.
  places.removeDuplicates();
  return places;
}

QString TSecretBox::DefaultKeyFilePath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
  return base + "/kroparvolta/password.key";
}

bool TSecretBox::IsProtected(const QString& value) {
  return value.startsWith(kPrefix) || value.startsWith(kDpapi);
}

QString TSecretBox::Marker() {
  return platform::HasSystemProtection() ? QString(kDpapi) : QString(kPrefix);
}

// Reports only a marker of the other system's kind. A value with this system's marker, or no
// marker at all, gives an empty string.
QString TSecretBox::Unopenable(const QString& value) const {
  const bool system = platform::HasSystemProtection();
  if (value.startsWith(kDpapi) && !system)
    return QStringLiteral("valor protegido pelo Windows (DPAPI), que só o Windows abre");
  if (value.startsWith(kPrefix) && system)
    return QStringLiteral(
        "valor protegido no Linux, com a chave de proteção que fica naquele computador");
  return {};
}

QString TSecretBox::NotOpened(const QString& value) const {
  const QString foreign = Unopenable(value);
  if (!foreign.isEmpty()) return foreign;
  return QStringLiteral("a chave de proteção %1 não existe ou não é a que protegeu o valor")
      .arg(QDir::toNativeSeparators(FKeyFilePath));
}

QString TSecretBox::Protect(const QString& plain) const {
  if (platform::HasSystemProtection()) {
    QByteArray msg = plain.toUtf8();
    QString error;
    const std::optional<QByteArray> blob = platform::ProtectForMachine(msg, error);
    WipeBytes(msg);
    if (!blob)
      throw EKpError(QStringLiteral("Não foi possível proteger a senha com o Windows (DPAPI): ") +
                     error);
    return kDpapi + QString::fromLatin1(blob->toBase64());
  }
  InitSodium();
  const QString& path = FKeyFilePath;
  TKeyHolder k;
  int err = 0;
  TKeyRead r = ReadKey(path, k.Key, err);
  // Only a missing key file triggers creation. A file that exists but reads as Invalid is never
  // overwritten, and the error below is raised instead.
  if (r == TKeyRead::Missing) {
    // An earlier place's key moves here (copied, never removed): what it protected opens.
    TKeyHolder earlier;
    bool found = false;
    for (const QString& e : FEarlier) {
      int ignored = 0;
      // The first earlier key that reads in full is copied. Read errors in earlier places are
      // ignored.
      found = ReadKey(e, earlier.Key, ignored) == TKeyRead::Ok;
      if (found) break;
    }
    CreateKey(FKeyFilePath, found ? &earlier.Key : nullptr);
    // The file is read again rather than reusing the copied bytes. If another process linked its
    // key first, that key is the one used.
    r = ReadKey(path, k.Key, err);
  }
  if (r != TKeyRead::Ok)
    throw EKpError(QStringLiteral("Não foi possível ler a chave de proteção da senha em %1: %2")
                       .arg(FKeyFilePath, SysError(err)));

  QByteArray msg = plain.toUtf8();
  QByteArray box(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + msg.size(),
                 '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  // A fresh random nonce on every call means the same password protected twice gives two different
  // values.
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(msg.constData()),
                        static_cast<unsigned long long>(msg.size()), out, k.Key.data());
  WipeBytes(msg);
  return kPrefix + QString::fromLatin1(box.toBase64());
}

std::optional<QString> TSecretBox::Unprotect(const QString& value) const {
  if (value.startsWith(kDpapi)) {
    const auto decoded = QByteArray::fromBase64Encoding(value.mid(kDpapi.size()).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // An empty or badly encoded blob is rejected before the platform is asked to open it.
    if (!decoded || (*decoded).isEmpty()) return std::nullopt;
    std::optional<QByteArray> msg = platform::UnprotectForMachine(*decoded);
    if (!msg) return std::nullopt;
    QString plain = QString::fromUtf8(*msg);
    WipeBytes(*msg);
    return plain;
  }
  // On Windows too: a value an earlier Windows build wrote with its key file still opens.
  if (!value.startsWith(kPrefix)) return std::nullopt;
  // Initialisation failure yields an empty result instead of raising, like every other failure in
  // Unprotect.
  if (sodium_init() < 0) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(value.mid(kPrefix.size()).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& box = *decoded;

  TKeyHolder k;
  int err = 0;
  // An Invalid own file is not fatal: the earlier keys are still tried, but the own file is left
  // untouched.
  const TKeyRead own = ReadKey(FKeyFilePath, k.Key, err);
  if (own == TKeyRead::Ok)
    if (std::optional<QString> plain = OpenBox(box, k.Key)) return plain;
  // Protected by an older version with the key where the environment put it.
  for (const QString& e : FEarlier) {
    TKeyHolder earlier;
    if (ReadKey(e, earlier.Key, err) != TKeyRead::Ok) continue;
    // An earlier key is accepted only if it actually opens this value, not merely because it
    // reads.
    std::optional<QString> plain = OpenBox(box, earlier.Key);
    if (!plain) continue;
    // No key here yet: this one moves here, so that the next value is protected with it.
    if (own == TKeyRead::Missing) {
      try {
        CreateKey(FKeyFilePath, &earlier.Key);
      } catch (const EKpError&) {
        // Read-only here: the earlier place goes on serving.
      }
    }
    return plain;
  }
  return std::nullopt;
}
