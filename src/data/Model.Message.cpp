#include "Model.Message.h"

QString SomenteDigitos(const QString& s) {
  QString r;
  r.reserve(s.size());
  for (QChar c : s)
    if (c.unicode() >= u'0' && c.unicode() <= u'9') r.append(c);
  return r;
}

QString TMessageModel::DestinoFormatado(bool Add55) const {
  const QString d = SomenteDigitos(Destino);
  return (Add55 ? QStringLiteral("55") : QString()) + d + QStringLiteral("@c.us");
}
