// Program entry of the subsidy communication service: one copy per desktop, the Qt
// application around the service's start-up order (service_lifetime.h), the main
// window and its message loop.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

#include "app/service_lifetime.h"
#include "app/window_wiring.h"
#include "platform/message_box.h"
#include "platform/window_finder.h"
#include "service_files/app_paths.h"
#include "ui/data_source_dialog.h"
#include "ui/main_window.h"
#include "ui/qt_message_boxes.h"
#include "ui/terminate_signal.h"

int main(int argc, char** argv) {
#ifdef CORVANE_SERVICE_FILES_DIR
    // The installed service: its folder is root's, its files the operators'.
    SetServiceFilesFolder(CORVANE_SERVICE_FILES_DIR);
#endif
    // The port table exists from here on, also in a copy that hands over at once.
    ServiceLifetime service;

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

    // Declared after the service, so that at every end the window goes first and the
    // service then releases everything in its order.
    std::unique_ptr<Tfrm_Main> form;
    try {
        QtDataServerDialog dialog;
        ServiceStart start;
        start.dialog = &dialog;
        start.createWindow = [&] {
            form = std::make_unique<Tfrm_Main>();
            // The first showing loads the roster and starts the polling thread, whose
            // updates the window runs; closing stops it and writes the timings back.
            WireEngine(*form, service);
        };
        start.windowCreation = [&] { form->FormCreate(); };
        if (service.Start(std::move(start)) == StartResult::NoConnection) return 1;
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
    service.StopPolling();
    form.reset();
    return 0;
}
