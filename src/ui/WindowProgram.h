#pragma once

#include <QStringList>

class IMessageBoxes;

// The window program once the application object is set up: takes ApplicationFolder for
// this process, starts the messaging component, shows the main window and runs the event
// loop. Returns the exit code. Root on another user's folder, or a folder that cannot be
// created, is refused with the reason (2). When another dispatcher already holds the folder, Boxes
// shows why and it returns 3 at once, before anything in the folder is read or written.
int RunWindowProgram(IMessageBoxes& Boxes, const QStringList& Args);
