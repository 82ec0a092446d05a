#pragma once
// kroparvolta-service as installed (bridge.js and the fake WhatsApp Web's wa-js beside it) on
// the WEB engine, its page on 127.0.0.1, its SQLite table, logged in by the fake phone; and
// what /proc tells of it and of the processes under it.

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "FakeWhatsAppServer.h"
#include "support/ServiceProcess.h"
#include "whatsapp/engine/WebInject.h"

namespace benchweb {

using namespace kptest;

inline QString Sha256Of(const QString& Path) {
  QFile f(Path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

struct TServiceRig {
  QTemporaryDir Tmp;
  std::unique_ptr<TFakeWhatsAppServer> Server;
  std::unique_ptr<TTestDb> Db;
  std::unique_ptr<TServiceRun> Svc;
  QString Error;  // empty once logged in

  // Browser: [WhatsApp] Navegador (empty: the program's own choice); Configure: more of
  // Config.ini.
  explicit TServiceRig(const QString& Browser = QString(),
                       const std::function<void(TConfigIni&)>& Configure = {}) {
    if (FindBrowser(Browser).isEmpty()) {
      Error = QStringLiteral("browser not found: ") +
              (Browser.isEmpty() ? QStringLiteral("chromium, google-chrome or msedge") : Browser);
      return;
    }
    Server = std::make_unique<TFakeWhatsAppServer>(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp"));
    const QString bin = Tmp.path() + QStringLiteral("/bin/");
    const QString app = Tmp.path() + QStringLiteral("/app/");
    if (!QDir().mkpath(bin) || !QDir().mkpath(app) ||
        !QFile::copy(QStringLiteral(KP_SERVICE_EXE), bin + QStringLiteral("kroparvolta-service")) ||
        !QFile::copy(QStringLiteral(KP_BRIDGE_DIR "/bridge.js"), bin + QStringLiteral("bridge.js")) ||
        !QFile::copy(QStringLiteral(KP_TEST_DATA_DIR "/fake-whatsapp/fake-wa.js"),
                     bin + QStringLiteral("wppconnect-wa.js"))) {
      Error = QStringLiteral("could not lay out the installed program in ") + Tmp.path();
      return;
    }
    const QString dbPath = app + QStringLiteral("integracao.db");
    Db = SqliteIntegracao(dbPath);
    TConfigIni ini = TConfigIni::Service(QStringLiteral("WEB"));
    ini.Banco(QStringLiteral("SQLITE"), dbPath)
        .Set("WhatsApp", "Endereco", Server->Url())
        .Set("WhatsApp", "WaJsSha256", Sha256Of(bin + QStringLiteral("wppconnect-wa.js")));
    if (!Browser.isEmpty()) ini.Set("WhatsApp", "Navegador", Browser);
    if (Configure) Configure(ini);
    ini.WriteIn(app);
    Svc = std::make_unique<TServiceRun>(app);
    Svc->Program = bin + QStringLiteral("kroparvolta-service");
    Svc->Start();
    if (!Svc->AwaitOutput(QStringLiteral("Escaneie o QR Code abaixo"), 120)) {
      Error = QStringLiteral("no QR code:\n") + Svc->Out;
      return;
    }
    Server->Command({{QStringLiteral("op"), QStringLiteral("scan")},
                     {QStringLiteral("number"), QStringLiteral("5511988887777")}});
    if (!Svc->AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!"), 120))
      Error = QStringLiteral("the service did not connect:\n") + Svc->Out;
  }

  qint64 Pid() const { return Svc ? Svc->Proc.processId() : -1; }

  // Inserts a row and waits until the service says it went out.
  bool Send(const QString& Name = QString(), const QByteArray& Data = QByteArray(), int Seconds = 300) {
    const int id = Db->Insert(QStringLiteral("11 97777-5555"), QStringLiteral("mensagem"), Name, Data);
    if (Svc->AwaitOutput(QStringLiteral("[ID %1] Mensagem enviada").arg(id), Seconds)) return true;
    Error = QStringLiteral("row %1 was not sent:\n").arg(id) + Svc->Out;
    return false;
  }
};

// A field of a /proc/<pid> file in kB ("VmRSS" of status, "Pss" of smaps_rollup); -1 when
// absent.
inline double ProcKb(qint64 Pid, const char* File, const char* Key) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(Pid).arg(QLatin1String(File)));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray prefix = QByteArray(Key) + ':';
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ')[0].toDouble();
  return -1;
}

}  // namespace benchweb
