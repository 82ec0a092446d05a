#pragma once

// Files as the dispatcher needs them and Qt does not give: appends that are on the disk
// when the call returns, writes at an offset, handles that no child process inherits, and
// an open that denies writers (Windows) or a read lease (Linux).

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace platform {

// What a failed call reports: an errno value (ENOENT, EACCES, EEXIST, EBUSY, ...), the
// Windows errors mapped onto them, and the system's own text for it.
struct TFileError {
  int Code = 0;
  QString Text;
};

// Size, time stamp and identity of an open file.
struct TFileState {
  bool Regular = false;
  int64_t Size = 0;
  std::chrono::system_clock::time_point Modified;
  uint64_t Device = 0;
  uint64_t Inode = 0;  // the file index on Windows
};

// A native file handle owned by this object, never inherited by a child process.
class TFile {
 public:
  enum TFlag : unsigned {
    ForRead = 1,
    ForWrite = 2,
    Create = 4,
    Exclusive = 8,  // with Create: fails with EEXIST when it is there
    Append = 16,
    Emptied = 32,       // truncated on opening
    Private = 64,       // created for the user only (0600)
    DenyWriters = 128,  // Windows: fails with EBUSY while another program has it open for
                        // writing, and nobody may open it for writing while we hold it
  };

  TFile() = default;
  ~TFile();
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  TFile(TFile&& Other) noexcept;
  TFile& operator=(TFile&& Other) noexcept;

  bool Open(const QString& Path, unsigned Flags);
  void Close();
  bool IsOpen() const;

  // Byte counts; -1 on failure (see Error()). Read returns 0 at the end.
  int64_t Read(char* Buffer, int64_t Max);
  int64_t ReadAt(char* Buffer, int64_t Max, int64_t Offset);
  // The whole of Data, or -1 / fewer bytes on failure.
  int64_t Write(const char* Data, int64_t Size);
  int64_t WriteAt(const char* Data, int64_t Size, int64_t Offset);
  bool Truncate(int64_t Size);
  // Data and size on the disk (fdatasync; with Metadata, fsync; FlushFileBuffers).
  bool Sync(bool Metadata = false);
  bool State(TFileState& Out);
  // Everything from the current position to the end.
  bool ReadToEnd(QByteArray& Out);

  // Locks (advisory on Linux, a byte far past the data on Windows so that readers of the
  // content are not refused): Busy when someone else holds a lock that conflicts.
  enum class TLock { Locked, Busy, Failed };
  TLock TryLock(bool Exclusive);

  // A read lease: granted only while nobody holds the file open for writing, and broken
  // when somebody opens it for writing. Linux only; elsewhere Unsupported (DenyWriters
  // does the job there).
  enum class TLease { Granted, Busy, Unsupported };
  TLease TakeReadLease();
  // False when a writer broke the lease taken above.
  bool LeaseHeld();

  const TFileError& Error() const { return FError; }
  intptr_t Native() const { return FHandle; }

 private:
  void SetError(int Code);
  intptr_t FHandle = -1;
  unsigned FFlags = 0;
  bool FLeased = false;
  TFileError FError;
};

// Appends Bytes to Path (created with Flags' mode, Private by default), starting on a
// fresh line when the last one was left unfinished by a crash, and returns once they are
// on the disk. Cut: the append is taken back when it could not be written whole. False
// with Error on failure.
bool AppendDurably(const QString& Path, const QByteArray& Bytes, bool Private, TFileError& Error,
                   bool TakeBackShort = false);

// State of the file at Path without opening it for long; false when it is not there.
bool StateOf(const QString& Path, TFileState& Out);

// Creates the folder (not its parents) for the user only (0700). EEXIST is an error.
bool MakePrivateFolder(const QString& Path, TFileError& Error);
// The folder and what it holds for the user only: mode 0700; on Windows an access list of
// the running user alone, not inherited from the folder above.
bool MakeFolderPrivate(const QString& Path);
// True when the folder can be listed with the rights the process really has (as root,
// its effective capabilities; access() would answer for the real user).
bool CanListFolder(const QString& Folder);
// True when the running user may create files in Folder.
bool CanWriteInFolder(const QString& Folder);
// Links From at To unless To exists (then EEXIST): an atomic publish that never replaces.
bool LinkNew(const QString& From, const QString& To, TFileError& Error);
// Moves From over To, replacing To when it exists, in one step (Windows' rename() refuses
// an existing target).
bool MoveReplacing(const QString& From, const QString& To, TFileError& Error);

// A C library stream for any path (the ANSI code page of Windows cannot name every file).
FILE* OpenStream(const QString& Path, const char* Mode);
// A C library stream's file: its size (-1 on failure), and its data on the disk (after
// fflush).
int64_t SizeOfStream(FILE* Stream);
bool SyncStream(FILE* Stream);

// The system's text for an errno value.
QString ErrorText(int Code);

}  // namespace platform
