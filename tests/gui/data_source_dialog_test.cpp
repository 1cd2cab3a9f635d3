// The data-server dialog on a real X server: layout, keyboard, the name check with
// its message box, the INI copy written on every close, and the passes of the data
// module's creation driven through real dialogs.
#include "ui/data_source_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include "data_module/data_module.h"
#include "data_module/password_codec.h"
#include "platform/gbk.h"
#include "platform/message_box.h"
#include "test_world.h"

namespace {

// Answers the next message box that becomes modal, from inside its own loop.
struct BoxAnswer {
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // Boxes answered so far; 0 after the dialog has closed means that no question came up.
    int seen = 0;
};

// Must be called before the click that opens the box: that click returns only when the box has
// been answered, so the answer has to come from a timer running in the box's own event loop. The
// timer holds answer by reference, which therefore has to outlive it.
void AnswerNextBox(BoxAnswer& answer, QMessageBox::StandardButton button) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, &answer, button] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // No message box is modal yet, or the modal widget is the dialog itself: look again at the
        // next tick.
        if (!box) return;
        // Stopped before the click, so that one call answers one box and a later box is left to
        // the next call. The timer is inside its own signal here, hence deleteLater and not
        // delete.
        timer->stop();
        timer->deleteLater();
        // Read before the click, which ends the box.
        answer.text = box->text();
        answer.icon = box->icon();
        answer.buttons = box->standardButtons();
        ++answer.seen;
        box->button(button)->click();
    });
    timer->start(10);
}

// Does nothing unless the environment variable names a folder; no test's result depends on the
// picture.
void Screenshot(QWidget& w, const char* name) {
    if (const char* dir = std::getenv("CORVANE_SCREENSHOT_DIR"))
        w.grab().save(QString::fromUtf8(dir) + "/" + name + ".png");
}

// The settings file is GBK on disk; converting it lets the tests compare it with UTF-8 literals.
std::string IniText(const std::string& path) { return GbkToUtf8(TestWorld::ReadFile(path)); }

// The line end is part of the match, so a value with something after it fails: "User ID=u1" is not
// found in "User ID=u12". The start of the line is not checked.
bool Has(const std::string& text, const std::string& line) {
    return text.find(line + "\r\n") != std::string::npos;
}

const QString kUnknownName = QString::fromUtf8("可能无法识别名称。\r单击“是”继续，单击“否”取消。");

class DataSourceDialogTest : public ::testing::Test {
  protected:
    TestWorld world;
    // Declared after world, whose folder it needs; members are initialised in the order of
    // declaration.
    std::string ini = world.Path("svc.ini");
};

}  // namespace

TEST_F(DataSourceDialogTest, Layout) {
    TfrmDataSource d(nullptr, ini);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    Screenshot(d, "datasource_dialog");

    EXPECT_EQ(d.windowTitle(), QString::fromUtf8("数据服务器"));
    EXPECT_EQ(d.size(), QSize(367, 210));
    EXPECT_EQ(d.font().family(), QString::fromUtf8("宋体"));
    EXPECT_EQ(d.font().pixelSize(), 12);
    const Qt::WindowFlags flags = d.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    // Fails if either of the two buttons is there, as the mask holds both flags.
    EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));

    struct Control {
        const char* name;
        QRect rect;
        const char* text;
    };
    const Control controls[] = {
        {"lblDataSource", {12, 24, 96, 12}, "数据服务器名称："},
        {"btnGetNetName", {300, 18, 25, 25}, "..."},
        {"lblUserID", {60, 56, 48, 12}, "用户名："},
        {"edtUserID", {112, 52, 121, 20}, "sa"},
        {"lblPassword", {72, 88, 36, 12}, "密码："},
        {"edtPassword", {112, 84, 121, 20}, ""},
        {"cbIntegratedSecurity", {112, 120, 233, 17}, "使用网络登录ID的Windows NT认证"},
        {"btnOK", {112, 163, 75, 25}, "确定(&O)"},
        {"btnCancel", {216, 163, 75, 25}, "取消(&C)"},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        auto* w = d.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), c.rect);
        // Filled by whichever of the casts below fits the widget; the labels are also checked for
        // right alignment.
        QString text;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            text = l->text();
            EXPECT_TRUE(l->alignment() & Qt::AlignRight);
        }
        if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        EXPECT_EQ(text, QString::fromUtf8(c.text));
    }
    // Checked apart from the table because its first text is the computer's name, which differs
    // from machine to machine.
    auto* server = d.findChild<QLineEdit*>("edtDataSource");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->geometry(), QRect(112, 20, 185, 20));
    EXPECT_EQ(server->text().toStdString(), GetLocalComputerName());
    EXPECT_FALSE(d.cbIntegratedSecurity->isChecked());
    EXPECT_TRUE(d.btnOK->isDefault());
}

TEST_F(DataSourceDialogTest, TabOrderAndPasswordMask) {
    TfrmDataSource d(nullptr, ini);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    // The chain that Tab walks (the test X server has no window manager to make the
    // dialog active for real key presses): widgets that take focus by Tab.
    QStringList order{d.edtDataSource->objectName()};
    QWidget* w = d.edtDataSource;
    // Seven stops and the return to the first make eight names. A missing or an extra stop shifts
    // the end of the list, so the comparison also proves that the chain closes.
    while (order.size() < 8) {
        w = w->nextInFocusChain();
        // The focus chain also runs through widgets that Tab passes over, such as labels; they are
        // left out here.
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled())
            order << w->objectName();
    }
    EXPECT_EQ(
        order.join(",").toStdString(),
        "edtDataSource,edtUserID,edtPassword,btnOK,cbIntegratedSecurity,btnCancel,btnGetNetName,"
        "edtDataSource");

    d.edtPassword->setFocus();
    // 19 characters are typed, and the last three, "XYZ", must be refused.
    QTest::keyClicks(d.edtPassword, "0123456789abcdefXYZ");
    EXPECT_EQ(d.edtPassword->text(), "0123456789abcdef") << "at most 16 characters";
    EXPECT_EQ(d.edtPassword->displayText(), QString(16, '*'));
}

TEST_F(DataSourceDialogTest, WindowsAuthenticationGreysTheLoginBoxes) {
    TfrmDataSource d(nullptr, ini);
    d.edtPassword->setText("pw");
    d.cbIntegratedSecurity->click();
    EXPECT_FALSE(d.edtUserID->isEnabled());
    EXPECT_FALSE(d.edtPassword->isEnabled());
    // Greying the boxes must not clear them, so that unticking brings the login back as typed.
    EXPECT_EQ(d.edtUserID->text(), "sa");
    EXPECT_EQ(d.edtPassword->text(), "pw");
    d.cbIntegratedSecurity->click();
    EXPECT_TRUE(d.edtUserID->isEnabled());
    EXPECT_TRUE(d.edtPassword->isEnabled());
}

// The copy holds the enciphered password: an older settings file readable by all is
// narrowed to its owner when the dialog writes it.
TEST_F(DataSourceDialogTest, TheIniCopyIsReadableByItsOwnerOnly) {
    WriteBytes(ini, "[Delay Time]\r\nDelay Tick=100\r\n");
    // Set explicitly, because the mode of a newly written file depends on the umask of whoever
    // runs the test.
    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    QtDataServerDialog dialog(ini);
    dialog.OnShown = [](TfrmDataSource& d) {
        d.edtPassword->setText("secret");
        d.btnCancel->click();
    };
    DataServerEntries e;
    // Cancel makes Show return false, yet the copy is written, as the next check expects.
    EXPECT_FALSE(dialog.Show(e));
    EXPECT_TRUE(Has(IniText(ini), "Password=" + EncodePassword("secret")));
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permissions with
    // the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DataSourceDialogTest, CancelWritesTheIniCopyAsTyped) {
    QtDataServerDialog dialog(ini);
    dialog.OnShown = [](TfrmDataSource& d) {
        // The blanks at both ends must reach the file: trimming belongs to OK, not to Cancel.
        d.edtDataSource->setText("  my server ");
        d.edtUserID->setText("u1");
        d.edtPassword->setText("0123456789");
        d.cbIntegratedSecurity->setChecked(true);
        d.btnCancel->click();
    };
    DataServerEntries e;
    EXPECT_FALSE(dialog.Show(e));
    const std::string text = IniText(ini);
    EXPECT_TRUE(Has(text, "[Data Source]")) << text;
    EXPECT_TRUE(Has(text, "Data Source=  my server ")) << text;
    EXPECT_TRUE(Has(text, "User ID=u1")) << text;
    // Ten digits are typed and the box takes them, but the copy holds the encoded form of
    // "01234567".
    EXPECT_TRUE(Has(text, "Password=" + EncodePassword("01234567"))) << "first 8 characters only";
    EXPECT_TRUE(Has(text, "Integrated Security=1")) << text;
    // The "=" keeps the search from stopping at the section heading "[Data Source]", which stands
    // before the keys.
    EXPECT_LT(text.find("Data Source="), text.find("User ID=")) << "order of the keys";
    EXPECT_LT(text.find("User ID="), text.find("Password="));
    EXPECT_LT(text.find("Password="), text.find("Integrated Security="));
}

TEST_F(DataSourceDialogTest, EscapeAndTitleBarCloseAlsoWriteTheCopy) {
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way == 0 ? "Esc" : "Close");
        // Without this the second round could read the file left by the first; the names S0 and S1
        // tell the rounds apart as well.
        std::remove(ini.c_str());
        QtDataServerDialog dialog(ini);
        dialog.OnShown = [way](TfrmDataSource& d) {
            d.edtDataSource->setText("S" + QString::number(way));
            if (way == 0)
                QTest::keyClick(d.edtUserID, Qt::Key_Escape);
            else
                d.close();
        };
        DataServerEntries e;
        EXPECT_FALSE(dialog.Show(e));
        EXPECT_TRUE(Has(IniText(ini), "Data Source=S" + std::to_string(way)));
        EXPECT_TRUE(Has(IniText(ini), "Integrated Security=0"));
    }
}

TEST_F(DataSourceDialogTest, EnterConfirmsAndBlanksAreTrimmed) {
    QtDataServerDialog dialog(ini);
    dialog.OnShown = [](TfrmDataSource& d) {
        // Once the blanks and the tab are gone, "SRV_1" is an identifier, so no question comes up
        // and no answer is prepared.
        d.edtDataSource->setText("  SRV_1\t");
        d.edtPassword->setText("secret");
        QTest::keyClick(d.edtDataSource, Qt::Key_Return);
    };
    DataServerEntries e;
    ASSERT_TRUE(dialog.Show(e));
    EXPECT_EQ(e.DataSource, "SRV_1");
    EXPECT_EQ(e.UserID, "sa");
    EXPECT_EQ(e.Password, "secret");
    // An unticked box gives an empty entry here, whereas the INI copy writes it as 0.
    EXPECT_EQ(e.IntegratedSecurity, "");
    EXPECT_TRUE(Has(IniText(ini), "Data Source=SRV_1"));
}

TEST_F(DataSourceDialogTest, NameThatIsNoIdentifierAsksFirst) {
    struct Case {
        const char* server;
        bool asks;
    };
    // Dots, a hyphen, a backslash, an empty name and a leading digit each bring the question;
    // "_srv9" shows that a leading underscore and a later digit do not.
    const Case cases[] = {{"10.0.0.1", true}, {"srv-a", true}, {"srv\\inst", true},
                          {"", true},         {"1srv", true},  {"_srv9", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        BoxAnswer no, yes;
        int passes = 0;
        QtDataServerDialog dialog(ini);
        dialog.OnShown = [&](TfrmDataSource& d) {
            d.edtDataSource->setText(c.server);
            if (c.asks) {
                // Prepared just before its click, and the Yes below only after this one is used
                // up: two waiting timers would compete for the same box.
                AnswerNextBox(no, QMessageBox::No);
                d.btnOK->click();
                passes += d.isVisible() ? 1 : 0;  // No keeps the dialog open
                AnswerNextBox(yes, QMessageBox::Yes);
            }
            d.btnOK->click();
        };
        // For "_srv9" the single click on OK closes the dialog; the other names need the click
        // answered with No and then the one answered with Yes.
        DataServerEntries e;
        ASSERT_TRUE(dialog.Show(e));
        EXPECT_EQ(e.DataSource, c.server) << "Yes uses the text unchanged";
        if (c.asks) {
            EXPECT_EQ(passes, 1);
            EXPECT_EQ(no.seen, 1);
            EXPECT_EQ(yes.seen, 1);
            EXPECT_EQ(no.text, kUnknownName);
            EXPECT_EQ(no.icon, QMessageBox::Critical);
            EXPECT_EQ(no.buttons, QMessageBox::Yes | QMessageBox::No);
        }
    }
}

TEST_F(DataSourceDialogTest, CreationThroughRealDialogs) {
    const std::string db = world.MakeDatabase();
    // This file is not created, so the stored settings cannot connect and creation has to turn to
    // the dialog.
    const std::string missing = world.Path("missing.db");
    world.SetStoreStrings(kConnectionKeyPath, {{"Data Source", missing},
                                               {"Initial Catalog", "Corvane"},
                                               {"User ID", "sa"},
                                               {"Provider", "SQLite"}});
    {
        // Five failed passes, no sixth.
        TSysData sd;
        int passes = 0;
        QtDataServerDialog dialog(ini);
        dialog.OnShown = [&](TfrmDataSource& d) {
            ++passes;
            // An identifier, so OK goes through without a question, but it names no database and
            // the attempt fails.
            d.edtDataSource->setText("nohost");
            d.btnOK->click();
        };
        sd.DataModuleCreate(dialog);
        // Each dialog shown counts as one pass; after the fifth failure creation gives up and asks
        // for termination.
        EXPECT_EQ(passes, 5);
        EXPECT_TRUE(sd.TerminationRequested);
    }
    {
        // The second pass names the database file (a path: the name check asks).
        TSysData sd;
        int passes = 0;
        BoxAnswer yes;
        QtDataServerDialog dialog(ini);
        dialog.OnShown = [&](TfrmDataSource& d) {
            ++passes;
            if (passes == 1) {
                d.edtDataSource->setText("nohost");
            } else {
                d.edtDataSource->setText(QString::fromStdString(db));
                // A semicolon separates the fields of a connection string; the password must still
                // connect and come back whole from the store.
                d.edtPassword->setText("pw;x");
                AnswerNextBox(yes, QMessageBox::Yes);
            }
            d.btnOK->click();
        };
        sd.DataModuleCreate(dialog);
        EXPECT_EQ(passes, 2);
        EXPECT_TRUE(sd.Corvane.Connected());
        EXPECT_FALSE(sd.TerminationRequested);
        RegKey reg;
        // Reads the store through a key of its own, so the check sees what was saved and not what
        // the data module holds in memory.
        ASSERT_TRUE(reg.OpenKeyReadOnly(kConnectionKeyPath));
        EXPECT_EQ(reg.ReadString("Data Source"), db);
        EXPECT_EQ(DecodeStoredPassword(reg.ReadString("Password")), "pw;x");
    }
}

// Why the last attempt was refused, where the database layer knows it, is shown in the
// pass that follows it; nothing where it is not known.
TEST_F(DataSourceDialogTest, TheLastRefusalIsShownWhereItsReasonIsKnown) {
    // The second round has an empty reason: the label must then be blank but still visible.
    for (const std::string reason :
         {std::string("the server does not offer encryption; Encrypt is require"), std::string()}) {
        SCOPED_TRACE(reason);
        QtDataServerDialog dialog(ini);
        // A text that matches neither reason, so the test fails if OnShown does not run.
        QString shown = "(not shown)";
        bool visible = false;
        dialog.OnShown = [&](TfrmDataSource& d) {
            shown = d.lblRefusal->text();
            // Visible here also means that the text fits the label's width on one line and is not
            // cut off.
            visible = d.lblRefusal->isVisible() &&
                      d.lblRefusal->fontMetrics().horizontalAdvance(shown) <= d.lblRefusal->width();
            Screenshot(d, "datasource_dialog_refusal");
            d.btnCancel->click();
        };
        DataServerEntries entries;
        entries.Refusal = reason;
        EXPECT_FALSE(dialog.Show(entries));
        EXPECT_EQ(shown.toStdString(), reason);
        EXPECT_TRUE(visible);
    }
}

TEST_F(DataSourceDialogTest, CopyThatCannotBeWrittenDoesNotKeepTheDialogOpen) {
    // Messages recorded by earlier tests would spoil the count of one below.
    ClearRecordedMessages();
    std::ofstream(world.Path("plainfile")) << "x";
    // A path that goes through a plain file cannot be opened by any user, root included, whereas
    // permission bits would not stop root.
    const std::string unwritable = world.Path("plainfile") + "/svc.ini";
    QtDataServerDialog dialog(unwritable);
    dialog.OnShown = [](TfrmDataSource& d) {
        d.edtDataSource->setText("SRV");
        d.btnOK->click();
    };
    DataServerEntries e;
    // The failed copy costs a message only: OK still counts and the entries are still handed over.
    EXPECT_TRUE(dialog.Show(e));
    EXPECT_EQ(e.DataSource, "SRV");
    ASSERT_EQ(RecordedMessages().size(), 1u);
    EXPECT_EQ(RecordedMessages()[0], "Unable to write to " + unwritable);
}
