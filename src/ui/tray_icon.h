#pragma once
// The tray icon of the running service and its popup menu PopupMenu: a right click on
// the icon opens the menu at the pointer; "显示(&P)" brings the main window back,
// "退出(&X)" closes it as its close button does, "最小化(&S)" does nothing. Where the
// desktop has no notification area the service runs on without an icon.
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

class QAction;
class QIcon;
class QMenu;
class QString;
class QWidget;

class TrayIconMenu : public QObject {
  public:
    // The menu belongs to window; displayClick and exitClick are the two commands.
    TrayIconMenu(QWidget* window, std::function<void()> displayClick,
                 std::function<void()> exitClick);

    // Shows the icon with its tip, once; nothing without a notification area.
    void Add(const QIcon& icon, const QString& tip);
    void Delete();
    // The icon while it is shown, else nullptr.
    QSystemTrayIcon* Icon() const { return icon_; }

    // Named as designed (objectName too).
    QMenu* PopupMenu = nullptr;
    QAction* Display = nullptr;
    QAction* Start = nullptr;
    QAction* N2 = nullptr;
    QAction* Exit = nullptr;

  private:
    void OnActivated(QSystemTrayIcon::ActivationReason reason);

    QWidget* window_;
    QSystemTrayIcon* icon_ = nullptr;
};
