// Program entry of the subsidy communication service: one copy per desktop, the
// start-up order, the main window and its message loop.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/client_info.h"
#include "common/system_params.h"
#include "data_module/data_module.h"
#include "engine/engine.h"
#include "ini_files/event_log.h"
#include "link/port_objects.h"
#include "platform/message_box.h"
#include "platform/window_finder.h"
#include "ui/data_source_dialog.h"
#include "ui/engine_wiring.h"
#include "ui/main_window.h"
#include "ui/qt_message_boxes.h"
#include "ui/terminate_signal.h"

namespace {

// The port table lives from process start to process end, also in a copy that
// hands over at once.
struct PortTable {
    PortTable() { CreatePortTable(); }
    ~PortTable() { ReleasePortTable(); }
};

std::string ErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

int main(int argc, char** argv) {
    PortTable ports;

    // A copy that finds the running one hands over before it has a window of its
    // own, so it never finds itself; it opens no connection and touches no file.
    if (unsigned long running = FindTopLevelWindow(Tfrm_Main::AppTitle)) {
        RestoreAndRaiseWindow(running);
        return 0;
    }

    // Without its X display Qt would abort the process; not being able to show the
    // window is a start-up error like any other.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if ((platform.isEmpty() || platform.startsWith("xcb")) && !DisplayAvailable()) {
        std::fprintf(stderr, "subsidy-service: cannot open the X display \"%s\"\n",
                     std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
        return 1;
    }

    QApplication app(argc, argv);
    // From here on a TERM closes whatever stands open, the data-server dialog and the
    // error boxes of start-up included, instead of killing the process.
    TerminateSignal terminate;
    // The application title is Tfrm_Main::AppTitle, used for the caption, the tray
    // tip and the error boxes. It is not given to Qt as the application's name: Qt
    // titles a hidden window of its own with that name, which the single-instance
    // check would then find instead of the main window.
    QtMessageBoxes boxes;
    SetMessageBoxes(&boxes);
    struct Uninstall {
        ~Uninstall() { SetMessageBoxes(nullptr); }
    } uninstall;

    std::unique_ptr<Tfrm_Main> form;
    // In this order at every end after the data module exists: no polling cycle may
    // outlive the ports or the connection, and the engine's commands go before the
    // connection they were prepared on.
    struct Shutdown {
        ~Shutdown() {
            ReleaseEngine();
            ReleaseSubsidyCommands();
            SysData.reset();
        }
    } shutdown;
    try {
        SysData = std::make_unique<TSysData>();
        QtDataServerDialog dialog;
        SysData->DataModuleCreate(dialog);
        // No connection: the operator cancelled or every pass failed. Nothing after
        // this can run without the database.
        if (SysData->TerminationRequested) return 1;

        LoadSystemParams(1);
        SysData->LoadWorkstationIdentity();
        LoadClientInfo();

        form = std::make_unique<Tfrm_Main>();
        // The first showing loads the roster and starts the polling thread, whose
        // updates the window runs; closing stops it and writes the timings back.
        WireEngine(*form);
        try {
            form->FormCreate();
        } catch (...) {
            // As the windowing framework does for a creation handler: shown, and the
            // start-up goes on.
            CurrentMessageBoxes().ShowError(ErrorText(std::current_exception()));
        }

        TrimEventLog(LogFileName);
        form->setWindowTitle(QString::fromUtf8(Tfrm_Main::AppTitle));
    } catch (...) {
        CurrentMessageBoxes().ShowError(ErrorText(std::current_exception()));
        return 1;
    }

    terminate.SetWindow(form.get());
    form->show();
    app.exec();
    // The loop can also end without the window having closed; no polling cycle may
    // hand an update to a window that is gone.
    ReleaseEngine();
    form.reset();
    return 0;
}
