/*
 * Builds the popup menu in the constructor and the tray icon apart from it, so the menu's actions
 * exist even where no icon can be shown. Choosing Display or Exit runs the callback given at
 * construction, and activating the icon leads to OnActivated; both routes pass through RunHandler.
 * Add and Delete create and destroy the icon, and icon_ being null or not is the state they share.
 */
#include "ui/tray_icon.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QWidget>

#include "ui/handler_errors.h"

TrayIconMenu::TrayIconMenu(QWidget* window, std::function<void()> displayClick,
                           std::function<void()> exitClick)
    : QObject(window), window_(window) {
    PopupMenu = new QMenu(window);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    Display = PopupMenu->addAction(QStringLiteral("显示(&P)"));
    Display->setObjectName(QStringLiteral("Display"));
    Start = PopupMenu->addAction(QStringLiteral("最小化(&S)"));
    Start->setObjectName(QStringLiteral("Start"));
    N2 = PopupMenu->addSeparator();
    N2->setObjectName(QStringLiteral("N2"));
    Exit = PopupMenu->addAction(QStringLiteral("退出(&X)"));
    Exit->setObjectName(QStringLiteral("Exit"));
    connect(Display, &QAction::triggered, this,
            [click = std::move(displayClick)] { RunHandler(click); });
    connect(Exit, &QAction::triggered, this, [click = std::move(exitClick)] { RunHandler(click); });
}

void TrayIconMenu::Add(const QIcon& icon, const QString& tip) {
    // A second call leaves the icon already there, and its tip, as they are.
    if (icon_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    icon_ = new QSystemTrayIcon(icon, window_);
    icon_->setObjectName(QStringLiteral("TrayIcon"));
    icon_->setToolTip(tip);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { RunHandler([&] { OnActivated(r); }); });
    icon_->show();
}

void TrayIconMenu::Delete() {
    if (!icon_) return;
    icon_->hide();
    delete icon_;
    // Add tests this pointer, so clearing it lets a later Add create a new icon.
    icon_ = nullptr;
}

void TrayIconMenu::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    // Context is the right button going down; a left click or a double click does
    // nothing.
    if (reason != QSystemTrayIcon::Context) return;
    window_->activateWindow();
    PopupMenu->popup(QCursor::pos());
}
