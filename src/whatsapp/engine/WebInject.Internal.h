// Internals shared by the WEB engine's parts (WebInject*.cpp): not for other code.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QLatin1StringView>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "whatsapp/engine/WebInject.h"

namespace kpweb {

inline constexpr QLatin1StringView BindingName("kpBridgeEvent");

// A JSON string is a valid JavaScript string literal.
inline QString Js(const QString& Text) {
  QJsonArray a{Text};
  QByteArray json = QJsonDocument(a).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(json.mid(1, json.size() - 2));
}

inline bool IsSet(std::chrono::steady_clock::time_point T) {
  return T != std::chrono::steady_clock::time_point{};
}

}  // namespace kpweb

struct TWebInject::TRequest {
  QString Id;
  QString Address;
  QString Method;  // bridge call
  QString Args;    // its JavaScript arguments after the request id
  QString FilePath;  // a file the page is given before the call, read by the browser
  std::mutex Lock;
  std::condition_variable Signal;
  bool Done = false;
  bool Ok = false;
  bool Unconfirmed = false;
  QString Error;
  QString Detail;
  QString MsgId;  // known once the bridge handed the message to wa-js
  QString KeyId;  // the key's own id, which receipts carry
  bool Orphaned = false;  // handed over by a page that went away before it answered
  bool Checking = false;  // a later page is looking it up
  bool Busy = false;      // still inside wa-js when last asked
  int Ack = 0;            // the highest ack its key got (1: the server has it)
};
