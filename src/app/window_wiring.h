#pragma once
// Connects the main window to the service: its first showing starts the engine with
// the window as its display, its closing stops it. The program entry and the
// window's tests wire it alike.
#include "app/service_lifetime.h"
#include "ui/gui_thread_post.h"
#include "ui/main_window.h"

// Sets form.FormShowEngine and form.FormCloseEngine.
inline void WireEngine(Tfrm_Main& form, ServiceLifetime& service) {
    Tfrm_Main* f = &form;
    form.FormShowEngine = [f, &service] { return service.FirstShowing(f, GuiThreadPost(f)); };
    // The stop flag releases a poller that waits for its display update, so this
    // returns while the window's own thread is the one that would have run it.
    form.FormCloseEngine = [&service] { service.Closing(); };
}
