/*
 * Builds the data-server dialog at fixed pixel positions and carries its entries to two places:
 * the ini file and the caller's DataServerEntries. OK, Cancel, Esc and the title-bar button all
 * end in done, which writes the ini file before the dialog closes, so cancelled entries are
 * written as well. Show runs a fresh dialog modally and copies the fields to the caller only after
 * OK. The server name is trimmed in its edit box first, so both places receive the same text.
 */
#include "ui/data_source_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <exception>

#include "data_module/connection_settings.h"
#include "data_module/password_codec.h"
#include "platform/message_box.h"
#include "service_files/ini_file.h"
#include "ui/main_window.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// The parent owns the new widget and deletes it; the members of the dialog are plain pointers to
// its children.
template <class W>
W* Place(QWidget* parent, const char* name, int left, int top, int width, int height) {
    W* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, width, height);
    return w;
}

QLabel* RightLabel(QWidget* parent, const char* name, const char* text, int l, int t, int w,
                   int h) {
    QLabel* label = Place<QLabel>(parent, name, l, t, w, h);
    label->setText(QString::fromUtf8(text));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// The framework's identifier rule: a Latin letter or "_", then letters, digits, "_".
bool IsValidIdent(const std::string& s) {
    // Compares character ranges instead of using isalpha, so the result does not depend on the
    // locale and the bytes of a UTF-8 Chinese name are refused.
    auto alpha = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (s.empty() || !alpha(s[0])) return false;
    for (char c : s)
        if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
    return true;
}

}  // namespace

TfrmDataSource::TfrmDataSource(QWidget* parent, std::string iniFileName)
    : QDialog(parent), iniFileName_(std::move(iniFileName)) {
    setObjectName("frmDataSource");
    setWindowTitle(QString::fromUtf8("数据服务器"));
    // A dialog border whose only title-bar button is Close.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    QFont f(QString::fromUtf8("宋体"));
    // A size in pixels, not points, keeps the text in step with the fixed pixel geometry at any
    // screen resolution.
    f.setPixelSize(12);
    setFont(f);
    setFixedSize(367, 210);

    lblDataSource = RightLabel(this, "lblDataSource", "数据服务器名称：", 12, 24, 96, 12);
    edtDataSource = Place<QLineEdit>(this, "edtDataSource", 112, 20, 185, 20);
    btnGetNetName = Place<QPushButton>(this, "btnGetNetName", 300, 18, 25, 25);
    btnGetNetName->setText("...");
    lblUserID = RightLabel(this, "lblUserID", "用户名：", 60, 56, 48, 12);
    edtUserID = Place<QLineEdit>(this, "edtUserID", 112, 52, 121, 20);
    edtUserID->setText("sa");
    lblPassword = RightLabel(this, "lblPassword", "密码：", 72, 88, 36, 12);
    edtPassword = Place<QLineEdit>(this, "edtPassword", 112, 84, 121, 20);
    edtPassword->setMaxLength(16);
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPassword->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");  // "*"
    cbIntegratedSecurity = Place<QCheckBox>(this, "cbIntegratedSecurity", 112, 120, 233, 17);
    cbIntegratedSecurity->setText(QString::fromUtf8("使用网络登录ID的Windows NT认证"));
    lblRefusal = Place<QLabel>(this, "lblRefusal", 12, 141, 343, 18);
    lblRefusal->setStyleSheet("QLabel { color: #C00000; }");
    btnOK = Place<QPushButton>(this, "btnOK", 112, 163, 75, 25);
    btnOK->setText(QString::fromUtf8("确定(&O)"));
    btnOK->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    btnOK->setDefault(true);
    btnCancel = Place<QPushButton>(this, "btnCancel", 216, 163, 75, 25);
    btnCancel->setText(QString::fromUtf8("取消(&C)"));
    btnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));

    setTabOrder(edtDataSource, edtUserID);
    setTabOrder(edtUserID, edtPassword);
    setTabOrder(edtPassword, btnOK);
    setTabOrder(btnOK, cbIntegratedSecurity);
    setTabOrder(cbIntegratedSecurity, btnCancel);
    setTabOrder(btnCancel, btnGetNetName);
    edtDataSource->setFocus();

    connect(btnGetNetName, &QPushButton::clicked, this, [this] { btnGetNetNameClick(); });
    // toggled also fires when code changes the box, so the two edits follow it in either case. The
    // box starts unchecked and the edits enabled, which needs no first call.
    connect(cbIntegratedSecurity, &QCheckBox::toggled, this,
            [this] { cbIntegratedSecurityClick(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });

    // Comes after setFixedSize, since centring uses the final width and height. Without a primary
    // screen the position is left to the system.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // Needs edtDataSource to exist, so it runs after the widgets are made.
    FormCreate();
}

void TfrmDataSource::FormCreate() { edtDataSource->setText(Q(GetLocalComputerName())); }

void TfrmDataSource::btnGetNetNameClick() { edtDataSource->setText(Q(GetLocalComputerName())); }

void TfrmDataSource::cbIntegratedSecurityClick() {
    // Only greyed: their texts still go into the connection string.
    const bool login = !cbIntegratedSecurity->isChecked();
    edtUserID->setEnabled(login);
    edtPassword->setEnabled(login);
}

// Closes the dialog through accept, and so through done, once the name is a plain identifier or
// the operator insists. "DB01" passes at once; "DB-01" raises the question because of the hyphen.
void TfrmDataSource::btnOKClick() {
    const std::string server = TrimControl(S(edtDataSource->text()));
    // Written back because FormCloseQuery and Show read the edit box again, not this local copy.
    edtDataSource->setText(Q(server));
    if (!IsValidIdent(server)) {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(Tfrm_Main::AppTitle),
                        QString::fromUtf8("可能无法识别名称。\r单击“是”继续，单击“否”取消。"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName("msgUnknownName");
        // Esc counts as No here. The dialog then stays open with its entries, and nothing has been
        // written yet.
        if (box.exec() == QMessageBox::No) return;
    }
    accept();
}

void TfrmDataSource::btnCancelClick() { reject(); }

// QDialog sends accept, reject, Esc and the close button through this function. Saving comes
// first, while the dialog is still open, and the result code does not affect it.
void TfrmDataSource::done(int result) {
    FormCloseQuery();
    QDialog::done(result);
}

void TfrmDataSource::FormCloseQuery() {
    try {
        IniFile ini(iniFileName_.empty() ? GetIniFileName() : iniFileName_);
        // The first write that throws skips those after it, and the error box is shown once.
        ini.WriteString("Data Source", "Data Source", S(edtDataSource->text()));
        ini.WriteString("Data Source", "User ID", S(edtUserID->text()));
        // The file receives the encoded password, while Show hands the caller the text as typed.
        ini.WriteString("Data Source", "Password", EncodePassword(S(edtPassword->text())));
        ini.WriteBool("Data Source", "Integrated Security", cbIntegratedSecurity->isChecked());
    } catch (const std::exception& e) {
        // The copy is only informative; a folder that cannot be written must not
        // keep the operator from closing the dialog.
        CurrentMessageBoxes().ShowError(e.what());
    }
}

QtDataServerDialog::QtDataServerDialog(std::string iniFileName)
    : iniFileName_(std::move(iniFileName)) {}

// Returns false on any close but OK and then leaves entries as they were. The dialog does not
// start from entries: only Refusal is taken from it, and the server box begins with the local
// computer name.
bool QtDataServerDialog::Show(DataServerEntries& entries) {
    TfrmDataSource dialog(nullptr, iniFileName_);
    dialog.lblRefusal->setText(Q(entries.Refusal));
    // Queued before exec blocks, so it fires inside the modal loop. With the dialog as its
    // context, the call is dropped if the dialog is gone first.
    if (OnShown) QTimer::singleShot(0, &dialog, [this, &dialog] { OnShown(dialog); });
    if (dialog.exec() != QDialog::Accepted) return false;
    entries.DataSource = S(dialog.edtDataSource->text());
    entries.UserID = S(dialog.edtUserID->text());
    entries.Password = S(dialog.edtPassword->text());
    // Checking the box does not clear the login: UserID and Password are passed on as well.
    entries.IntegratedSecurity = dialog.cbIntegratedSecurity->isChecked() ? "SSPI" : "";
    return true;
}
