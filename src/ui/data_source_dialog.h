#pragma once
// The data-server dialog: asks the operator for the database server, login and
// password when the stored settings do not connect. Every close, however it comes
// about, writes the entries into section "Data Source" of GetIniFileName().
#include <QDialog>
#include <functional>
#include <string>

#include "data_module/data_server_dialog.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TfrmDataSource : public QDialog {
    Q_OBJECT
  public:
    // iniFileName empty: GetIniFileName() at each close.
    explicit TfrmDataSource(QWidget* parent = nullptr, std::string iniFileName = {});

    QLabel* lblDataSource;
    QLineEdit* edtDataSource;
    QPushButton* btnGetNetName;
    QLabel* lblUserID;
    QLineEdit* edtUserID;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QCheckBox* cbIntegratedSecurity;
    // Why the last attempt was refused, when that is known; empty otherwise.
    QLabel* lblRefusal;
    QPushButton* btnOK;
    QPushButton* btnCancel;

    // The one way out of the dialog (OK, Cancel, Esc, title-bar Close).
    void done(int result) override;

    void FormCreate();
    void btnGetNetNameClick();
    void cbIntegratedSecurityClick();
    void btnOKClick();
    void btnCancelClick();
    void FormCloseQuery();

  private:
    std::string iniFileName_;
};

// The data module's DataServerDialog: one new modal TfrmDataSource per pass.
class QtDataServerDialog : public DataServerDialog {
  public:
    explicit QtDataServerDialog(std::string iniFileName = {});
    bool Show(DataServerEntries& entries) override;

    // Called with each pass's dialog once it runs modally (tests drive it from here).
    std::function<void(TfrmDataSource&)> OnShown;

  private:
    std::string iniFileName_;
};
