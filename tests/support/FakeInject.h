#pragma once
// The one messaging component double of the tests and benchmarks: it takes sends in memory,
// refuses the addresses it is told to, counts what the window asks of it and raises the
// status reports the test chooses, on the thread that calls RaiseStatus.

#include <QFile>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data/Errors.h"
#include "whatsapp/Inject.h"

namespace kptest {

class TFakeInject : public TInject {
 public:
  // Connected: logged in and sending; otherwise as the window meets it at start,
  // initialising and not authenticated.
  explicit TFakeInject(bool Connected = true)
      : AuthenticatedValue(Connected),
        StatusValue(Connected ? Server_Connected : Inject_Initializing) {}
  struct TSent {
    QString Destino, Texto, File;
    bool FileExisted = false;
    QByteArray FileBytes;
    QString Etapa;
  };
  TStatusType Status() const override {
    return StatusValue;
  }
  bool Authenticated() const override {
    return AuthenticatedValue;
  }
  QString MyNumber() const override { return Number; }
  void SetFormQrCodeType(TFormQrCodeType) override {}
  void FormQrCodeStart(bool) override {
    ++QrStarts;
    if (OnQrStart) OnQrStart();
  }
  void SetFormQrCodeShowing(bool) override { ++QrShowings; }
  void Logtout() override {
    ++Logouts;
    if (OnLogout) OnLogout();
  }
  QString Send(const QString& Destino, const QString& Texto, const QString& Etapa) override {
    Check(Destino);
    if (OnSend) OnSend();
    if (!KeepSent) return {};
    std::lock_guard<std::mutex> g(FLock);
    FSent.push_back({Destino, Texto, QString(), false, {}, Etapa});
    return {};
  }
  QString SendFile(const QString& Destino, const QString& File, const QString& Texto) override {
    Check(Destino);
    if (OnSend) OnSend();
    if (!KeepSent) return {};
    QFile f(File);
    const bool exists = f.open(QIODevice::ReadOnly);
    std::lock_guard<std::mutex> g(FLock);
    FSent.push_back({Destino, Texto, File, exists, exists ? f.readAll() : QByteArray(), QString()});
    return {};
  }
  void GetMe() override {
    if (OnGetMe) OnGetMe();
  }
  bool StartMainProcess(QString&) override { return true; }
  QString EngineName() const override { return Engine; }

  // A status report as the component makes it.
  void RaiseStatus(TStatusType S, bool Auth) {
    StatusValue = S;
    AuthenticatedValue = Auth;
    if (OnGetStatus) OnGetStatus(this);
  }

  std::vector<TSent> Sent() {
    std::lock_guard<std::mutex> g(FLock);
    return FSent;
  }

  // Addresses whose send raises, as WhatsApp's definite refusal does.
  std::set<QString> Recusar;
  // Addresses WhatsApp cannot take just now (a lookup without answer).
  std::set<QString> Indisponivel;
  std::atomic<bool> AuthenticatedValue;
  std::atomic<TStatusType> StatusValue;
  std::atomic<int> QrStarts{0};
  std::atomic<int> Logouts{0};
  std::atomic<int> QrShowings{0};
  QString Number = QStringLiteral("5511900000000");
  QString Engine = QStringLiteral("FAKE");
  // Runs inside every hand-over, before it is recorded.
  std::function<void()> OnSend;
  // Run inside the calls of the same name: a test traces them or makes them raise.
  std::function<void()> OnGetMe, OnQrStart, OnLogout;
  // False: sends are not kept (a benchmark's backlog would fill memory).
  bool KeepSent = true;

 private:
  void Check(const QString& Destino) {
    if (Recusar.count(Destino))
      throw EWhatsAppRefused(QStringLiteral("Número recusado: ") + Destino);
    if (Indisponivel.count(Destino))
      throw EWhatsAppUnavailable(QStringLiteral("Sem resposta para ") + Destino);
  }
  mutable std::mutex FLock;
  std::vector<TSent> FSent;
};

}  // namespace kptest
