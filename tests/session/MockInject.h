/*
 * Gives a gmock double of TInject, the component the WhatsApp service drives, so a test can set
 * expectations and return values on its virtual calls instead of running a real engine. The
 * PrintTo overload makes gtest print QString arguments and results as quoted text in failure
 * messages.
 */
#pragma once

#include <gmock/gmock.h>

#include "whatsapp/Inject.h"

class MockInject : public TInject {
 public:
  MOCK_METHOD(TStatusType, Status, (), (const, override));
  MOCK_METHOD(bool, Authenticated, (), (const, override));
  MOCK_METHOD(QString, MyNumber, (), (const, override));
  MOCK_METHOD(void, SetFormQrCodeType, (TFormQrCodeType Value), (override));
  MOCK_METHOD(void, FormQrCodeStart, (bool PViewForm), (override));
  MOCK_METHOD(void, SetFormQrCodeShowing, (bool Value), (override));
  MOCK_METHOD(void, Logtout, (), (override));
  MOCK_METHOD(QString, Send, (const QString&, const QString&, const QString&), (override));
  MOCK_METHOD(QString, SendFile, (const QString&, const QString&, const QString&), (override));
  MOCK_METHOD(void, GetMe, (), (override));
  MOCK_METHOD(bool, StartMainProcess, (QString & ErrorMsg), (override));
  MOCK_METHOD(QString, EngineName, (), (const, override));
};

// Readable QString values in gtest failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
