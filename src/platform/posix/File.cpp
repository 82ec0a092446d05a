/*
 * Implements TFile and the path helpers on POSIX descriptors: the handle is the descriptor itself,
 * and each failure records errno through SetError (or Error.Code and Text in the path helpers).
 * Open closes any earlier descriptor first, so one TFile holds at most one. A read lease taken
 * through TakeReadLease is released on Close, and LeaseHeld asks the kernel whether it still
 * stands.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Platform.File.h"

namespace platform {

namespace {

int Fd(intptr_t H) { return int(H); }

// Seconds plus nanoseconds, truncated to the system clock's resolution.
std::chrono::system_clock::time_point TimeOf(const struct timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

void Fill(const struct stat& st, TFileState& Out) {
  Out.Regular = S_ISREG(st.st_mode);
  Out.Size = int64_t(st.st_size);
  Out.Modified = TimeOf(st.st_mtim);
  Out.Device = uint64_t(st.st_dev);
  Out.Inode = uint64_t(st.st_ino);
}

}  // namespace

bool TFile::Open(const QString& Path, unsigned Flags) {
  Close();
  // ForWrite with ForRead opens read-write, ForWrite alone write-only, anything else read-only.
  int mode = (Flags & ForWrite) ? ((Flags & ForRead) ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (Flags & Create) mode |= O_CREAT;
  if (Flags & Exclusive) mode |= O_EXCL;
  if (Flags & Append) mode |= O_APPEND;
  if (Flags & Emptied) mode |= O_TRUNC;
  // Reading a file a producer still writes must not wait on a lease break.
  if (Flags & DenyWriters) mode |= O_NONBLOCK;
  // The descriptor never passes to started programs and never becomes a controlling terminal;
  // Private creates with 0600, otherwise 0644, both reduced by the umask.
  const int fd = ::open(QFile::encodeName(Path).constData(), mode | O_CLOEXEC | O_NOCTTY,
                        (Flags & Private) ? 0600 : 0644);
  if (fd < 0) {
    SetError(errno);
    return false;
  }
  FHandle = fd;
  return true;
}

void TFile::Close() {
  if (FHandle < 0) return;
  if (FLeased) ::fcntl(Fd(FHandle), F_SETLEASE, F_UNLCK);
  FLeased = false;
  ::close(Fd(FHandle));  // also drops a lock taken through this descriptor
  FHandle = -1;
}

bool TFile::IsOpen() const { return FHandle >= 0; }

int64_t TFile::Read(char* Buffer, int64_t Max) {
  for (;;) {
    const ssize_t n = ::read(Fd(FHandle), Buffer, size_t(Max));
    // A signal during the read restarts it; 0 means end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetError(errno);
    return n;
  }
}

int64_t TFile::ReadAt(char* Buffer, int64_t Max, int64_t Offset) {
  // pread leaves the descriptor's offset unchanged; unlike Read, it is not retried after a signal.
  const ssize_t n = ::pread(Fd(FHandle), Buffer, size_t(Max), off_t(Offset));
  if (n < 0) SetError(errno);
  return n;
}

int64_t TFile::Write(const char* Data, int64_t Size) {
  for (;;) {
    const ssize_t n = ::write(Fd(FHandle), Data, size_t(Size));
    if (n < 0 && errno == EINTR) continue;
    // A short write returns its count but records ENOSPC, treated as a full disk.
    if (n < 0)
      SetError(errno);
    else if (n != Size)
      SetError(ENOSPC);
    return n;
  }
}

int64_t TFile::WriteAt(const char* Data, int64_t Size, int64_t Offset) {
  const ssize_t n = ::pwrite(Fd(FHandle), Data, size_t(Size), off_t(Offset));
  if (n < 0)
    SetError(errno);
  else if (n != Size)
    SetError(ENOSPC);
  return n;
}

bool TFile::Truncate(int64_t Size) {
  if (::ftruncate(Fd(FHandle), off_t(Size)) == 0) return true;
  SetError(errno);
  return false;
}

bool TFile::Sync(bool Metadata) {
  // Without Metadata only the data and what is needed to read them back are flushed, not times
  // such as the modification time.
  if ((Metadata ? ::fsync(Fd(FHandle)) : ::fdatasync(Fd(FHandle))) == 0) return true;
  SetError(errno);
  return false;
}

bool TFile::State(TFileState& Out) {
  struct stat st {};
  if (::fstat(Fd(FHandle), &st) != 0) {
    SetError(errno);
    return false;
  }
  Fill(st, Out);
  return true;
}

TFile::TLock TFile::TryLock(bool Exclusive) {
  for (;;) {
    // LOCK_NB makes a lock held elsewhere return at once; flock covers the whole file.
    if (::flock(Fd(FHandle), (Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return TLock::Locked;
    if (errno == EINTR) continue;
    SetError(errno);
    // EWOULDBLOCK means another holder has the lock; any other errno is a failure.
    return errno == EWOULDBLOCK ? TLock::Busy : TLock::Failed;
  }
}

TFile::TLease TFile::TakeReadLease() {
  if (::fcntl(Fd(FHandle), F_SETLEASE, F_RDLCK) == 0) {
    FLeased = true;
    return TLease::Granted;
  }
  SetError(errno);
  // EAGAIN or EBUSY means the file is open for writing elsewhere, so Busy; any other errno, such
  // as a file system without leases, is Unsupported.
  return (errno == EAGAIN || errno == EBUSY) ? TLease::Busy : TLease::Unsupported;
}

// True when no lease was taken; otherwise only while the kernel still reports the read lease,
// which a writer's open breaks.
bool TFile::LeaseHeld() { return !FLeased || ::fcntl(Fd(FHandle), F_GETLEASE) == F_RDLCK; }

FILE* OpenStream(const QString& Path, const char* Mode) {
  return std::fopen(QFile::encodeName(Path).constData(), Mode);
}

int64_t SizeOfStream(FILE* Stream) {
  struct stat st {};
  // -1 when fstat fails.
  return ::fstat(fileno(Stream), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool SyncStream(FILE* Stream) { return ::fdatasync(fileno(Stream)) == 0; }

bool StateOf(const QString& Path, TFileState& Out) {
  struct stat st {};
  if (::stat(QFile::encodeName(Path).constData(), &st) != 0) return false;
  Fill(st, Out);
  return true;
}

bool MakePrivateFolder(const QString& Path, TFileError& Error) {
  // Created owner-only, 0700 less any umask bits; an existing folder fails with EEXIST and keeps
  // its mode.
  if (::mkdir(QFile::encodeName(Path).constData(), 0700) == 0) return true;
  Error.Code = errno;
  Error.Text = ErrorText(Error.Code);
  return false;
}

bool MakeFolderPrivate(const QString& Path) {
  return ::chmod(QFile::encodeName(Path).constData(), 0700) == 0;
}

bool CanListFolder(const QString& Folder) {
  DIR* listing = ::opendir(QFile::encodeName(Folder).constData());
  if (!listing) return false;
  ::closedir(listing);
  return true;
}

bool CanWriteInFolder(const QString& Folder) {
  // AT_EACCESS checks with the effective user and group, as an open would.
  return ::faccessat(AT_FDCWD, QFile::encodeName(Folder).constData(), W_OK, AT_EACCESS) == 0;
}

bool LinkNew(const QString& From, const QString& To, TFileError& Error) {
  // A hard link fails with EEXIST when To exists, so nothing is replaced; both paths must be on
  // one file system.
  if (::link(QFile::encodeName(From).constData(), QFile::encodeName(To).constData()) == 0)
    return true;
  Error.Code = errno;
  Error.Text = ErrorText(Error.Code);
  return false;
}

bool MoveReplacing(const QString& From, const QString& To, TFileError& Error) {
  // rename replaces an existing To in one step.
  if (::rename(QFile::encodeName(From).constData(), QFile::encodeName(To).constData()) == 0)
    return true;
  Error.Code = errno;
  Error.Text = ErrorText(Error.Code);
  return false;
}

}  // namespace platform
