#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

namespace {
const QByteArray kRequest = "mostrar\n";
}  // namespace

QString LocalServerName(const QString& Folder) {
  QFileInfo info(Folder);
  QString path = info.canonicalFilePath();
  if (path.isEmpty()) path = QDir::cleanPath(info.absoluteFilePath());
  // Short enough for a socket path, and no characters of the folder's name in it.
  const QByteArray hash =
      QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
  return QStringLiteral("kroparvolta-") + QString::fromLatin1(hash);
}

QLocalServer* ListenForSecondStarts(const QString& Folder, QObject* Parent,
                                    std::function<void()> OnRequest) {
  const QString name = LocalServerName(Folder);
  auto* server = new QLocalServer(Parent);
  // Only this user's programs may ask.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(name)) {
    // The folder's lock is ours: a socket of that name is left over from a run that crashed.
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
      delete server;
      return nullptr;
    }
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server, OnRequest] {
    while (QLocalSocket* s = server->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [s, OnRequest] {
        // Whatever else a peer sends is ignored: only the one request exists.
        if (s->readAll().startsWith(kRequest.trimmed())) OnRequest();
        s->disconnectFromServer();
      });
    }
  });
  return server;
}

bool BringRunningForward(const QString& Folder, int TimeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(LocalServerName(Folder));
  if (!socket.waitForConnected(TimeoutMs)) return false;
  socket.write(kRequest);
  const bool sent = socket.waitForBytesWritten(TimeoutMs);
  // Waits until the first has read it, so that this process may end at once.
  if (sent && socket.state() == QLocalSocket::ConnectedState)
    socket.waitForDisconnected(TimeoutMs);
  return sent;
}
