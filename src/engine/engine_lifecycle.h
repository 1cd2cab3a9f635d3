#pragma once
// The engine's part of the window's first showing and of its closing: the station
// table from the roster, the ports, the polling thread, and its stop.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/station_display.h"
#include "platform/named_event.h"

class TSubThread;

// The pause event: while another process holds it signalled the poller does no
// terminal traffic. The window's creation opens it as SubEventName().
extern NamedEvent SubEvent;

// The polling thread, once started; it stays (stopped) until the process ends, so
// that the window may go on reading its last card record. With a poller per line it
// is the first line's, and OtherPollers holds the other lines' in port order.
extern std::unique_ptr<TSubThread> SubThread;
extern std::vector<std::unique_ptr<TSubThread>> OtherPollers;

// Every poller of the run, SubThread first; empty before the start.
std::vector<TSubThread*> Pollers();
// The poller that visits station-table index row, or null.
TSubThread* PollerOf(uint16_t row);

// Store value `Pollers` of Software\Corvane\Ports: "single" (the default) has one
// poller visit every terminal of every line in turn; "per-line" gives each line (port
// index with roster rows) a poller of its own, since terminals on different lines
// share no wire. Anything else is taken as "single", with an event-log entry.
enum class PollerLayout { Single, PerLine };
PollerLayout ReadPollerLayout();

enum class RosterLoad {
    Loaded,       // the station table holds every row the engine can serve
    QueryFailed,  // logged; the table stays empty and no port was opened
};

// Runs the roster query on the data module's connection and fills the station
// table, opening each entry's port at its speed (an entry whose port does not open
// starts with status 10, every other with 11). Rows beyond the 256th and rows naming
// a port outside 0..8 are left out, each with an event-log entry naming the station.
// A row whose station number, port or speed is no integer stops the loading: the
// table keeps the rows before it and sql::Error is thrown, and the caller must not
// start the engine. Refused while the thread runs (std::logic_error).
RosterLoad LoadStationTable();

// Creates the pollers that ReadPollerLayout names (timing settings, record slots, one
// group refresh on this thread) and starts them. An empty station table starts
// nothing: false.
bool StartEngine(StationDisplay* display, MainThreadPost post);

// The engine's steps of the first showing: LoadStationTable and, when it loaded,
// StartEngine. True when the roster was loaded, so that the window goes on to fill
// its list and group box; an empty roster is loaded but starts no thread (SubThread
// stays null). False when the roster could not be read (logged): the window skips
// the rest of its first showing. A row that stops the loading throws sql::Error.
bool EngineFormShow(StationDisplay* display, MainThreadPost post);

// The engine's part of closing: sets every poller's stop flag, pauses for the sum of
// the four delays, writes them back to the settings file, then waits for each poller
// to end its cycle (a record being saved is saved) without waiting on the display. When no
// thread was ever started nothing is paused or written: the values were never read.
// A failed settings write is thrown after the thread has ended (IniWriteError).
void StopEngine();

// Brings the running pollers down without the close pause or the settings write and
// forgets them and the station table. The program entry calls it before the
// port table is released, so that no cycle can reach a released port.
void ReleaseEngine();
