#include <io.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/Platform.File.h"
#include "platform/win/WinError.h"
// (needs windows.h first)
#include <aclapi.h>

namespace platform {

namespace {

HANDLE H(intptr_t Handle) { return reinterpret_cast<HANDLE>(Handle); }

// 100 ns ticks since 1601 (FILETIME) to the system clock.
std::chrono::system_clock::time_point TimeOf(const FILETIME& t) {
  const int64_t ticks = (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr int64_t kUnixEpoch = 116444736000000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds((ticks - kUnixEpoch) * 100)));
}

void Fill(const BY_HANDLE_FILE_INFORMATION& i, TFileState& Out) {
  Out.Regular = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  Out.Size = (int64_t(i.nFileSizeHigh) << 32) | i.nFileSizeLow;
  Out.Modified = TimeOf(i.ftLastWriteTime);
  Out.Device = i.dwVolumeSerialNumber;
  Out.Inode = (uint64_t(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
}

OVERLAPPED At(int64_t Offset) {
  OVERLAPPED o{};
  o.Offset = DWORD(uint64_t(Offset) & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(uint64_t(Offset) >> 32);
  return o;
}

// Locks sit on one byte far past any data: LockFileEx locks are mandatory, and a lock on
// the content would refuse the reads of the holder's name and of the table itself.
constexpr int64_t kLockOffset = int64_t(1) << 62;

}  // namespace

bool TFile::Open(const QString& Path, unsigned Flags) {
  Close();
  DWORD access = 0;
  if (Flags & ForRead) access |= GENERIC_READ;
  if (Flags & ForWrite) access |= GENERIC_WRITE;
  // Others may read, write, rename and delete as on Linux, unless writers are denied: then
  // the open fails (sharing violation, EBUSY) while someone holds the file for writing.
  const DWORD share = (Flags & DenyWriters)
                          ? (FILE_SHARE_READ | FILE_SHARE_DELETE)
                          : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  DWORD disposition = OPEN_EXISTING;
  if ((Flags & Create) && (Flags & Exclusive))
    disposition = CREATE_NEW;
  else if ((Flags & Create) && (Flags & Emptied))
    disposition = CREATE_ALWAYS;
  else if (Flags & Create)
    disposition = OPEN_ALWAYS;
  else if (Flags & Emptied)
    disposition = TRUNCATE_EXISTING;
  // No security attributes: the handle is not inherited by the programs we start.
  const HANDLE h = CreateFileW(NativePath(Path).c_str(), access, share, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    FError = WinError(GetLastError());
    return false;
  }
  FHandle = reinterpret_cast<intptr_t>(h);
  FFlags = Flags;
  return true;
}

void TFile::Close() {
  if (FHandle == -1) return;
  CloseHandle(H(FHandle));  // also drops a lock taken through this handle
  FHandle = -1;
}

bool TFile::IsOpen() const { return FHandle != -1; }

int64_t TFile::Read(char* Buffer, int64_t Max) {
  DWORD got = 0;
  if (ReadFile(H(FHandle), Buffer, DWORD(std::min<int64_t>(Max, 1 << 30)), &got, nullptr))
    return got;
  const DWORD err = GetLastError();
  if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
  FError = WinError(err);
  return -1;
}

int64_t TFile::ReadAt(char* Buffer, int64_t Max, int64_t Offset) {
  OVERLAPPED o = At(Offset);
  DWORD got = 0;
  if (ReadFile(H(FHandle), Buffer, DWORD(std::min<int64_t>(Max, 1 << 30)), &got, &o)) return got;
  const DWORD err = GetLastError();
  if (err == ERROR_HANDLE_EOF) return 0;
  FError = WinError(err);
  return -1;
}

int64_t TFile::Write(const char* Data, int64_t Size) {
  // Appending: an offset of all ones writes at the end of the file, whoever wrote last.
  OVERLAPPED end{};
  end.Offset = 0xFFFFFFFFu;
  end.OffsetHigh = 0xFFFFFFFFu;
  DWORD put = 0;
  if (!WriteFile(H(FHandle), Data, DWORD(Size), &put, (FFlags & Append) ? &end : nullptr)) {
    FError = WinError(GetLastError());
    return -1;
  }
  if (int64_t(put) != Size) SetError(ENOSPC);
  return put;
}

int64_t TFile::WriteAt(const char* Data, int64_t Size, int64_t Offset) {
  OVERLAPPED o = At(Offset);
  DWORD put = 0;
  if (!WriteFile(H(FHandle), Data, DWORD(Size), &put, &o)) {
    FError = WinError(GetLastError());
    return -1;
  }
  if (int64_t(put) != Size) SetError(ENOSPC);
  return put;
}

bool TFile::Truncate(int64_t Size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = Size;
  if (SetFileInformationByHandle(H(FHandle), FileEndOfFileInfo, &eof, sizeof eof)) return true;
  FError = WinError(GetLastError());
  return false;
}

bool TFile::Sync(bool) {
  if (FlushFileBuffers(H(FHandle))) return true;
  FError = WinError(GetLastError());
  return false;
}

bool TFile::State(TFileState& Out) {
  BY_HANDLE_FILE_INFORMATION i{};
  if (!GetFileInformationByHandle(H(FHandle), &i)) {
    FError = WinError(GetLastError());
    return false;
  }
  Fill(i, Out);
  return true;
}

TFile::TLock TFile::TryLock(bool Exclusive) {
  OVERLAPPED o = At(kLockOffset);
  if (LockFileEx(H(FHandle), (Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY,
                 0, 1, 0, &o))
    return TLock::Locked;
  const DWORD err = GetLastError();
  FError = WinError(err);
  return (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) ? TLock::Busy : TLock::Failed;
}

TFile::TLease TFile::TakeReadLease() { return TLease::Unsupported; }

bool TFile::LeaseHeld() { return true; }

FILE* OpenStream(const QString& Path, const char* Mode) {
  return _wfopen(NativePath(Path).c_str(), QString::fromLatin1(Mode).toStdWString().c_str());
}

int64_t SizeOfStream(FILE* Stream) { return _filelengthi64(_fileno(Stream)); }

bool SyncStream(FILE* Stream) { return _commit(_fileno(Stream)) == 0; }

bool StateOf(const QString& Path, TFileState& Out) {
  const HANDLE h = CreateFileW(NativePath(Path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION i{};
  const bool ok = GetFileInformationByHandle(h, &i);
  CloseHandle(h);
  if (ok) Fill(i, Out);
  return ok;
}

bool MakePrivateFolder(const QString& Path, TFileError& Error) {
  // The user's own folders (%LOCALAPPDATA%) are the user's only already.
  if (CreateDirectoryW(NativePath(Path).c_str(), nullptr)) return true;
  Error = WinError(GetLastError());
  return false;
}

bool MakeFolderPrivate(const QString& Path) {
  // A portable copy's folder (C:\KroParvolta) lets every user of the machine read what is
  // in it, and the session folder holds the WhatsApp account: nothing inherited from the
  // folder above, and the entries inherited by what it holds. Let in: the running user;
  // SYSTEM, which runs the Windows service on this folder; and the owner of the application
  // folder, whose window uses the same session when the service has made it.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool known = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!known) return false;
  std::vector<unsigned char> system(SECURITY_MAX_SID_SIZE);
  DWORD systemSize = DWORD(system.size());
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize)) return false;
  PSID parentOwner = nullptr;
  PSECURITY_DESCRIPTOR parentSd = nullptr;
  std::wstring parent = NativePath(QFileInfo(Path).absolutePath());
  if (GetNamedSecurityInfoW(parent.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                            &parentOwner, nullptr, nullptr, nullptr, &parentSd) != ERROR_SUCCESS)
    parentOwner = nullptr;

  std::vector<PSID> sids{reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, system.data()};
  if (parentOwner && IsValidSid(parentOwner)) sids.push_back(parentOwner);
  std::vector<EXPLICIT_ACCESS_W> entries;
  for (PSID sid : sids) {
    bool seen = false;
    for (const EXPLICIT_ACCESS_W& e : entries)
      seen = seen || EqualSid(reinterpret_cast<PSID>(e.Trustee.ptstrName), sid);
    if (seen) continue;
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = FILE_ALL_ACCESS;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    entries.push_back(access);
  }
  PACL acl = nullptr;
  const DWORD made = SetEntriesInAclW(ULONG(entries.size()), entries.data(), nullptr, &acl);
  if (parentSd) LocalFree(parentSd);
  if (made != ERROR_SUCCESS) return false;
  std::wstring path = NativePath(Path);
  const DWORD result = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  return result == ERROR_SUCCESS;
}

bool CanListFolder(const QString& Folder) {
  WIN32_FIND_DATAW found{};
  const HANDLE h =
      FindFirstFileW(NativePath(QDir(Folder).filePath(QStringLiteral("*"))).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  FindClose(h);
  return true;
}

bool CanWriteInFolder(const QString& Folder) {
  // The folder's rights are in its access list; trying is the one sure answer.
  const QString probe =
      QDir(Folder).filePath(QStringLiteral(".kroparvolta-%1.tmp").arg(GetCurrentProcessId()));
  const HANDLE h = CreateFileW(NativePath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool LinkNew(const QString& From, const QString& To, TFileError& Error) {
  if (CreateHardLinkW(NativePath(To).c_str(), NativePath(From).c_str(), nullptr)) return true;
  Error = WinError(GetLastError());
  return false;
}

bool MoveReplacing(const QString& From, const QString& To, TFileError& Error) {
  if (MoveFileExW(NativePath(From).c_str(), NativePath(To).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  Error = WinError(GetLastError());
  return false;
}

}  // namespace platform
