#pragma once

// Processes: ours (its id, its user) and the children we start, which end with us and are
// stopped together with whatever they started.

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>

class QProcess;

namespace platform {

int64_t CurrentProcessId();
// False once the process has ended (and, on Linux, been reaped or is a zombie of no one).
bool IsProcessAlive(int64_t Pid);

// The system's administrator account (root). Windows has no such single account; false.
bool IsSuperUser();
// The name of the owner of Path when it is another user than root; empty otherwise (and
// always on Windows, where the user's folders are the user's).
QString OwnerIfOtherUser(const QString& Path);

// Large, short-lived buffers (attachments) go back to the system when freed (glibc);
// nothing elsewhere.
void TuneAllocator();

// Before P starts: what P starts goes with it (a process group; a job object that also
// kills it when we end, on Windows).
void KeepChildTogether(QProcess& P);
// Kills P and everything it started.
void KillChildTogether(QProcess& P);

// A program started with two pipes on its descriptors 3 (it reads what we write) and 4 (we
// read what it writes), standard input and output on the null device, standard error to a
// file. It runs in a group of its own and dies with the thread that started it. On Windows
// the descriptors are the C runtime's, handed over as the C runtime hands them to a child
// (STARTUPINFO.lpReserved2); the child inherits those handles and no other, and it and
// everything it starts are in a job object that ends them when we end.
class TPipedChild {
 public:
  TPipedChild() = default;
  ~TPipedChild();
  TPipedChild(const TPipedChild&) = delete;
  TPipedChild& operator=(const TPipedChild&) = delete;

  // StderrFile empty: discarded. False with ErrorMsg (Portuguese, for the log) when it
  // cannot be started.
  bool Start(const QString& Executable, const QStringList& Args, const QString& StderrFile,
             QString& ErrorMsg);
  // Blocks until bytes come; 0 once the child closed its end (or ShutdownPipes), -1 on error.
  int64_t Read(char* Buffer, int64_t Max);
  // False once the child is gone; never raises a signal.
  bool WriteAll(const char* Data, int64_t Size);
  // Makes a blocked Read return 0 and further writes fail; the pipes stay open.
  void ShutdownPipes();
  void ClosePipes();
  // True once the child ended (and was reaped) within Bound.
  bool WaitExit(std::chrono::milliseconds Bound);
  // Kills the child and its group, and reaps it.
  void Kill();
  int64_t Pid() const { return FPid; }
  // Done with this child (killed and reaped): Pid() is -1 again.
  void Forget() {
    FPid = -1;
    FReaped = true;
  }

 private:
  int64_t FPid = -1;
  bool FReaped = true;
  intptr_t FWrite = -1;
  intptr_t FRead = -1;
  intptr_t FProcess = -1;  // Windows: process handle
  intptr_t FJob = -1;      // Windows: job object
  intptr_t FStop = -1;     // Windows: event set by ShutdownPipes
};

}  // namespace platform
