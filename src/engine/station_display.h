#pragma once
// How the polling thread reaches the window: after every visit it hands the window
// one UpdateDisplay and waits until it has run, so that the window reads the station
// table and the current card record while the poller stands still. The engine knows
// only this interface; the window supplies the way onto its own thread.
#include <functional>
#include <memory>

#include "engine/card_record.h"
#include "platform/datetime.h"

// When the display was last brought up to date; the window's interval label.
extern DateTime LastDisplayTime;

class StationDisplay {
  public:
    virtual ~StationDisplay() = default;
    // Runs on the thread the post function delivers to (the main thread).
    virtual void UpdateDisplay(const StationVisit& visit) = 0;
};

// Queues a task for the main thread and returns at once. The task must be run at
// most once; a task that is never run (the main loop has ended) is allowed.
using MainThreadPost = std::function<void(std::function<void()>)>;

// The blocking hand-off. Without a post function the update runs inline on the
// calling thread; without a display nothing runs.
class DisplayHandOff {
  public:
    DisplayHandOff(StationDisplay* display, MainThreadPost post);
    ~DisplayHandOff();
    DisplayHandOff(const DisplayHandOff&) = delete;
    DisplayHandOff& operator=(const DisplayHandOff&) = delete;

    // Posts the update and waits until it has run. Returns false, without the update
    // having run, once Cancel was called: a queued update that has not begun by then
    // never begins, and one that has begun is waited for.
    bool Run(const StationVisit& visit);
    // From any thread. Lasts: later Runs return false at once.
    void Cancel();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    StationDisplay* display_;
    MainThreadPost post_;
};
