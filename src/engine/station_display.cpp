#include "engine/station_display.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

DateTime LastDisplayTime;

// The posted task may outlive the poller that waited for it (the window's loop runs
// it after the poller has been stopped and freed), so it holds only this shared state
// and decides under its lock whether it may still read the visit, which lives on the
// waiting poller's stack.
struct DisplayHandOff::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    uint64_t started = 0;   // ticket of the update that began last
    uint64_t finished = 0;  // ticket of the update that ended last
};

DisplayHandOff::DisplayHandOff(StationDisplay* display, MainThreadPost post)
    : shared_(std::make_shared<Shared>()), display_(display), post_(std::move(post)) {}

DisplayHandOff::~DisplayHandOff() { Cancel(); }

bool DisplayHandOff::Run(const StationVisit& visit) {
    if (!display_) return false;
    uint64_t ticket;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->cancelled) return false;
        ticket = shared_->finished + 1;
    }
    if (!post_) {
        // Caught here as on the window's thread: an update that throws must not keep
        // the cycle from moving on to the next terminal.
        try {
            display_->UpdateDisplay(visit);
        } catch (...) {
        }
        return true;
    }
    std::shared_ptr<Shared> shared = shared_;
    StationDisplay* display = display_;
    const StationVisit* target = &visit;
    post_([shared, display, target, ticket] {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->cancelled) return;
            shared->started = ticket;
        }
        try {
            display->UpdateDisplay(*target);
        } catch (...) {
            // A failing window must not leave the poller waiting for ever.
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->finished = ticket;
        }
        // After the lock is let go: a poller woken while it is still held would only
        // wake to block on it again.
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait(lock, [&] {
        return shared_->finished >= ticket || (shared_->cancelled && shared_->started < ticket);
    });
    // Cancelled before the update began: it never will, as cancelling lasts.
    return shared_->finished >= ticket;
}

void DisplayHandOff::Cancel() {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
    shared_->cv.notify_all();
}
