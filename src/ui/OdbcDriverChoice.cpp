/*
 * Builds a labelled combo box of ODBC drivers and refills it each time ShowFor gets a driver code.
 * Choose only stores a wanted name in FChosen, and ShowFor selects that name when the fresh list
 * holds it. A pick by the user also overwrites FChosen, so the choice survives later refills.
 * Chosen reads the current entry's data, so the native entry and the placeholder, whose data is
 * empty, read as empty just like a disabled combo.
 */
#include "OdbcDriverChoice.h"

#include <QComboBox>
#include <QLabel>
#include <QResizeEvent>

#include "data/OdbcConnectionString.h"
#include "data/Repository.Dialect.h"
#include "platform/Platform.Odbc.h"

TOdbcDriverChoice::TOdbcDriverChoice(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("OdbcDriverChoice"));
  FLabel = new QLabel(QStringLiteral("Driver ODBC"), this);
  FLabel->setObjectName(QStringLiteral("lblDriverOdbc"));
  FLabel->move(0, 0);
  FLabel->adjustSize();
  FCombo = new QComboBox(this);
  FCombo->setObjectName(QStringLiteral("cbDriverOdbc"));
  FCombo->setGeometry(0, 19, 220, 21);
  // Only user picks reach FChosen: activated is not emitted by the clear and setCurrentIndex calls
  // that ShowFor makes.
  connect(FCombo, &QComboBox::activated, this,
          [this] { FChosen = FCombo->currentData().toString(); });
  setFocusProxy(FCombo);
}

void TOdbcDriverChoice::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The combo keeps its top of 19 and height of 21 and follows only the widget's width.
  FCombo->setGeometry(0, 19, e->size().width(), 21);
}

void TOdbcDriverChoice::Choose(const QString& Driver) { FChosen = Driver; }

QString TOdbcDriverChoice::Chosen() const {
  return FCombo->isEnabled() ? FCombo->currentData().toString() : QString();
}

void TOdbcDriverChoice::ShowFor(const QString& Code) {
  FCombo->clear();
  const TSqlDialect* dialect = SqlDialectOf(Code);
  // This covers both an unknown code and a dialect without ODBC. The combo stays empty and
  // disabled, and the tooltip carries the dialect's reason when it has one.
  if (!dialect || !dialect->Odbc) {
    FCombo->setEnabled(false);
    FLabel->setEnabled(false);
    FCombo->setToolTip(dialect && dialect->NoOdbcReason
                           ? QString::fromUtf8(dialect->NoOdbcReason)
                           : QString());
    return;
  }
  FCombo->setEnabled(true);
  FLabel->setEnabled(true);
  if (!platform::kServersThroughOdbc)
    FCombo->addItem(QStringLiteral("(automático: driver nativo)"), QString());
  const QStringList drivers = OdbcDriversFor(Code, platform::InstalledOdbcDrivers());
  for (const QString& d : drivers) FCombo->addItem(d, d);
  const QString advice = OdbcDriverAdvice(Code);
  if (FCombo->count() == 0) {
    // Nothing to choose: say what to install; the test and the connection say it again.
    FCombo->addItem(QStringLiteral("Nenhum driver ODBC instalado"), QString());
    FCombo->setToolTip(QStringLiteral("Para este banco, ") + advice + QLatin1Char('.'));
    return;
  }
  FCombo->setToolTip(QStringLiteral("Driver ODBC instalado que acessa o servidor. Se faltar, ") +
                     advice + QLatin1Char('.'));
  // Example: FChosen names the driver at index 2, so index 2 is selected. When FChosen is empty or
  // not listed, index 0 is selected, which is the native entry where one was added.
  const int kept = FChosen.isEmpty() ? -1 : FCombo->findData(FChosen);
  FCombo->setCurrentIndex(kept >= 0 ? kept : 0);
}
