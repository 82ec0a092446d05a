#include "Repository.Database.h"
#include "Repository.TableFile.h"
#include "platform/Platform.File.h"

void TDatabaseConnection::HoldFile(const QString& Path) {
  platform::TFileState st;
  if (Path.isEmpty() || !platform::StateOf(Path, st)) {
    FHeldFile = {};
    return;
  }
  FHeldFile = {Path, st.Device, st.Inode};
}

bool TDatabaseConnection::RecheckSourceFile() {
  return Run([this](QSqlDatabase&) {
    if (!FHeldFile.Path.isEmpty() && DoIsOpen()) {
      // A backup restored by copy and move, or a producer that writes a new table and
      // renames it over the old one: the name is the same, the file is another. The open
      // handle would keep reading the deleted one for ever.
      platform::TFileState now;
      if (platform::StateOf(FHeldFile.Path, now) && now.Device == FHeldFile.Device &&
          now.Inode == FHeldFile.Inode)
        return false;
      FHeldFile = {};
      FTableFile.reset();
      if (FDb.isValid() && FDb.isOpen()) FDb.close();
      FFileLetGo = true;
    }
    if (!FFileLetGo) return false;
    if (!DoIsOpen()) {
      try {
        DoOpen();
        FConnected = true;
      } catch (const std::exception&) {
        return false;  // not there (yet): the batch's first operation says so
      }
    }
    FFileLetGo = false;
    return true;
  });
}
