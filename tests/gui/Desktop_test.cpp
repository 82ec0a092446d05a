/*
 * Checks, on the private desktop that main() sets up, what an operator sees of the main window and
 * its database dialog: placement in the free screen area, readable colours, visible focus,
 * Portuguese texts and the answers Enter gives. Each test builds a fresh window through Create,
 * over a folder of message files and a fake injector. The dialog is reached through WithDialog,
 * whose check runs from a zero timer because the button's slot does not return until the dialog is
 * closed. Message boxes and file pickers are handled the same way, by timers that find the active
 * modal widget, read it and close it.
 */
#include "Desktop.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <thread>

#include "PictureBox.h"
#include "View.FrmMain.h"
#include "app/Controller.Main.h"
#include "uFrmConfigBanco.h"

namespace {

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double Luminance(QColor c) {
  // Each 0..1 channel from Qt's F accessors is linearised and weighted, so white gives 1 and black
  // 0.
  auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}
double Contrast(QColor a, QColor b) {
  const double la = Luminance(a), lb = Luminance(b);
  // Runs from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 + 0.05) = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Texts of the visible buttons of a widget, without their mnemonic marks.
QStringList ButtonTexts(QWidget* w) {
  QStringList out;
  for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
    if (b->isVisible() && !b->text().isEmpty()) out << QString(b->text()).remove('&');
  return out;
}

// Finds a shown top-level widget by its exact class name, for Qt's internal classes that a test
// cannot name as a type; returns the first match or null.
QWidget* VisibleTopLevel(const char* ClassName) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QLatin1String(w->metaObject()->className()) == QLatin1String(ClassName))
      return w;
  return nullptr;
}

class DesktopTest : public TDesktopTest {
 protected:
  // The window with the real message boxes, on a folder of message files.
  std::unique_ptr<TFrmMain> Create() {
    QDir().mkpath(Folder() + "msgs");
    WriteSettings(Bank("INI", Folder() + "msgs/"));
    auto inject = std::make_unique<TFakeInject>(kAtStart);
    // Raw pointer kept before ownership moves into the window; it is valid only while that window
    // lives.
    FInject = inject.get();
    TFrmMainOptions o;
    // One hour, far longer than any test runs.
    o.LoginDelayMs = 3600 * 1000;
    auto w = std::make_unique<TFrmMain>(std::move(inject), o);
    w->show();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    return w;
  }

  // Runs Check on the dialog once the window manager has framed it, then cancels it.
  void WithDialog(TFrmMain& w, const std::function<void(TFrmConfigBanco&)>& Check) {
    bool ran = false;
    // The zero timer fires inside the dialog's own event loop, started by btnConfigBancoClick
    // below, which returns only once the dialog closes, so "ran" is read after the check is done.
    QTimer::singleShot(0, [&] {
      auto* d = FindTopLevel<TFrmConfigBanco>();
      ASSERT_NE(d, nullptr);
      // The frame differs from the client geometry only once the window manager has decorated the
      // dialog; measured any earlier, positions would leave out the title bar.
      EXPECT_TRUE(QTest::qWaitFor([&] { return d->frameGeometry() != d->geometry(); }, 10000));
      Check(*d);
      ran = true;
      // Cancelling ends the dialog's loop, which lets btnConfigBancoClick return.
      d->btnCancelarClick();
    });
    w.btnConfigBancoClick();
    EXPECT_TRUE(ran);
  }

  // Set by Create; points into the window that Create returned.
  TFakeInject* FInject = nullptr;
};

void ExpectInside(const QRect& Inner, const QRect& Outer, const char* What) {
  EXPECT_TRUE(Outer.contains(Inner))
      << What << ": " << Inner.x() << "," << Inner.y() << " " << Inner.width() << "x"
      << Inner.height() << " outside " << Outer.x() << "," << Outer.y() << " " << Outer.width()
      << "x" << Outer.height();
}

TEST_F(DesktopTest, BothWindowsOpenWholeInTheFreeAreaOfTheScreen) {
  auto w = Create();
  const QRect avail = w->screen()->availableGeometry();
  ASSERT_NE(avail, w->screen()->geometry());  // the taskbar takes its part
  ExpectInside(w->frameGeometry(), avail, "janela");
  // Centred horizontally in the free area, within one pixel for rounding.
  EXPECT_LE(std::abs(w->frameGeometry().center().x() - avail.center().x()), 1);

  // The dialog's layout changes with the driver, and INI also shows the help memo, so both layouts
  // are checked.
  for (const char* driver : {"SQLite", "INI"}) {
    WithDialog(*w, [&](TFrmConfigBanco& d) {
      d.findChild<QComboBox*>("cbDriver")->setCurrentText(driver);
      QTest::qWait(200);  // the window manager follows the new size
      ExpectInside(d.frameGeometry(), avail, driver);
      // Every control can be reached: the buttons and, with INI, the model.
      for (const char* name : {"btnSalvar", "btnCancelar", "btnTestar"}) {
        QWidget* b = d.findChild<QWidget*>(name);
        // Each button's rectangle, mapped into dialog coordinates, must lie within the dialog's
        // client rect.
        ExpectInside(QRect(b->mapTo(&d, QPoint(0, 0)), b->size()), d.rect(), name);
      }
      auto* memo = d.findChild<QPlainTextEdit*>("Memo1");
      if (QString(driver) == "INI") {
        EXPECT_TRUE(memo->isVisible());
        EXPECT_GE(memo->height(), 90);
        ExpectInside(QRect(memo->mapTo(&d, QPoint(0, 0)), memo->size()), d.rect(), "Memo1");
      }
      // Centred on the window as far as the screen allows.
      EXPECT_LE(std::abs(d.frameGeometry().center().x() - w->frameGeometry().center().x()), 2);
    });
  }
}

TEST_F(DesktopTest, TheTrayBalloonIsReadable) {
  auto w = Create();
  w->btnMinimizarClick();
  QWidget* balloon = nullptr;
  // The tray balloon is Qt's QBalloonTip, reachable only by class name.
  ASSERT_TRUE(QTest::qWaitFor([&] { return (balloon = VisibleTopLevel("QBalloonTip")) != nullptr; },
                              10000));
  QLabel* text = nullptr;
  for (QLabel* l : balloon->findChildren<QLabel*>())
    if (l->text() == "KroParvolta rodando em segundo plano.") text = l;
  ASSERT_NE(text, nullptr);
  // The colours as painted: the commonest one is the background, the one furthest from it
  // the text.
  const QImage img = balloon->grab().toImage();
  const QRect r(text->mapTo(balloon, QPoint(0, 0)), text->size());
  QMap<QRgb, int> count;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      ++count[img.pixel(x * img.width() / balloon->width(), y * img.height() / balloon->height())];
  // Starts from key 0, whose count is 0 when that colour was never painted, so any painted colour
  // displaces it.
  QRgb background = 0;
  for (auto it = count.cbegin(); it != count.cend(); ++it)
    if (it.value() > count.value(background)) background = it.key();
  // Starts at 1, the contrast of the background with itself; only a colour standing out 7:1 from
  // the commonest one passes.
  double best = 1;
  for (auto it = count.cbegin(); it != count.cend(); ++it)
    best = std::max(best, Contrast(it.key(), background));
  EXPECT_GE(best, 7.0) << "fundo " << QColor(background).name().toStdString();
  w->RestaurarAplicao1Click();
}

// Tab must move focus out of the memo instead of typing into it, so the memo's text stays the
// same.
TEST_F(DesktopTest, TabLeavesTheHelpMemo) {
  auto w = Create();
  WithDialog(*w, [&](TFrmConfigBanco& d) {
    d.findChild<QComboBox*>("cbDriver")->setCurrentText("INI");
    auto* memo = d.findChild<QPlainTextEdit*>("Memo1");
    // The dialog must be the active window before the memo's focus can be relied on, hence the
    // wait below.
    d.activateWindow();
    memo->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return memo->hasFocus(); }, 5000));
    const QString before = memo->toPlainText();
    QTest::keyClick(memo, Qt::Key_Tab);
    EXPECT_FALSE(memo->hasFocus());
    EXPECT_EQ(memo->toPlainText(), before);
  });
}

// The real boxes: Portuguese buttons, "Não" under Enter for the questions that end or lose.
TEST_F(DesktopTest, QuestionsSpeakPortugueseAndEnterAnswersNo) {
  auto w = Create();
  QStringList buttons;
  QString defaultButton;
  // Polls from a repeating timer: the box runs its own event loop, inside which a blocking
  // wait of ours could never return.
  auto answerWithEnter = [&] {
    // Parented to the window, so it is freed with the window even if no box ever appears.
    auto* poll = new QTimer(w.get());
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, w.get(), [&, poll] {
      auto* mb = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!mb || !mb->isVisible()) return;
      // Stopped at once so a later tick cannot answer a second box; the timer itself is deleted
      // only after this slot returns.
      poll->deleteLater();
      poll->stop();
      buttons = ButtonTexts(mb);
      defaultButton =
          mb->defaultButton() ? QString(mb->defaultButton()->text()).remove('&') : QString();
      // Return presses the default button, so the recorded default is what Enter answers.
      QTest::keyClick(mb, Qt::Key_Return);
    });
    poll->start();
  };
  answerWithEnter();
  // After "Não", the window must not be marked for shutdown.
  w->btnFecharClick();
  EXPECT_EQ(defaultButton, "Não");
  EXPECT_TRUE(buttons.contains("Sim")) << buttons.join(',').toStdString();
  EXPECT_FALSE(w->EncerramentoSolicitado());

  // Alt+F4 as the window manager delivers it.
  defaultButton.clear();
  // xdotool sends the keys to the focused window, so the main window must be active first.
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  answerWithEnter();
  // The keys go through the X server and the window manager, which turns Alt+F4 into a close
  // request; xdotool can return before the question appears, hence the wait.
  ASSERT_EQ(QProcess::execute("xdotool", {"key", "--clearmodifiers", "alt+F4"}), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !defaultButton.isEmpty(); }, 10000))
      << "nenhuma pergunta";
  EXPECT_EQ(defaultButton, "Não");
  EXPECT_FALSE(w->EncerramentoSolicitado());
  EXPECT_TRUE(w->isVisible());

  // Saving a source that does not answer: Enter keeps the dialog open, nothing saved.
  WithDialog(*w, [&](TFrmConfigBanco& d) {
    d.findChild<QComboBox*>("cbDriver")->setCurrentText("SQLite");
    d.findChild<QLineEdit*>("edtBanco")->setText(Folder() + "falta/b.db");
    // In the dialog Enter saves; in the question that follows, Enter must answer "Não".
    EXPECT_TRUE(d.findChild<QPushButton*>("btnSalvar")->isDefault());
    answerWithEnter();
    d.btnSalvarClick();
    EXPECT_EQ(defaultButton, "Não");
    EXPECT_TRUE(d.isVisible());
  });
  // Nothing was saved, so the configuration still holds the INI driver that Create wrote.
  EXPECT_EQ(w->Controller()->GetBankConfig().DriverID, "INI");
}

TEST_F(DesktopTest, TheFolderPickerSpeaksPortuguese) {
  auto w = Create();
  WithDialog(*w, [&](TFrmConfigBanco& d) {
    d.findChild<QComboBox*>("cbDriver")->setCurrentText("INI");
    QStringList texts;
    // Starts as AnyFile, so the check below fails if the picker never opened.
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QTimer::singleShot(0, [&] {
      QFileDialog* f = nullptr;
      // qWaitFor keeps processing events, so the picker can finish opening while this waits.
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return (f = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())); },
          10000));
      mode = f->fileMode();
      texts = ButtonTexts(f);
      for (QLabel* l : f->findChildren<QLabel*>())
        if (l->isVisible()) texts << QString(l->text()).remove('&');
      f->reject();
    });
    d.btnBuscaBaseClick();
    // For INI the picker must choose folders, not files.
    EXPECT_EQ(mode, QFileDialog::Directory);
    // Any of these English captions on a visible button or label means the picker was not
    // translated.
    for (const char* english :
         {"Open", "Choose", "Cancel", "Look in:", "File name:", "Directory:", "Files of type:"})
      EXPECT_FALSE(texts.contains(english)) << english << " in " << texts.join(',').toStdString();
    EXPECT_TRUE(texts.contains("Cancelar")) << texts.join(',').toStdString();
  });
}

TEST_F(DesktopTest, TheButtonLooksDifferentConnectedAndDisconnected) {
  auto w = Create();
  const QImage disconnected = w->imgBtnAutenticarWhatsapp->grab().toImage();
  // Raised from a separate thread and joined at once, so the window must take the status change
  // from outside the GUI thread; the send timer starting shows it arrived.
  std::thread([&] { FInject->RaiseStatus(Server_Connected, true); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->tmr_enviarMensagens->isActive(); }, 5000));
  const QImage connected = w->imgBtnAutenticarWhatsapp->grab().toImage();
  EXPECT_NE(connected, disconnected);
  // Connected shows green; disconnected none.
  auto greenPixels = [](const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        // Green means above 120 and exceeding red by 60 and blue by 40: (60, 200, 100) counts,
        // (150, 200, 170) does not.
        n += c.green() > 120 && c.green() > c.red() + 60 && c.green() > c.blue() + 40;
      }
    return n;
  };
  // Connected, more than a quarter of the button's pixels must be green.
  EXPECT_GT(greenPixels(connected), connected.width() * connected.height() / 4);
  EXPECT_EQ(greenPixels(disconnected), 0);
  w->RestaurarAplicao1Click();
}

// Back from the tray the window is where the operator left it.
TEST_F(DesktopTest, TheWindowComesBackWhereItWasLeft) {
  auto w = Create();
  const QRect avail = w->screen()->availableGeometry();
  // An offset from the free area's corner unlikely to match any position the window manager would
  // choose on its own.
  const QPoint left = avail.topLeft() + QPoint(11, 13);
  w->move(left);
  // The window manager places the window after move() returns, hence the wait for the frame to get
  // there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->frameGeometry().topLeft() == left; }, 5000));
  w->btnMinimizarClick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, 5000));
  w->RestaurarAplicao1Click();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  QTest::qWait(300);  // the window manager maps it
  EXPECT_EQ(w->frameGeometry().topLeft(), left);

  // And at the next start, from Config.ini.
  w->btnMinimizarClick();
  w.reset();
  auto next = Create();
  QTest::qWait(300);
  EXPECT_EQ(next->frameGeometry().topLeft(), left);
}

// A click on the title bar, however short, never takes the window along.
TEST_F(DesktopTest, AClickOnTheTitleBarDoesNotMoveTheWindow) {
  auto w = Create();
  const QPoint before = w->frameGeometry().topLeft();
  const QPoint at(300, 30);
  // A press and release at (300, 30) on the top panel, then a move with no button held: the window
  // must not follow the pointer.
  QTest::mouseClick(w->pnlTopo, Qt::LeftButton, {}, at, 0);
  QTest::mouseMove(w->pnlTopo, at + QPoint(120, 80));
  QTest::qWait(300);
  EXPECT_EQ(w->frameGeometry().topLeft(), before);
}

// The keyboard's focus can be seen: the focused button is painted with its mark.
TEST_F(DesktopTest, TheFocusedButtonIsMarked) {
  auto w = Create();
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
  // Focus is put elsewhere first, so the plain image carries no focus mark.
  w->memLog->setFocus();
  const QImage plain = w->btnConfigBanco->grab().toImage();
  w->btnConfigBanco->setFocus();
  ASSERT_TRUE(w->btnConfigBanco->hasFocus());
  const QImage marked = w->btnConfigBanco->grab().toImage();
  ASSERT_EQ(plain.size(), marked.size());
  int changed = 0;
  // A pixel counts when its two colours differ by more than 3:1; more than width plus height such
  // pixels, over 300 for a 200x100 button, rules out a speck.
  for (int y = 0; y < plain.height(); ++y)
    for (int x = 0; x < plain.width(); ++x)
      if (Contrast(plain.pixelColor(x, y), marked.pixelColor(x, y)) > 3) ++changed;
  // A frame around the button, not a speck.
  EXPECT_GT(changed, plain.width() + plain.height());
}

// Every label of the dialog and the console's separator fit, at 100 % and at 125 %.
TEST_F(DesktopTest, NothingIsCut) {
  auto w = Create();
  // A separator of 50 dashes must fit on one console line.
  w->LogConsole(QString(50, '-'), false);
  QApplication::processEvents();
  const QTextBlock last = w->memLog->document()->lastBlock();
  // Asking for the block's bounding rect makes the layout lay the block out, so its line count
  // below is real.
  w->memLog->document()->documentLayout()->blockBoundingRect(last);
  ASSERT_NE(last.layout(), nullptr);
  EXPECT_EQ(last.layout()->lineCount(), 1) << last.text().toStdString();
  for (const char* driver : {"PG", "SQLite", "DBF"}) {
    WithDialog(*w, [&](TFrmConfigBanco& d) {
      d.findChild<QComboBox*>("cbDriver")->setCurrentText(driver);
      d.findChild<QComboBox*>("cbModoLimpeza")->setCurrentIndex(2);  // "Manter (Dias)" shows
      QApplication::processEvents();
      // Each visible label must lie inside the dialog and be at least as wide as its preferred
      // width, so its text is not cut.
      for (QLabel* l : d.findChildren<QLabel*>()) {
        if (!l->isVisible()) continue;
        const QRect r(l->mapTo(&d, QPoint(0, 0)), l->size());
        ExpectInside(r, d.rect(), qPrintable(l->objectName()));
        EXPECT_GE(l->width(), l->sizeHint().width()) << l->objectName().toStdString();
      }
    });
  }
}

// The pickers open where the field points, ready to choose, with their side panel whole.
TEST_F(DesktopTest, ThePickersOpenWhereTheFieldPoints) {
  auto w = Create();
  QDir().mkpath(Folder() + "tabelas");
  struct TCase {
    const char* driver;
    QString typed, directory;
  };
  // For DBF the field holds a folder and the picker opens on its parent, Folder() without the
  // trailing slash; for SQLite it holds a file and the picker opens on that file's folder.
  const TCase cases[] = {{"DBF", Folder() + "tabelas/", Folder().chopped(1)},
                         {"SQLite", Folder() + "tabelas/novo.db", Folder() + "tabelas"}};
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.driver);
    WithDialog(*w, [&](TFrmConfigBanco& d) {
      d.findChild<QComboBox*>("cbDriver")->setCurrentText(k.driver);
      d.findChild<QLineEdit*>("edtBanco")->setText(k.typed);
      QString directory;
      bool ready = false;
      int sidebarRoom = 0, sidebarNeeds = 0;
      QTimer::singleShot(0, [&] {
        QFileDialog* f = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (f = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())); },
            10000));
        // A short wait lets the picker settle its directory and buttons before they are read.
        QTest::qWait(200);
        directory = f->directory().absolutePath();
        for (QDialogButtonBox* box : f->findChildren<QDialogButtonBox*>())
          if (QPushButton* b = box->button(QDialogButtonBox::Open)) ready = b->isEnabled();
        // The side panel's viewport must be at least as wide as its widest entry, so no place name
        // is cut.
        if (auto* side = f->findChild<QAbstractItemView*>("sidebar")) {
          sidebarRoom = side->viewport()->width();
          sidebarNeeds = side->sizeHintForColumn(0);
        }
        f->reject();
      });
      d.btnBuscaBaseClick();
      EXPECT_EQ(directory, k.directory);
      EXPECT_TRUE(ready);
      EXPECT_GE(sidebarRoom, sidebarNeeds);
    });
  }
}

}  // namespace
