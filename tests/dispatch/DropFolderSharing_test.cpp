// The drop folder shared with a producer that holds its files open, as Windows programs do:
// a file still open for writing is left, without an error, until it is closed and then
// sent once; a file locked while we delete it after its send is deleted by a later cycle
// and never sent twice. Runs on Linux and, with real sharing modes, under Wine.
#include <QtGlobal>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <memory>

#include "dispatch/QueueFixture.h"

namespace {

using kptest::QueueTest;

// Another program's handle on a message file.
class TProducerHandle {
 public:
#ifdef Q_OS_WIN
  // Access and Share as the producer passes them to CreateFileW.
  bool Open(const QString& Path, DWORD Access, DWORD Share, DWORD Disposition) {
    FHandle = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(Path).utf16()),
                          Access, Share, nullptr, Disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return FHandle != INVALID_HANDLE_VALUE;
  }
  bool Write(const QByteArray& Bytes) {
    DWORD n = 0;
    return WriteFile(FHandle, Bytes.constData(), DWORD(Bytes.size()), &n, nullptr) &&
           n == DWORD(Bytes.size());
  }
  void Close() {
    if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
    FHandle = INVALID_HANDLE_VALUE;
  }
  ~TProducerHandle() { Close(); }

 private:
  HANDLE FHandle = INVALID_HANDLE_VALUE;
#else
  // Linux has no sharing modes: a writer is a writer (the read lease sees it).
  bool OpenForWriting(const QString& Path) {
    FFile.setFileName(Path);
    return FFile.open(QIODevice::WriteOnly);
  }
  bool Write(const QByteArray& Bytes) { return FFile.write(Bytes) == Bytes.size() && FFile.flush(); }
  void Close() { FFile.close(); }

 private:
  QFile FFile;
#endif
};

class DropFolderSharing : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    inbox = folder + QStringLiteral("entrada");
    ASSERT_TRUE(QDir().mkpath(inbox));
    Configure(0, 3, QStringLiteral("INI"), inbox, false);
  }
  bool OpenProducer(TProducerHandle& P, const QString& Path) {
#ifdef Q_OS_WIN
    // A Windows program writing its file: nobody else may read or write it meanwhile.
    return P.Open(Path, GENERIC_WRITE, 0, CREATE_ALWAYS);
#else
    return P.OpenForWriting(Path);
#endif
  }
  static QStringList Errors(const QStringList& Lines) {
    QStringList r;
    for (const QString& l : Lines)
      if (l.startsWith(QLatin1String("E:"))) r << l;
    return r;
  }
  QString inbox;
};

TEST_F(DropFolderSharing, FileHeldOpenForWritingIsSentOnceAfterItIsClosed) {
  const QString path = inbox + QStringLiteral("/pedido.ini");
  TProducerHandle producer;
  ASSERT_TRUE(OpenProducer(producer, path));
  ASSERT_TRUE(producer.Write("[ENVIO]\r\nDESTINO=11900000001\r\n"));
  const QStringList held{"I:1 arquivo(s) INI encontrado(s).",
                         "I:Arquivo INI \"pedido.ini\": o arquivo ainda está sendo gravado por "
                         "outro programa; fica para o próximo ciclo."};
  // Several cycles while the producer writes: told, never an error, nothing sent.
  EXPECT_EQ(Cycle(), held);
  ASSERT_TRUE(producer.Write("TEXTO=pronto\r\n"));
  EXPECT_EQ(Cycle(), held);
  EXPECT_TRUE(inject.Sent().empty());
  producer.Close();

  const QStringList sent = Cycle();
  EXPECT_TRUE(Errors(sent).isEmpty()) << sent.join('\n').toStdString();
  EXPECT_TRUE(sent.contains("I:INI enviado → 11900000001 (pedido.ini)")) << sent.join('\n').toStdString();
  EXPECT_TRUE(Cycle().isEmpty());
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_EQ(inject.Sent()[0].Texto, "pronto");
  EXPECT_FALSE(QFile::exists(path));
}

#ifdef Q_OS_WIN
// The producer opens the file again while we send it, so that our delete fails (sharing
// violation); it lets go two cycles later. The send journal keeps the file from a second
// send and the delete is done by the cycle after the release.
struct TLockCase {
  const char* name;
  DWORD access;
  DWORD share;
  const char* whileHeld;  // the line of the cycle while the lock is still there
};

class DropFolderLockedOnDelete : public DropFolderSharing,
                                 public ::testing::WithParamInterface<TLockCase> {};

TEST_P(DropFolderLockedOnDelete, FileIsDeletedLaterAndNeverSentTwice) {
  const TLockCase& c = GetParam();
  const QString path = inbox + QStringLiteral("/boleto.ini");
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[ENVIO]\r\nDESTINO=11900000002\r\nTEXTO=seu boleto\r\n");
  }
  TProducerHandle lock;
  bool locked = false;
  inject.OnSend = [&] { locked = lock.Open(path, c.access, c.share, OPEN_EXISTING); };

  const QStringList first = Cycle();
  ASSERT_TRUE(locked);
  ASSERT_EQ(inject.Sent().size(), 1u);
  EXPECT_TRUE(QFile::exists(path));
  // One error: the failed delete, with the system's reason, and the promise it keeps.
  const QStringList errors = Errors(first);
  ASSERT_EQ(errors.size(), 1) << first.join('\n').toStdString();
  EXPECT_TRUE(errors[0].startsWith(
      QStringLiteral("E:Não foi possível apagar o arquivo INI \"boleto.ini\" após o envio: ")));
  EXPECT_TRUE(errors[0].endsWith(QStringLiteral("; ele não será reenviado."))) << errors[0].toStdString();

  inject.OnSend = nullptr;
  const QStringList held = Cycle();
  EXPECT_TRUE(held.contains(QString::fromUtf8(c.whileHeld))) << held.join('\n').toStdString();
  EXPECT_EQ(inject.Sent().size(), 1u);

  lock.Close();
  const QStringList after = Cycle();
  EXPECT_TRUE(Errors(after).isEmpty()) << after.join('\n').toStdString();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(Cycle().isEmpty());
  EXPECT_EQ(inject.Sent().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Producers, DropFolderLockedOnDelete,
    ::testing::Values(
        // Opened again for writing, shared with nobody: we cannot even read it meanwhile.
        TLockCase{"WriterSharingNothing", GENERIC_READ | GENERIC_WRITE, 0,
                  "I:Arquivo INI \"boleto.ini\": o arquivo ainda está sendo gravado por outro "
                  "programa; fica para o próximo ciclo."},
        // A reader that does not share deletion (a backup, an antivirus): we read it, it is
        // the one already sent, and the delete is tried again.
        TLockCase{"ReaderNotSharingDelete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  "E:Arquivo INI já enviado, mas não pôde ser apagado: \"boleto.ini\" (não "
                  "será reenviado)."}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
