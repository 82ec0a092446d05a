// The window started on a folder whose service is already dispatching.

#include <QDir>
#include <QSystemTrayIcon>
#include <QTest>

#include "GuiFixture.h"
#include "SingleInstance.h"
#include "View.FrmMain.h"
#include "WindowProgram.h"
#include "app/FolderLock.h"
#include "app/Variaveis.h"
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

// The first window sits in the tray; a second start on its folder brings it back and ends
// without a word.
TEST_F(SingleInstance, ASecondStartBringsTheFirstForwardAndEnds) {
  QDir().mkpath(Folder() + "msgs");
  WriteSettings(Bank("INI", Folder() + "msgs/"));
  TFolderLock lock;
  QString why;
  ASSERT_TRUE(lock.Acquire(ApplicationFolder, QStringLiteral("kroparvolta"), why))
      << why.toStdString();
  TFakeBoxes boxes;
  TFrmMainOptions o;
  o.Boxes = &boxes;
  o.TrayAvailable = [] { return true; };
  o.LoginDelayMs = 3600 * 1000;
  o.Balloon = [](const QString&) {};
  TFrmMain first(std::make_unique<TFakeInject>(kAtStart), o);
  ASSERT_NE(ListenForSecondStarts(ApplicationFolder, &first,
                                  [&first] { first.RestaurarAplicao1Click(); }),
            nullptr);
  first.show();
  first.btnMinimizarClick();
  ASSERT_FALSE(first.isVisible());

  TFakeBoxes second;
  EXPECT_EQ(RunWindowProgram(second, {}), 0);
  EXPECT_TRUE(second.Asked.isEmpty()) << second.Asked.join('\n').toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.isVisible(); }, 5000));
  EXPECT_FALSE(first.TrayIcon1->isVisible());
}

// Another folder is another program: its socket has another name.
TEST_F(SingleInstance, TheSocketIsNamedAfterTheFolder) {
  EXPECT_EQ(LocalServerName(Folder()), LocalServerName(Folder() + "."));
  EXPECT_NE(LocalServerName(Folder()), LocalServerName(Folder() + "outra"));
}

}  // namespace
