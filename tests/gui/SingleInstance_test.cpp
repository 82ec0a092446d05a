// The window started on a folder whose service is already dispatching.

#include <QDir>

#include "GuiFixture.h"
#include "WindowProgram.h"
#include "faults/FaultSupport.h"
#include "support/ServiceProcess.h"

namespace {

using kptest::TServiceRun;

class SingleInstance : public TGuiTest {};

TEST_F(SingleInstance, WindowOnAFolderInUseShowsWhyAndTouchesNothing) {
  ASSERT_TRUE(QDir(Folder()).mkdir(QStringLiteral("entrada")));
  kptest::TConfigIni::Service()
      .Banco(QStringLiteral("INI"), Folder() + QStringLiteral("entrada/"))
      .WriteIn(Folder());
  TServiceRun service(Folder());
  service.Start();
  ASSERT_TRUE(service.AwaitOutput(QStringLiteral("WHATSAPP CONECTADO!")))
      << service.Out.toStdString();
  const auto before = kpfaults::Snapshot(Folder());

  TFakeBoxes boxes;
  EXPECT_EQ(RunWindowProgram(boxes, {}), 3);
  EXPECT_EQ(boxes.Asked,
            QStringList{QStringLiteral("error: A pasta %1 já está em uso por outro KroParvolta "
                                       "(kroparvolta-service, processo %2). Só um programa "
                                       "pode enviar a partir de cada pasta.")
                            .arg(FDir.path())
                            .arg(service.Pid())});
  EXPECT_EQ(FindTopLevel<QWidget>(), nullptr);
  // No Config.ini rewrite, no journal, no browser profile, no second outbox.
  EXPECT_EQ(kpfaults::Snapshot(Folder()), before);
  EXPECT_EQ(service.Terminate(), 0);
}

}  // namespace
