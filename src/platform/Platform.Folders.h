#pragma once

#include <QString>

namespace platform {

// The user's folder for the data of an installed program, with the program's folder name:
// $XDG_DATA_HOME/kroparvolta on Linux, %LOCALAPPDATA%\KroParvolta on Windows. No trailing
// separator.
QString UserDataFolder();
// True for a folder of the system, where a program is installed and never writes: /usr,
// /bin, /sbin; Program Files and Windows.
bool IsSystemFolder(const QString& Folder);
// The running account's home folder as the system's account database records it, whatever
// $HOME says (empty when the account has none there).
QString AccountHomeFolder();

}  // namespace platform
