#pragma once
// The polling thread: visits the terminals of the station table one per cycle,
// serves card reports and record uploads, and hands every visit to the display.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine/card_record.h"
#include "engine/group_refresh.h"
#include "engine/record_checks.h"
#include "engine/save_outcome.h"
#include "engine/station_display.h"
#include "engine/station_table.h"
#include "link/terminal_library.h"
#include "platform/datetime.h"
#include "platform/named_event.h"

class TCvComm;

// What the poller keeps of one terminal between its visits.
struct TerminalState {
    // The last payable issue sent and not yet seen recorded (record_checks.h).
    IssuedSubsidy issued;
    UploadMemory uploads;
    // The verdict on its last record upload.
    RecordVerdict lastVerdict = RecordVerdict::save;
};

// The thread's current card record (FType .. FRecvTime) is its CardRecord part,
// which every visit hands the display.
class TSubThread : public CardRecord {
  public:
    // Reads the station table's size and the timing settings and runs one group
    // refresh on the calling thread. The thread does not run until Start.
    TSubThread();
    // Stops and joins a thread that still runs.
    ~TSubThread();
    TSubThread(const TSubThread&) = delete;
    TSubThread& operator=(const TSubThread&) = delete;

    // The display the cycle hands each visit to, set before Start.
    void SetDisplay(StationDisplay* display, MainThreadPost post);
    // Runs once Execute has returned, on the polling thread.
    std::function<void()> OnTerminate;

    void Start();
    // Sets the stop flag and releases a hand-off that waits for the display.
    void Terminate();
    bool Terminated() const { return terminated_.load(); }
    // Joins the thread; the cycle in hand, a save in flight included, finishes first.
    void WaitFor();
    bool Started() const { return thread_.joinable() || finished_.load(); }
    bool Finished() const { return finished_.load(); }

    // The thread body: cycles until the stop flag is set.
    void Execute();
    // One visit of the terminal at FCirclesNo, its display hand-off included.
    void RunCycle();

    void RefreshStationGroup();
    // Clock check, then the lookup: the issue payload it wrote to FSendBuf, none when
    // there is nothing to send.
    std::optional<IssuePayload> LookupSubsidy();
    void CheckClock();

    uint16_t FCirclesMax = 0;
    uint16_t FCirclesNo = 0;
    uint8_t FSendBuf[100] = {};
    uint8_t FRecvBuf[100] = {};
    uint8_t FRecvHead[10] = {};
    uint32_t FRecordAddr[kMaxStations] = {};
    uint16_t FFreeStations = 0;

    // The state kept of the terminal at station-table index i (i < kMaxStations).
    const TerminalState& StateOf(uint16_t i) const { return terminals_[i]; }

  private:
    void Poll(TSubStations& entry, TCvComm& port);
    void ServeCard(TSubStations& entry, TCvComm& port);
    void SaveRecord(TSubStations& entry, const TCvComm& port);
    // The terminal in hand sent something other than a record: what was remembered of
    // its uploads ends, and a refusal that was counted is logged with its count.
    void EndUploads(const TSubStations& entry);
    // The same for a refusal only.
    void EndRefusal(const TSubStations& entry);
    // Keeps a record refused for good in the set-aside file, logs it and acknowledges
    // it: true when it is kept.
    bool SetAside(const TSubStations& entry, const RecordUpload& record, const std::string& reason);
    // Keeps what a payable issue to the terminal in hand was, for its record's check.
    void NoteIssue(uint32_t amountHundredths, uint32_t balanceHundredths);
    // Logs, once a run per port, a reply taken that the strict check would refuse.
    void NoticeStrictCheck(const TSubStations& entry, const TCvComm& port);
    void ThreadDone();

    // Per terminal, indexed as the station table.
    TerminalState terminals_[kMaxStations] = {};
    // Per terminal: a record whose save's answer was lost, asked about before it is
    // saved again.
    SaveOutcomes saveOutcomes_;
    // Per port index: the notice of NoticeStrictCheck is written for this run.
    std::array<bool, kPortCount> strictNoticed_{};
    // Sweeps begun (one each time the visits start again at entry 0), and per port
    // index the sweep in which its line last refused an exchange as noisy: the rest of
    // that line's terminals are not tried again in that sweep.
    uint64_t sweep_ = 0;
    std::array<uint64_t, kPortCount> noisySweep_{};
    // Notes it when the exchange just made on port was refused as noisy.
    void NoticeNoisyLine(const TCvComm& port);

    bool pauseEventReported_ = false;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::unique_ptr<DisplayHandOff> handOff_;
    std::thread thread_;
};
