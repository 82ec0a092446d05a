#pragma once

#include <QString>

// Folder of the running executable, with a trailing '/'. Set once at start.
extern QString ApplicationFolder;

// The folder part of an executable path, with a trailing '/'.
QString FolderOfExecutable(const QString& executablePath);
