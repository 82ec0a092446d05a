#pragma once

#include <QString>
#include <stdexcept>

// Failures travel as exceptions carrying a message; services turn them into log lines
// or ErrorMsg texts at their own boundary.
class EKpError : public std::runtime_error {
 public:
  explicit EKpError(const QString& msg) : std::runtime_error(msg.toStdString()), FMessage(msg) {}
  const QString& Message() const noexcept { return FMessage; }

 private:
  QString FMessage;
};

// WhatsApp could not take a message just now (its lookup could not answer, the page is not
// ready): nothing was sent. The next message tells whether WhatsApp or this one is the
// trouble; if WhatsApp, the batch stops and both go again later without counting an attempt.
class EWhatsAppUnavailable : public EKpError {
 public:
  using EKpError::EKpError;
};

// WhatsApp answered and turned this message down (not on WhatsApp, refused): the message's own
// failure, and proof that WhatsApp answers.
class EWhatsAppRefused : public EKpError {
 public:
  using EKpError::EKpError;
};

// WhatsApp will never take this message as it is (a file above its size limit): no attempt
// changes that, so the row is marked as an error at once, with the reason.
class EWhatsAppRefusedForGood : public EWhatsAppRefused {
 public:
  using EWhatsAppRefused::EWhatsAppRefused;
};

// The data source is not there yet (a SQLite file, a table file, the table INTEGRACAO, a folder of
// message files): connecting creates nothing, and the operator can have it created.
class EKpSourceMissing : public EKpError {
 public:
  using EKpError::EKpError;
};

// The data source did not answer (server down or out of reach, the link lost, its time limit
// run out, a SQLite file locked or unreadable): the statement says nothing about the data it
// carried, and the same data goes again once the source answers. Any other EKpError from a
// statement is the statement's own (its text, its size, a missing column).
class EKpSourceDown : public EKpError {
 public:
  using EKpError::EKpError;
};

// Whether e says the data source is not there to take a statement (down or missing), rather
// than that the statement itself was refused.
inline bool IsSourceUnavailable(const std::exception& e) {
  return dynamic_cast<const EKpSourceDown*>(&e) || dynamic_cast<const EKpSourceMissing*>(&e);
}

// The text of any exception, for log lines and ErrorMsg.
inline QString ExceptionMessage(const std::exception& e) {
  if (auto* kp = dynamic_cast<const EKpError*>(&e)) return kp->Message();
  return QString::fromUtf8(e.what());
}
