#include "ui/engine_wiring.h"

#include <QMetaObject>
#include <QObject>

#include "database/database.h"
#include "engine/engine.h"
#include "ini_files/event_log.h"
#include "ui/main_window.h"

MainThreadPost GuiThreadPost(QObject* context) {
    return [context](std::function<void()> task) {
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
    };
}

void WireEngine(Tfrm_Main& form) {
    Tfrm_Main* f = &form;
    form.FormShowEngine = [f] {
        try {
            return EngineFormShow(f, GuiThreadPost(f));
        } catch (const sql::Error& e) {
            // A roster row without a whole station number, port or speed stops the
            // loading. Errors of the roster load go to the event log, never to a box.
            WriteLogEntry(e.what());
            return false;
        }
    };
    // The stop flag releases a poller that waits for its display update, so this
    // returns while the window's own thread is the one that would have run it.
    form.FormCloseEngine = [] { StopEngine(); };
}
