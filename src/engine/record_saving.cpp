#include <cerrno>
#include <cstring>

#include "engine/card_holds.h"
#include "engine/engine_queries.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/record_checks.h"
#include "engine/subsidy_procedures.h"
#include "engine/terminal_dates.h"
#include "link/port_objects.h"
#include "link/wire_format.h"
#include "platform/clock.h"
#include "platform/text_file.h"
#include "site_data/system_params.h"

void TSubThread::SaveRecord(TSubStations& entry, const TCvComm& port) {
    entry.Status = ssUpload;
    FRecvTime = CurrentClock().Now();
    RecordUpload record = DecodeRecordUpload(FRecvBuf);
    uint32_t& slot = FRecordAddr[FCirclesNo];
    slot = record.Address;
    FCardID = record.CardID;
    FCardMoney = record.CardMoney;
    FSubsidyMoney = record.SubsidyMoney;
    FCardCount = record.CardCount;
    FCostDT = RecordTime(record.Minutes, record.Month, FRecvTime);
    FCardMonth = 0;

    TerminalState& terminal = terminals_[FCirclesNo];
    IssuedSubsidy& issued = terminal.issued;
    UploadMemory& uploads = terminal.uploads;
    const UploadEvidence evidence{port.StrictCheck, port.LastReplySummed,
                                  uploads.lastHeld && uploads.lastUpload == record.Identity};
    RecordVerdict verdict =
        CheckRecord(record, issued, evidence, MaxSubsidyMoney, terminal.counting);
    // In doubt of its count for this long, the same bytes every time: what the terminal
    // holds, and paid (record_checks.h).
    const bool doubtEnded = verdict == RecordVerdict::countInDoubt && evidence.cameBefore &&
                            uploads.refusing && uploads.refused.Identity == record.Identity &&
                            uploads.refusedTimes >= kCountDoubtCopies;
    if (doubtEnded) {
        LogEngineError(CountDoubtEndedText(entry.StationNo, record.CardID, record.SubsidyHundredths,
                                           uploads.refusedTimes));
        uploads.refusing = false;  // said here, not as a refusal that stopped
        verdict = RecordVerdict::save;
    }
    if (verdict == RecordVerdict::save) LearnCountStep(terminal.counting, record, issued);
    terminal.lastVerdict = verdict;
    if (uploads.refused.Identity != record.Identity) EndRefusal(entry);
    uploads.lastHeld = true;
    uploads.lastUpload = record.Identity;
    if (verdict == RecordVerdict::unconfirmed) {
        // Not acknowledged: the terminal sends it again at the next poll.
        slot = kNoRecord;
        return;
    }
    if (verdict != RecordVerdict::save) {
        // Not acknowledged: the terminal keeps the record and sends it again, so nothing
        // it paid is lost, and a copy damaged on the line is followed by a clean one.
        slot = kNoRecord;
        entry.Status = ssAlarm;
        const std::string reason = RecordRefusalReason(verdict, record, issued, MaxSubsidyMoney);
        if (!uploads.refusing) {
            uploads.refusing = true;
            uploads.refused = record;
            uploads.refusedTimes = 0;
            LogEngineError(RecordRefusedText(FRecvHead, FRecvBuf, entry.StationNo, record.CardID,
                                             record.SubsidyHundredths, reason));
        }
        ++uploads.refusedTimes;
        // Twice the same bytes: what the terminal holds, which no wait makes right.
        if (verdict == RecordVerdict::amountOutOfRange && evidence.cameBefore &&
            SetAside(entry, record, reason))
            slot = record.Address;
        return;
    }
    EndRefusal(entry);
    std::lock_guard turn(SubsidyCommandTurn);
    try {
        if (!sp_SaveSubsidy) throw sql::Error("sp_SaveSubsidy is not prepared");
        sql::StoredProc& sp = *sp_SaveSubsidy;
        Clock& clock = CurrentClock();
        sp.SetParam("@Ifsearch", 1);
        sp.SetParam("@CardID", FCardID);
        sp.SetParam("@CardMoney", static_cast<double>(FCardMoney));
        sp.SetParam("@Cost", static_cast<double>(FSubsidyMoney));
        sp.SetParam("@CardCount", FCardCount);
        sp.SetParam("@CardMonth", clock.Now());
        sp.SetParam("@CostDT", clock.Now());
        sp.SetParam("@ClientNo", unsigned{ClientNo});
        sp.SetParam("@SystemID", SystemNo);
        sp.SetParam("@StationNo", unsigned{entry.StationNo});
        sp.SetParam("@Address", slot);
        sp.SetParam("@Month", clock.Now());
        sp.SetParam("@Money", 0);
        saveOutcomes_.Save(FCirclesNo, {slot, FCardID, FCardCount}, sp, EngineConnection());
        issued.held = false;
        PaymentHolds.Saved(record.CardID, FCirclesNo);
        uploads.lastHeld = false;
    } catch (const std::exception&) {
        // The terminal keeps a record that is not acknowledged and sends it again.
        slot = kNoRecord;
        LogEngineError(SaveFailureText(FRecvBuf, FCardID, FCardMoney, FSubsidyMoney, FCostDT));
    }
}

void TSubThread::EndUploads(const TSubStations& entry) {
    EndRefusal(entry);
    terminals_[FCirclesNo].uploads.lastHeld = false;
}

void TSubThread::EndRefusal(const TSubStations& entry) {
    UploadMemory& uploads = terminals_[FCirclesNo].uploads;
    if (uploads.refusing && uploads.refusedTimes > 1)
        LogEngineError(RecordRefusalEndedText(entry.StationNo, uploads.refused.CardID,
                                              uploads.refused.SubsidyHundredths,
                                              uploads.refusedTimes));
    uploads.refusing = false;
    uploads.refusedTimes = 0;
}

bool TSubThread::SetAside(const TSubStations& entry, const RecordUpload& record,
                          const std::string& reason) {
    const std::string file = SetAsideFileName();
    const std::string line = SetAsideLine(CurrentClock().Now(), entry.StationNo, record, FCostDT,
                                          "amount above MaxSubsidyMoney", FRecvHead, FRecvBuf);
    UploadMemory& uploads = terminals_[FCirclesNo].uploads;
    // Durable before the terminal is told to let its copy go.
    if (file.empty() || !AppendToFile(file, line)) {
        // Said once: the terminal keeps the record and sends it again.
        if (uploads.refusedTimes == 2)
            LogEngineError(SetAsideFailureText(
                file, file.empty() ? "no event log" : std::strerror(errno), entry.StationNo));
        return false;
    }
    LogEngineError(RecordSetAsideText(FRecvHead, FRecvBuf, entry.StationNo, record.CardID,
                                      record.SubsidyHundredths, reason, file));
    // The set-aside line says it all; the refusal is not counted on, and the terminal
    // sends another record next.
    uploads = UploadMemory{};
    return true;
}
