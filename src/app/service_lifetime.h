#pragma once
// The service's one order of start-up and shutdown, without the window itself. The
// program entry runs it around its window; the engine tests, the soak driver and the
// window tests run the same order, so that none of them can drift from what ships.
//
//   ServiceLifetime service;             // the port table, from process start
//   service.Start(std::move(start));     // data module, settings, window, log trim
//   ... first showing: service.FirstShowing(display, post) ...
//   ... closing:       service.Closing() ...
//   service.StopPolling();               // before the window goes
//                                        // ~ServiceLifetime releases the rest
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "data_module/data_module.h"
#include "engine/engine.h"

class Clock;

// What one start is given. The program gives the data-server dialog and its
// window's steps; a test gives a data module whose connection it opened itself, a
// clock of its own and the path its files are named after.
struct ServiceStart {
    // Asked for a server when the stored settings do not connect.
    DataServerDialog* dialog = nullptr;
    // Instead of connecting from the stored settings: a data module whose connection
    // is already open.
    std::unique_ptr<TSysData> openedDataModule;
    // The process-wide clock until the service is released; none: the system clock.
    Clock* clock = nullptr;
    // The event log and the settings file are this path with ".log" and ".ini" in
    // place of its extension. Empty: this executable's path.
    std::string executablePath;
    // Creates the main window, once the settings are loaded.
    std::function<void()> createWindow;
    // The window's own step of its creation (the tray icon), run between the pause
    // event and the two paths.
    std::function<void()> windowCreation;
};

enum class StartResult {
    Started,
    // No connection: the operator cancelled or every dialog pass failed. Nothing
    // after the data module ran; the program ends with exit code 1.
    NoConnection,
};

class ServiceLifetime {
  public:
    // The port table: it lives from process start to process end, also in a copy
    // that hands over at once. Only one lifetime exists at a time.
    ServiceLifetime();
    // Release().
    ~ServiceLifetime();
    ServiceLifetime(const ServiceLifetime&) = delete;
    ServiceLifetime& operator=(const ServiceLifetime&) = delete;

    // In this order: the data module and its connection; LoadSystemParams(1),
    // LoadWorkstationIdentity, LoadClientInfo; the window, whose creation opens the
    // pause event, runs the window's own step, sets the paths of the event log and the
    // settings file and prepares the two subsidy commands; the event-log trim. An
    // error inside the window's creation is shown in the error box and the rest of
    // the creation is skipped, as the windowing framework does for a creation
    // handler; start-up goes on. Any other error is thrown, and the caller shows it
    // and ends with exit code 1.
    StartResult Start(ServiceStart start);

    // The engine's part of the window's first showing: the roster into the station
    // table, the ports, the polling thread. False when the rest of the first showing
    // is to be skipped: the roster could not be read, or a row without a whole
    // station number, port or speed stopped the loading. Errors of the roster load go
    // to the event log only, never to a box.
    bool FirstShowing(StationDisplay* display, MainThreadPost post);
    // The engine's part of closing: the stop flag, the pause, the timing settings
    // written back (a failed write is thrown once the thread has ended).
    void Closing();
    // Brings the polling thread down, so that no cycle hands an update to a window
    // that is about to go.
    void StopPolling();
    // In the one order that is safe: no polling cycle outlives the ports or the
    // connection, the engine's commands go before the connection they were prepared
    // on, and the lookup lists, which read through it, with them. Then the data
    // module, the port table and the clock. Doing it again does nothing more.
    void Release();

  private:
    bool released_ = false;
    bool clockInstalled_ = false;
};

// The text an error box shows for an error: its what(), or "Unknown error".
std::string ErrorText(const std::exception_ptr& error);
