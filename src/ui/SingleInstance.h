#pragma once

#include <QString>
#include <functional>

class QLocalServer;
class QObject;

// A second start on the same application folder asks the first to come forward through a
// local socket named after that folder.

// The socket's name for Folder: the same for every spelling of the same folder.
QString LocalServerName(const QString& Folder);

// Listens for second starts on Folder; OnRequest runs on the caller's thread for each. Call
// it only while holding the folder's lock: a socket left by a crashed run is replaced.
// Null when the socket cannot be made.
QLocalServer* ListenForSecondStarts(const QString& Folder, QObject* Parent,
                                    std::function<void()> OnRequest);

// Asks the program running on Folder to come forward; true when it took the request.
bool BringRunningForward(const QString& Folder, int TimeoutMs = 2000);
