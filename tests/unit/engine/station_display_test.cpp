#include "engine/station_display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/poll_thread.h"
#include "service_files/event_log.h"

namespace {

// A stand-in for the window's thread: runs posted tasks in order until stopped.
class TaskThread {
  public:
    TaskThread() : thread_([this] { Loop(); }) {}
    ~TaskThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    // Holds back every task until Release.
    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    void DropQueued() {
        std::lock_guard lock(mutex_);
        tasks_.clear();
    }
    std::thread::id Id() const { return thread_.get_id(); }

  private:
    void Loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || (!held_ && !tasks_.empty()); });
            if (stop_ && (held_ || tasks_.empty())) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool held_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class RecordingDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const StationVisit&) override {
        runs++;
        ranOn = std::this_thread::get_id();
        if (block) {
            entered.set_value();
            leave.get_future().wait();
        }
    }
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    bool block = false;
    std::promise<void> entered;
    std::promise<void> leave;
};

// Only its address is handed through; the display above never reads it.
const StationVisit& AnyVisit() {
    static const StationVisit visit;
    return visit;
}

TEST(EngineStationDisplay, RunsOnTheMainThreadAndWaits) {
    TaskThread main;
    RecordingDisplay display;
    DisplayHandOff handOff(&display, [&](std::function<void()> t) { main.Post(std::move(t)); });
    EXPECT_TRUE(handOff.Run(AnyVisit()));
    EXPECT_EQ(display.runs, 1);
    EXPECT_EQ(display.ranOn, main.Id());
    EXPECT_TRUE(handOff.Run(AnyVisit()));
    EXPECT_EQ(display.runs, 2);
}

TEST(EngineStationDisplay, InlineWithoutPostAndNothingWithoutDisplay) {
    RecordingDisplay display;
    DisplayHandOff inlineHandOff(&display, nullptr);
    EXPECT_TRUE(inlineHandOff.Run(AnyVisit()));
    EXPECT_EQ(display.ranOn, std::this_thread::get_id());
    DisplayHandOff none(nullptr, [](std::function<void()>) { FAIL() << "posted without display"; });
    EXPECT_FALSE(none.Run(AnyVisit()));
}

// The close: the main thread stops the poller while the poller waits for an update
// that the main thread, busy closing, will not run until later.
TEST(EngineStationDisplay, CancelReleasesAWaitingRunAndTheUpdateNeverRuns) {
    RecordingDisplay display;
    std::function<void()> queued;
    std::promise<void> posted;
    auto handOff = std::make_unique<DisplayHandOff>(&display, [&](std::function<void()> t) {
        queued = std::move(t);
        posted.set_value();
    });
    auto run = std::async(std::launch::async, [&] { return handOff->Run(AnyVisit()); });
    posted.get_future().wait();
    handOff->Cancel();
    EXPECT_FALSE(run.get());
    handOff.reset();  // the poller and its hand-off are gone before the loop runs the task
    queued();
    EXPECT_EQ(display.runs, 0);
}

TEST(EngineStationDisplay, CancelDuringAnUpdateWaitsForItsEnd) {
    TaskThread main;
    RecordingDisplay display;
    display.block = true;
    DisplayHandOff handOff(&display, [&](std::function<void()> t) { main.Post(std::move(t)); });
    std::atomic<bool> returned{false};
    auto run = std::async(std::launch::async, [&] {
        bool r = handOff.Run(AnyVisit());
        returned = true;
        return r;
    });
    display.entered.get_future().wait();
    handOff.Cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);  // still inside UpdateDisplay: the poller must not move on
    display.leave.set_value();
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(handOff.Run(AnyVisit()));  // cancelling lasts
    EXPECT_EQ(display.runs, 1);
}

TEST(EngineStationDisplay, ATaskThatIsNeverRunDoesNotHoldTheStop) {
    TaskThread main;
    main.Hold();
    RecordingDisplay display;
    DisplayHandOff handOff(&display, [&](std::function<void()> t) { main.Post(std::move(t)); });
    auto run = std::async(std::launch::async, [&] { return handOff.Run(AnyVisit()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handOff.Cancel();
    EXPECT_FALSE(run.get());
    main.DropQueued();
    main.Release();
    EXPECT_EQ(display.runs, 0);
}

// Inline, as the engine's tests and tools run it: a display that throws is caught as
// on the window's thread, and the cycle still moves on to the next terminal.
TEST(EngineStationDisplay, ThrowingInlineUpdateDoesNotHoldTheCycle) {
    class Throwing : public StationDisplay {
      public:
        void UpdateDisplay(const StationVisit&) override {
            ++runs;
            throw std::runtime_error("window gone");
        }
        int runs = 0;
    } display;
    DisplayHandOff handOff(&display, nullptr);
    EXPECT_TRUE(handOff.Run(AnyVisit()));
    EXPECT_EQ(display.runs, 1);

    const std::string dir = "/tmp/engine-display-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    SettingsFileName = dir + "/s.ini";
    LogFileName = dir + "/s.log";
    // Port index 9 has no port object: each visit is a failed exchange, no traffic.
    SubStations.assign(2, TSubStations{});
    for (auto& e : SubStations) e.Com485 = 9;
    {
        TSubThread t;
        t.SetDisplay(&display, nullptr);
        t.RunCycle();
        t.RunCycle();
        EXPECT_EQ(t.FCirclesNo, 2);
        EXPECT_EQ(SubStations[0].FailCount, 1);
        EXPECT_EQ(SubStations[1].FailCount, 1);
    }
    EXPECT_EQ(display.runs, 3);
    SubStations.clear();
    std::filesystem::remove_all(dir);
}

}  // namespace
