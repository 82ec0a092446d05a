#pragma once

#include <QDialog>
#include <QHash>
#include <QStringList>

#include "data/Model.AppConfig.h"
#include "data/Model.BankConfig.h"

class QCheckBox;
class QComboBox;
class TOdbcDriverChoice;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class TMainController;
class IMessageBoxes;

// The data-source dialog: driver, server, port, database or folder, user, password, the
// clean-up policy and the "55" option. Tests, saves through the controller and creates
// empty file-based sources.
class TFrmConfigBanco : public QDialog {
  Q_OBJECT
 public:
  // Boxes: where its messages go; null means the real message boxes.
  explicit TFrmConfigBanco(QWidget* Parent = nullptr, IMessageBoxes* Boxes = nullptr);
  ~TFrmConfigBanco() override;

  // Borrowed; without it the dialog loads, tests and saves nothing.
  TMainController* Controller() const { return FController; }
  void SetController(TMainController* Value) { FController = Value; }

  // Shows the days field exactly with the third clean-up mode.
  void cbModoLimpezaChange();

  // Handlers, public so that the window's tests can drive them like clicks.
  void cbDriverChange();
  void btnBuscaBaseClick();
  void btnTestarClick();
  void btnSalvarClick();
  void btnCancelarClick();
  void btnCriarBaseClick();

  // The source that the settings name is missing (why in Reason): once on screen the dialog
  // offers to create it.
  void OfferCreation(const QString& Reason);

  // The nine drivers offered, in their order.
  static const QStringList& DriverItems();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void FormShow();
  void AjustarCamposPorDriver(const QString& DriverText);
  void ExibirModeloIni();
  TBankConfig LerBankConfig() const;
  TAppConfig LerAppConfig() const;

  // The help memo is shown only while it holds the model; the dialog grows and shrinks with it.
  void ShowMemo(bool Show);
  // False, after saying why, when the port is neither empty nor 1 to 65535.
  bool PortIsValid();
  // Tests the data source as typed, creating nothing; ErrorMsg says why it failed, Missing
  // whether it is a source that can be created.
  bool TestSource(QString& ErrorMsg, bool* Missing = nullptr);
  // Asks whether to create the source of OfferCreation; true for yes.
  bool AskToCreate();
  // Creates the source as typed, then tests it.
  void CreateSource();
  void CreateTableOnServer();

  // A driver of a database server (INTEGRACAO is created there, not in a file).
  static bool IsServerDriver(const QString& U);
  void CreateIniSample(const QString& Path);
  void CreateFileSource(const QString& Path, const QString& Kind);

  TMainController* FController = nullptr;
  IMessageBoxes* FBoxes;
  bool FOpened = false;
  bool FReplacing = false;
  int FReplacements = 0;
  QString FMissing;     // why the source is missing, while the offer to create it is due
  bool FCreated = false;   // the last creation succeeded
  QString FPreviousDriver;  // upper-case driver whose values the fields may still hold
  // What each driver's fields held when the operator left it (host, port, database, user,
  // password), given back when it is chosen again while the dialog is open.
  QHash<QString, QStringList> FKeptPerDriver;

  QLabel* Label1;
  QComboBox* cbDriver;
  TOdbcDriverChoice* cbDriverOdbc;
  QLabel* Label2;
  QLineEdit* edtHost;
  QLabel* Label3;
  QLineEdit* edtPorta;
  QLabel* Label4;
  QLineEdit* edtBanco;
  QToolButton* btnBuscaBase;
  QLabel* Label5;
  QLineEdit* edtUser;
  QLabel* Label6;
  QLineEdit* edtPass;
  QLabel* Label7;
  QComboBox* cbModoLimpeza;
  QLabel* Label8;
  QLineEdit* edtDiasLimpeza;
  QCheckBox* chkAdd55;
  QPushButton* btnCriarBase;
  QPushButton* btnTestar;
  QPushButton* btnSalvar;
  QPushButton* btnCancelar;
  QPlainTextEdit* Memo1;
  QFileDialog* OpenDialog1;
};
