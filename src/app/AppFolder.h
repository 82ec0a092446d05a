#pragma once

#include <QString>

// Where a program started without a folder of its own keeps Config.ini, its databases and
// the WhatsApp session: beside the executable while that folder is the user's to write (a
// copy unpacked by hand), otherwise $XDG_DATA_HOME/kroparvolta (an installed program: the
// system's folders are not a place for data). With a trailing '/'.
QString DefaultApplicationFolder(const QString& ExecutablePath);

// True when Folder is a folder of the system (/usr, /bin, /sbin) or one the running user
// cannot write.
bool IsSystemOrReadOnlyFolder(const QString& Folder);

// Creates Folder (0700) when it is not there. False, with ErrorMsg, when it cannot be.
bool MakeApplicationFolder(const QString& Folder, QString& ErrorMsg);

// Empty unless the process runs as root on a folder that belongs to another user: every
// file it wrote there would then be root's, and that user's program (the service) could no
// longer read them. Otherwise the refusal, naming the command to run instead; Command is
// the command line that was given (program and arguments).
QString RootOnAnotherUsersFolder(const QString& Folder, const QString& Command);
