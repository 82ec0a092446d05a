#pragma once
// The ODBC driver of a SQL server in the configuration dialog: the installed drivers that
// serve the chosen server, the usual one first ([Banco] Driver_ODBC). On Windows every server
// but Firebird goes through one; elsewhere the first entry keeps Qt's native driver.

#include <QWidget>

class QComboBox;
class QLabel;

class TOdbcDriverChoice : public QWidget {
 public:
  explicit TOdbcDriverChoice(QWidget* Parent);
  // Lists the drivers for the driver code Code (upper case), keeping the choice when it
  // serves Code; disabled for the kinds that take no ODBC driver.
  void ShowFor(const QString& Code);
  // The stored choice, shown at the next ShowFor.
  void Choose(const QString& Driver);
  // The driver's name; empty: the native driver (or none for this kind).
  QString Chosen() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  QLabel* FLabel;
  QComboBox* FCombo;
  QString FChosen;
};
