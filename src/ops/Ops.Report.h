#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>

#include "dispatch/DispatchStats.h"
#include "whatsapp/Service.WhatsApp.h"

// One look at the running service, taken on the event loop's thread and rendered for the
// operator: health JSON, Prometheus metrics, the QR page and the systemd status line.
// Nothing here carries a password or a message's text.
struct TOpsState {
  TDispatchStats::TSnapshot Dispatch;
  TWhatsAppStatus WhatsApp = wasDesconectado;
  QString WhatsAppDescricao;  // as the console shows it ("ONLINE", "Conectando...")
  bool WhatsAppOnline = false;
  QString Numero;
  QString Motor;      // WEB or SANDBOX
  QString Instancia;  // [Instancia] Nome; empty when alone on its table
  uint64_t BrowserRestarts = 0;
  bool TemQrCode = false;
  int64_t RecibosSeparados = 0;  // receipts and replies set aside (dead-letter lines)
};

// Healthy: the data source answered last time it was asked and WhatsApp is online.
bool IsHealthy(const TOpsState& S);
QByteArray HealthJson(const TOpsState& S);
QByteArray MetricsText(const TOpsState& S);
// Refreshes itself every few seconds; shows the picture at PngAddress (relative) while a
// code waits to be scanned.
QByteArray QrPageHtml(const TOpsState& S, const QString& PngAddress = QStringLiteral("qr.png"));
// "WhatsApp ONLINE 5511900000000 | pendentes: 3 | fonte de dados OK"
QString StatusLine(const TOpsState& S);
// The rows routed to an instance nobody runs, in one console line; empty when there are none.
QString UnroutedLine(const TOpsState& S);
