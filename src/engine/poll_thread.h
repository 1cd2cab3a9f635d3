#pragma once
// The polling thread: visits its terminals of the station table one per cycle,
// serves card reports and record uploads, and hands every visit to the display.
// One poller sweeps the whole table, or each line has a poller of its own that
// sweeps that line's terminals (engine_lifecycle.h).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // How its records count the card's transactions, once they showed it.
    CountStep counting;
    // The verdict on its last record upload.
    RecordVerdict lastVerdict = RecordVerdict::save;
};

// What the pollers of one run have in common: the free-station count that every poll
// carries (one group refresh per period, whichever poller comes to it first), and the
// pause event's failure, logged once for all of them.
struct PollerCrew {
    std::atomic<uint16_t> freeStations{0};
    std::atomic<bool> pauseEventReported{false};
    int members = 0;  // pollers made so far; they are made on one thread
};

// The thread's current card record (FType .. FRecvTime) is its CardRecord part,
// which every visit hands the display.
class TSubThread : public CardRecord {
  public:
    // Sweeps the whole station table. Reads the station table's size and the timing
    // settings and runs one group refresh on the calling thread. The thread does not
    // run until Start.
    TSubThread();
    // Sweeps the station-table indices rows (ascending), one line's. The first poller
    // of a crew reads the timing settings and runs the group refresh as above; the
    // others take the count it left.
    TSubThread(std::vector<uint16_t> rows, std::shared_ptr<PollerCrew> crew);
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
    // One visit of the terminal at FCirclesNo (the first of its rows when FCirclesNo
    // is none of them), its display hand-off included; FCirclesNo then names the next
    // of its rows, or one past the last.
    void RunCycle();
    // The station-table indices this poller visits, ascending.
    const std::vector<uint16_t>& Rows() const { return rows_; }

    // Reads the free-station count of the first terminal's group into FFreeStations
    // and leaves it for the crew.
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
    // This poller's place among the run's pollers, handed with each visit.
    uint16_t PollerNo = 0;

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
    // Sweeps begun (one each time the visits start again at the first of rows_), and per port
    // index the sweep in which its line last refused an exchange as noisy: the rest of
    // that line's terminals are not tried again in that sweep.
    uint64_t sweep_ = 0;
    std::array<uint64_t, kPortCount> noisySweep_{};
    // Notes it when the exchange just made on port was refused as noisy.
    void NoticeNoisyLine(const TCvComm& port);

    // Moves FCirclesNo onto one of rows_ that the table holds; false when none is.
    bool OnOwnRow();

    std::vector<uint16_t> rows_;
    size_t rowPos_ = 0;  // FCirclesNo == rows_[rowPos_] during a visit
    std::shared_ptr<PollerCrew> crew_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::unique_ptr<DisplayHandOff> handOff_;
    std::thread thread_;
};
