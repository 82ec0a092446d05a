/*
 * Turns a destination as typed into a WhatsApp chat address: only its digits are kept, 55 goes in
 * front when asked for and not already there, and '@c.us' ends it.
 */
#include "Model.Message.h"

QString SomenteDigitos(const QString& s) {
  QString r;
  r.reserve(s.size());
  for (QChar c : s)
    if (c.unicode() >= u'0' && c.unicode() <= u'9') r.append(c);
  return r;
}

QString WhatsAppAddress(const QString& Digits, bool Add55) {
  const qsizetype n = Digits.size();
  // E.g. 11987654321 (11 digits) gets 55 in front; 5511987654321 (13 digits) does not.
  const bool international = (n == 12 || n == 13) && Digits.startsWith(QLatin1StringView("55"));
  const bool prefix = Add55 && !international;
  return (prefix ? QStringLiteral("55") : QString()) + Digits + QStringLiteral("@c.us");
}

QString TMessageModel::DestinoFormatado(bool Add55) const {
  return WhatsAppAddress(SomenteDigitos(Destino), Add55);
}
