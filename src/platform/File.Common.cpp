#include <cstring>
#include <utility>

#include "platform/Platform.File.h"

namespace platform {

QString ErrorText(int Code) { return QString::fromLocal8Bit(std::strerror(Code)); }

TFile::~TFile() { Close(); }

void TFile::SetError(int Code) {
  FError.Code = Code;
  FError.Text = ErrorText(Code);
}

TFile::TFile(TFile&& Other) noexcept
    : FHandle(std::exchange(Other.FHandle, -1)),
      FFlags(Other.FFlags),
      FLeased(std::exchange(Other.FLeased, false)),
      FError(std::move(Other.FError)) {}

TFile& TFile::operator=(TFile&& Other) noexcept {
  if (this != &Other) {
    Close();
    FHandle = std::exchange(Other.FHandle, -1);
    FFlags = Other.FFlags;
    FLeased = std::exchange(Other.FLeased, false);
    FError = std::move(Other.FError);
  }
  return *this;
}

bool TFile::ReadToEnd(QByteArray& Out) {
  char buf[8192];
  for (;;) {
    const int64_t got = Read(buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0) return false;
    Out.append(buf, qsizetype(got));
  }
}

bool AppendDurably(const QString& Path, const QByteArray& Bytes, bool Private, TFileError& Error,
                   bool TakeBackShort) {
  TFile f;
  // Read access too: the last byte is read back to see whether the last line was finished.
  if (!f.Open(Path, TFile::ForRead | TFile::ForWrite | TFile::Create | TFile::Append |
                        (Private ? TFile::Private : 0u))) {
    Error = f.Error();
    return false;
  }
  TFileState st;
  const int64_t size = f.State(st) ? st.Size : 0;
  // A line cut short by a crash (or a power cut) is skipped on reading; start afresh then.
  QByteArray out = Bytes;
  char last = '\n';
  if (size > 0 && f.ReadAt(&last, 1, size - 1) == 1 && last != '\n') out.prepend('\n');
  const int64_t written = f.Write(out.constData(), out.size());
  if (written == out.size() && f.Sync(true)) return true;
  Error = f.Error();
  if (TakeBackShort && written > 0) f.Truncate(size);
  return false;
}

}  // namespace platform
