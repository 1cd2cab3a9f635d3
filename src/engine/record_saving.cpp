#include "common/system_params.h"
#include "engine/card_holds.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/record_checks.h"
#include "engine/subsidy_procedures.h"
#include "engine/terminal_dates.h"
#include "link/wire_format.h"
#include "platform/clock.h"

void TSubThread::SaveRecord(TSubStations& entry) {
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

    IssuedSubsidy& issued = issued_[FCirclesNo];
    const RecordVerdict verdict = CheckRecord(record, issued, MaxSubsidyMoney);
    const RecordBytes bytes = RecordBytesOf(FRecvBuf);
    const bool sentAgain = refusedHeld_[FCirclesNo] && refusedRecord_[FCirclesNo] == bytes;
    auto reason = [&] { return RecordRefusalReason(verdict, record, issued, MaxSubsidyMoney); };
    if (verdict == RecordVerdict::amountOutOfRange ||
        (verdict == RecordVerdict::notAsIssued && !sentAgain)) {
        // Not acknowledged: the terminal keeps the record and sends it again, so nothing
        // it paid is lost, and a copy damaged on the line is followed by a clean one.
        slot = kNoRecord;
        entry.Status = ssAlarm;
        refusedRecord_[FCirclesNo] = bytes;
        refusedHeld_[FCirclesNo] = true;
        LogEngineError(RecordRefusedText(FRecvHead, FRecvBuf, entry.StationNo, record.CardID,
                                         record.SubsidyHundredths, reason()));
        return;
    }
    if (verdict == RecordVerdict::notAsIssued)
        LogEngineError(RecordSavedAsHeldText(FRecvHead, FRecvBuf, entry.StationNo, record.CardID,
                                             record.SubsidyHundredths, reason()));
    refusedHeld_[FCirclesNo] = false;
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
    } catch (const std::exception&) {
        // The terminal keeps a record that is not acknowledged and sends it again.
        slot = kNoRecord;
        LogEngineError(SaveFailureText(FRecvBuf, FCardID, FCardMoney, FSubsidyMoney, FCostDT));
    }
}
