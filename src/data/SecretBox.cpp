#include "SecretBox.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <cerrno>
#include <cstring>

#include "Errors.h"

namespace {

const QLatin1String kPrefix("kpenc1:");

using TKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key when it leaves scope, whatever path it leaves by.
struct TKeyHolder {
  TKey Key{};
  ~TKeyHolder() { sodium_memzero(Key.data(), Key.size()); }
};

void WipeBytes(QByteArray& b) {
  if (!b.isEmpty()) sodium_memzero(b.data(), size_t(b.size()));
}

void InitSodium() {
  if (sodium_init() < 0) throw EKpError(QStringLiteral("Falha ao iniciar a biblioteca libsodium."));
}

QString SysError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

enum class TKeyRead { Ok, Missing, Invalid };

TKeyRead ReadKey(const QByteArray& path, TKey& key, int& err) {
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? TKeyRead::Missing : TKeyRead::Invalid;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(key.size());
  if (ok) {
    size_t got = 0;
    while (got < key.size()) {
      const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    ok = got == key.size();
  }
  err = ok ? 0 : (errno ? errno : EINVAL);
  ::close(fd);
  return ok ? TKeyRead::Ok : TKeyRead::Invalid;
}

// Folders on the way to the key are created private to the user.
bool MakePrivateDirs(const QString& dir, int& err) {
  const QFileInfo fi(dir);
  if (fi.isDir()) return true;
  const QString parent = fi.absolutePath();
  if (parent != fi.absoluteFilePath() && !MakePrivateDirs(parent, err)) return false;
  if (::mkdir(QFile::encodeName(dir).constData(), 0700) == 0 || errno == EEXIST) return true;
  err = errno;
  return false;
}

// Writes a fresh key next to the target and links it into place, so that two processes
// creating the key at once end up sharing one of them and nobody reads half a key.
void CreateKey(const QString& keyPath) {
  int err = 0;
  const QString dir = QFileInfo(keyPath).absolutePath();
  const QString failure =
      QStringLiteral("Não foi possível criar a chave de proteção da senha em %1: %2");
  if (!MakePrivateDirs(dir, err)) throw EKpError(failure.arg(keyPath, SysError(err)));

  QByteArray tmpl = QFile::encodeName(keyPath) + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) throw EKpError(failure.arg(keyPath, SysError(errno)));
  TKeyHolder fresh;
  randombytes_buf(fresh.Key.data(), fresh.Key.size());
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, fresh.Key.data(), fresh.Key.size()) == ssize_t(fresh.Key.size()) &&
            ::fsync(fd) == 0;
  err = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::link(tmpl.constData(), QFile::encodeName(keyPath).constData()) != 0 &&
      errno != EEXIST) {
    err = errno;
    ok = false;
  }
  ::unlink(tmpl.constData());
  if (!ok) throw EKpError(failure.arg(keyPath, SysError(err)));
}

}  // namespace

TSecretBox::TSecretBox(const QString& keyFilePath)
    : FKeyFilePath(keyFilePath.isEmpty() ? DefaultKeyFilePath() : keyFilePath) {}

QString TSecretBox::DefaultKeyFilePath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
  return base + "/kroparvolta/password.key";
}

bool TSecretBox::IsProtected(const QString& value) { return value.startsWith(kPrefix); }

QString TSecretBox::Protect(const QString& plain) const {
  InitSodium();
  const QByteArray path = QFile::encodeName(FKeyFilePath);
  TKeyHolder k;
  int err = 0;
  TKeyRead r = ReadKey(path, k.Key, err);
  if (r == TKeyRead::Missing) {
    CreateKey(FKeyFilePath);
    r = ReadKey(path, k.Key, err);
  }
  if (r != TKeyRead::Ok)
    throw EKpError(QStringLiteral("Não foi possível ler a chave de proteção da senha em %1: %2")
                       .arg(FKeyFilePath, SysError(err)));

  QByteArray msg = plain.toUtf8();
  QByteArray box(qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + msg.size(),
                 '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(msg.constData()),
                        static_cast<unsigned long long>(msg.size()), out, k.Key.data());
  WipeBytes(msg);
  return kPrefix + QString::fromLatin1(box.toBase64());
}

std::optional<QString> TSecretBox::Unprotect(const QString& value) const {
  if (!IsProtected(value)) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  const auto decoded = QByteArray::fromBase64Encoding(value.mid(kPrefix.size()).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& box = *decoded;
  constexpr qsizetype kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (box.size() < kOverhead) return std::nullopt;

  TKeyHolder k;
  int err = 0;
  if (ReadKey(QFile::encodeName(FKeyFilePath), k.Key, err) != TKeyRead::Ok) return std::nullopt;

  QByteArray msg(box.size() - kOverhead, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(box.constData());
  if (crypto_secretbox_open_easy(
          reinterpret_cast<unsigned char*>(msg.data()), in + crypto_secretbox_NONCEBYTES,
          static_cast<unsigned long long>(box.size()) - crypto_secretbox_NONCEBYTES, in,
          k.Key.data()) != 0)
    return std::nullopt;
  QString plain = QString::fromUtf8(msg);
  WipeBytes(msg);
  return plain;
}
