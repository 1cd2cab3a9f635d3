#include "engine/poll_thread.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/card_holds.h"
#include "engine/engine_lifecycle.h"
#include "engine/log_messages.h"
#include "engine/terminal_status.h"
#include "engine/timing_settings.h"
#include "link/port_objects.h"
#include "link/terminal_library.h"
#include "link/wire_format.h"
#include "platform/clock.h"
#include "platform/tick.h"

std::atomic<uint32_t> LastGroupRefresh{0};
NamedEvent SubEvent;

namespace {
std::vector<uint16_t> EveryRow() {
    std::vector<uint16_t> rows;
    for (size_t i = 0; i < SubStations.size() && i < kMaxStations; ++i)
        rows.push_back(static_cast<uint16_t>(i));
    return rows;
}
}  // namespace

TSubThread::TSubThread() : TSubThread(EveryRow(), std::make_shared<PollerCrew>()) {}

TSubThread::TSubThread(std::vector<uint16_t> rows, std::shared_ptr<PollerCrew> crew)
    : rows_(std::move(rows)), crew_(std::move(crew)) {
    FCirclesMax = static_cast<uint16_t>(SubStations.size() - 1);
    FCirclesNo = rows_.empty() ? 0 : rows_.front();
    LastDisplayTime = CurrentClock().Now();
    for (size_t i = 0; i < SubStations.size() && i < kMaxStations; ++i) FRecordAddr[i] = kNoRecord;
    if (crew_->members++ > 0) {
        FFreeStations = crew_->freeStations.load();
        return;
    }
    ReadTimingSettings();
    RefreshStationGroup();
    // Left one period in the past, so that the first sweep refreshes again; that sweep
    // overwrites it with its own tick right after its own calls.
    LastGroupRefresh = GetTickCount() - kGroupRefreshPeriod;
}

TSubThread::~TSubThread() {
    Terminate();
    WaitFor();
}

void TSubThread::SetDisplay(StationDisplay* display, MainThreadPost post) {
    handOff_ = std::make_unique<DisplayHandOff>(display, std::move(post));
}

void TSubThread::Start() {
    if (thread_.joinable() || finished_) return;
    thread_ = std::thread([this] { Execute(); });
}

void TSubThread::Terminate() {
    terminated_ = true;
    if (handOff_) handOff_->Cancel();
}

void TSubThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TSubThread::Execute() {
    while (!Terminated()) {
        try {
            RunCycle();
        } catch (const std::exception& e) {
            LogEngineError(CycleFailureText(0, e.what()));
        } catch (...) {
            LogEngineError(CycleFailureText(0, "unknown error"));
        }
    }
    ThreadDone();
}

void TSubThread::ThreadDone() {
    finished_ = true;
    if (OnTerminate) OnTerminate();
}

void TSubThread::RunCycle() {
    if (!OnOwnRow()) {
        // Nothing to visit: no terminal is spoken to and no entry is indexed, and the
        // display, which shows entries, is not handed anything.
        SleepMs(DelayWaitFor ? DelayWaitFor : 1);
        return;
    }
    if (FCirclesNo == rows_.front()) ++sweep_;
    TSubStations& entry = SubStations[FCirclesNo];
    try {
        const WaitResult pause = SubEvent.Wait(DelayWaitFor);
        if (pause == WaitResult::Failed && !crew_->pauseEventReported.exchange(true)) {
            // Refused at start or damaged since: polling goes on without the pause,
            // and the log says once, for every line, why it can no longer be held.
            LogEngineError(PauseEventFailureText(SubEventName(), SubEvent.Problem()));
        }
        if (pause != WaitResult::Signaled) {
            Delay(DelayInterval);
            if (GetTickCount() - entry.LoadTick >= DelayTick) {
                TCvComm* port = entry.Com485 < kPortCount ? CommPorts[entry.Com485].get() : nullptr;
                if (port)
                    Poll(entry, *port);
                else
                    CountFailedExchange(entry);
            }
        }
    } catch (const std::exception& e) {
        LogEngineError(CycleFailureText(entry.StationNo, e.what()));
    } catch (...) {
        LogEngineError(CycleFailureText(entry.StationNo, "unknown error"));
    }
    if (handOff_)
        handOff_->Run(
            StationVisit{FCirclesNo, *this, FRecordAddr[FCirclesNo], FFreeStations, PollerNo});
    ++rowPos_;
    FCirclesNo = rowPos_ < rows_.size() ? rows_[rowPos_] : static_cast<uint16_t>(rows_.back() + 1);
}

bool TSubThread::OnOwnRow() {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), FCirclesNo);
    if (it == rows_.end() || *it != FCirclesNo || FCirclesNo >= SubStations.size())
        it = rows_.begin();
    if (it == rows_.end() || *it >= SubStations.size()) return false;
    rowPos_ = static_cast<size_t>(it - rows_.begin());
    FCirclesNo = *it;
    return true;
}

void TSubThread::Poll(TSubStations& entry, TCvComm& port) {
    if (FCirclesNo == rows_.front()) {
        // At the start of each of the crew's sweeps; the one that claims the period
        // refreshes, and the others carry the count it leaves from their next sweep.
        uint32_t last = LastGroupRefresh.load();
        if (GetTickCount() - last > kGroupRefreshPeriod &&
            LastGroupRefresh.compare_exchange_strong(last, GetTickCount())) {
            RefreshStationGroup();
            LastGroupRefresh = GetTickCount();
        }
        FFreeStations = crew_->freeStations.load();
    }
    std::memset(FRecvBuf, 0, sizeof FRecvBuf);
    // A line that would not fall quiet is tried once a sweep: each try may cost a
    // reply time-out, and its other terminals would cost the other lines one each.
    // They could not be reached anyway, and count as failed exchanges.
    if (port.PortNo < kPortCount && noisySweep_[port.PortNo] == sweep_) {
        CountFailedExchange(entry);
        return;
    }
    port.Command = cmdPoll;
    port.HeadLen = kHeadLen;
    port.Station = entry.StationNo;
    port.BusAddress = entry.PhysicalNo;
    BuildPollPayload(FSendBuf, FRecordAddr[FCirclesNo], FFreeStations);
    const uint32_t polledAt = GetTickCount();
    const bool replied =
        port.Exchange(FSendBuf, kPollRequestLen, FRecvHead, FRecvBuf, kPollReplyLen, DelayWrite);
    NoticeStrictCheck(entry, port);
    if (!replied) {
        NoticeNoisyLine(port);
        CountFailedExchange(entry);
        return;
    }
    const PollReplyState state = DecodePollReplyState(FRecvBuf);
    FType = state.State;
    FSubCode = state.SubCode;
    switch (FType) {
        case stateIdle: {
            entry.Status = IdleStatus(FSubCode);
            PaymentHolds.Idle(FCirclesNo, polledAt);  // no record: it did not pay
            // An idle terminal holds no record: the issue was not paid. Only a reply
            // the line cannot have made of a record upload shows it.
            IssuedSubsidy& issued = terminals_[FCirclesNo].issued;
            if ((port.StrictCheck || port.LastReplySummed) && IdleEndsIssue(issued, polledAt))
                issued.held = false;
            EndUploads(entry);
            break;
        }
        case stateCardReport:
            EndUploads(entry);
            ServeCard(entry, port);
            break;
        case stateRecordUpload:
            SaveRecord(entry, port);
            break;
        default:
            entry.Status = ssUnknownError;
            break;
    }
}

void TSubThread::ServeCard(TSubStations& entry, TCvComm& port) {
    CardReport card = DecodeCardReport(FRecvBuf);
    FCardTag = card.CardTag;
    FCardID = card.CardID;
    FCardMoney = card.CardMoney;
    FCardCount = card.CardCount;
    FCardMonth = card.CardMonth;
    // A terminal that reports a card holds no record: the issue before was paid and
    // saved, or not paid at all (record_checks.h).
    terminals_[FCirclesNo].issued.held = false;
    const std::optional<IssuePayload> issue = LookupSubsidy();
    if (!issue) return;
    // What goes out, as encoded: a payable issue is what the record must match.
    if (issue->CardStatus == csNormal) NoteIssue(issue->AmountHundredths, card.BalanceHundredths);
    port.Command = cmdIssue;
    // The terminal shows the outcome in its next poll reply; this reply is not read.
    if (!port.Exchange(FSendBuf, kIssueRequestLen, FRecvHead, FRecvBuf, kIssueReplyLen, DelayWrite))
        NoticeNoisyLine(port);
    NoticeStrictCheck(entry, port);
    entry.Status = ssCardFound;
}

void TSubThread::NoteIssue(uint32_t amountHundredths, uint32_t balanceHundredths) {
    if (amountHundredths == 0) return;  // a terminal pays nothing on it: no record follows
    IssuedSubsidy& issued = terminals_[FCirclesNo].issued;
    issued.held = true;
    issued.IssueTick = GetTickCount();
    issued.CardID = FCardID;
    issued.Amount = amountHundredths;
    issued.CardCount = FCardCount;
    issued.balanceSeen = true;
    issued.Balance = balanceHundredths;
}

void TSubThread::NoticeStrictCheck(const TSubStations& entry, const TCvComm& port) {
    if (port.StrictCheck || port.RepliesFailingStrict == 0 || port.PortNo >= kPortCount ||
        strictNoticed_[port.PortNo])
        return;
    strictNoticed_[port.PortNo] = true;
    LogEngineError(
        StrictCheckNoticeText(port.PortNo, entry.StationNo, ReplyFaultName(port.LastStrictFault)));
}

void TSubThread::NoticeNoisyLine(const TCvComm& port) {
    if (port.ErrorCode == kmLineNoisy && port.PortNo < kPortCount)
        noisySweep_[port.PortNo] = sweep_;
}
