/*
 * Builds a function that queues tasks for context's thread without waiting for them.
 */
#include "ui/gui_thread_post.h"

#include <QMetaObject>
#include <QObject>

MainThreadPost GuiThreadPost(QObject* context) {
    return [context](std::function<void()> task) {
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    };
}
