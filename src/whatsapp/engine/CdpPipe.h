#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/Platform.Process.h"

// A browser started by us and driven through the DevTools protocol over
// --remote-debugging-pipe: commands go to the browser's fd 3, answers and events come back
// on its fd 4, each message one JSON text ended by a NUL byte. No TCP port is opened, so no
// other local process can take the browser over.
//
// The browser runs in its own process group and dies with the thread that launched it
// (platform::TPipedChild), so a crash of ours leaves nothing behind. One reader thread parses the
// answers; Call() may be used from any thread.
class TCdpPipe {
 public:
  // Events arrive on the reader thread; keep the handler short (hand over, don't work).
  using TEventHandler = std::function<void(const QString& Method, const QJsonObject& Params,
                                           const QString& SessionId)>;
  // Raised once, on the reader thread, when the pipe closes (browser gone or closed).
  using TClosedHandler = std::function<void()>;

  TCdpPipe(TEventHandler OnEvent, TClosedHandler OnClosed);
  ~TCdpPipe();
  TCdpPipe(const TCdpPipe&) = delete;
  TCdpPipe& operator=(const TCdpPipe&) = delete;

  // Starts Executable with Args plus --remote-debugging-pipe. Standard error goes to
  // StderrFile (empty: discarded). False with ErrorMsg when the process cannot be started.
  bool Launch(const QString& Executable, const QStringList& Args, const QString& StderrFile,
              QString& ErrorMsg);

  // Sends one command and waits for its answer. Raises EKpError on a protocol error, a
  // closed pipe or when no answer comes within Timeout.
  QJsonObject Call(const QString& Method, const QJsonObject& Params = {},
                   const QString& SessionId = {},
                   std::chrono::milliseconds Timeout = std::chrono::seconds(30));

  // Asks the browser to close (Browser.close), waits up to Grace for it to end, then kills
  // its process group. Safe to call more than once.
  void Close(std::chrono::milliseconds Grace);

  int64_t Pid() const { return FChild.Pid(); }

 private:
  friend struct TWebInjectFeed;  // the events fuzzer parses through HandleMessage
  struct TPending {
    bool Done = false;
    bool Failed = false;
    QJsonObject Result;
    QString Error;
  };

  void ReadLoop();
  void HandleMessage(const QByteArray& Text);
  void FailAllPending(const QString& Why);
  bool WriteAll(const QByteArray& Data);

  TEventHandler FOnEvent;
  TClosedHandler FOnClosed;
  platform::TPipedChild FChild;
  std::atomic<bool> FOpen{false};
  std::thread FReader;

  std::mutex FWriteLock;
  std::mutex FLock;
  std::condition_variable FAnswered;
  std::map<int, std::shared_ptr<TPending>> FPending;
  int FNextId = 1;
};
