#pragma once
// The request of another program to bring the window back: a second copy of the
// service, which finds this window by its title and sends it the _NET_ACTIVE_WINDOW
// client message. Without a window manager nobody else acts on that message, so the
// window watches the X events for it itself.
#include <QAbstractNativeEventFilter>
#include <functional>

class QWidget;

class ActivationFilter : public QAbstractNativeEventFilter {
  public:
    // restore runs on the window's thread, after the native event has been handled.
    ActivationFilter(QWidget* window, std::function<void()> restore);
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  private:
    QWidget* window_;
    std::function<void()> restore_;
    unsigned long atom_ = 0;
};
