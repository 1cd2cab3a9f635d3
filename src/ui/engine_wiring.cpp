#include "ui/engine_wiring.h"

#include <QMetaObject>
#include <QObject>

#include "engine/engine_lifecycle.h"
#include "ui/frm_main.h"

MainThreadPost GuiThreadPost(QObject* context) {
    return [context](std::function<void()> task) {
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    };
}

void WireEngine(Tfrm_Main& form) {
    Tfrm_Main* f = &form;
    form.FormShowEngine = [f] { return EngineFormShow(f, GuiThreadPost(f)); };
    // The stop flag releases a poller that waits for its display update, so this
    // returns while the window's own thread is the one that would have run it.
    form.FormCloseEngine = [] { StopEngine(); };
}
