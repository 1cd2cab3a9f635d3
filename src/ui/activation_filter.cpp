/*
 * Picks the activation request for window_ out of the native X events and queues restore_ on the
 * window's thread. Other events are passed on by returning false.
 */
#include "ui/activation_filter.h"

#include <xcb/xcb.h>

#include <QByteArray>
#include <QMetaObject>
#include <QWidget>

#include "platform/window_finder.h"

ActivationFilter::ActivationFilter(QWidget* window, std::function<void()> restore)
    : window_(window), restore_(std::move(restore)) {}

bool ActivationFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // Tested before winId() below, which would otherwise create the native window.
    if (eventType != "xcb_generic_event_t" || !window_->testAttribute(Qt::WA_WState_Created)) {
        return false;
    }
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks an event as sent by a client, so it is masked off.
    if ((ev->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    if (atom_ == 0) atom_ = ActiveWindowAtom();
    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
    if (atom_ == 0 || cm->type != atom_ || cm->window != window_->winId()) return false;
    // Not inside the native event dispatch: showing and raising send requests of
    // their own.
    QMetaObject::invokeMethod(window_, restore_, Qt::QueuedConnection);
    return true;
}
