#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Serves the fake WhatsApp Web (tests/data/fake-whatsapp) on 127.0.0.1 at a random port,
// queues commands for the page (scan, unlink from the phone...) and records what the page reports:
// QR codes shown, its user agent and every message it "sent".
class TFakeWhatsAppServer {
 public:
  explicit TFakeWhatsAppServer(QString PageFolder);
  ~TFakeWhatsAppServer();

  QString Url() const;
  void Command(const QJsonObject& Cmd);
  // Sends a command and waits until the page says it has carried it out.
  bool CommandDone(const QJsonObject& Cmd, std::chrono::milliseconds Bound);

  QList<QJsonObject> Sent() const;
  QStringList QrCodes() const;
  QString UserAgent() const;
  // The page's chats as it last stored them (JSON: chat -> message key -> {key, ack, body, to}).
  QByteArray Store() const;
  // Everything the page reported on /event, in order.
  QList<QJsonObject> Events() const;
  // Behaviour of the page from its next load on (see fake-wa.js: bootMs, readyMs...).
  void SetPageOptions(const QJsonObject& Options);

  // Waits until Pred holds (checked whenever the page reports something) or Bound passes.
  bool WaitFor(const std::function<bool()>& Pred, std::chrono::milliseconds Bound);

 private:
  void AcceptLoop();
  void Serve(int Fd);
  QByteArray Handle(const QByteArray& Method, const QByteArray& Path, const QByteArray& Body);

  QString FFolder;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::mutex FThreadsLock;
  std::vector<std::thread> FWorkers;

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  QList<QJsonObject> FCommands;
  QList<QJsonObject> FSent;
  QStringList FQrCodes;
  QString FUserAgent;
  QStringList FAcks;
  QList<QJsonObject> FEvents;
  QJsonObject FPageOptions;
  QByteArray FStore;
};
