#include "engine/card_holds.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/record_checks.h"
#include "engine/subsidy_procedures.h"
#include "engine/terminal_dates.h"
#include "link/wire_format.h"
#include "platform/clock.h"
#include "platform/tick.h"
#include "site_data/system_params.h"

std::optional<IssuePayload> TSubThread::LookupSubsidy() {
    CheckClock();
    if (FCardID == 0) return std::nullopt;
    const DateTime cardMonth = CardMonthDate(FCardMonth, CurrentClock().Now());
    const uint16_t stationNo =
        FCirclesNo < SubStations.size() ? SubStations[FCirclesNo].StationNo : uint16_t{0};
    const CardHolds::Claim claim =
        PaymentHolds.Take(FCardID, FCirclesNo, stationNo, GetTickCount());
    if (!claim.granted) {
        // Paid at another terminal whose record is not saved yet: the database would
        // offer the same plan again. "Already received" is what the card is then, and
        // what the database answers once that record is in; a terminal pays nothing on
        // it, and unlike "lost" it does not make the terminal treat the card as barred.
        if (claim.logRefusal)
            LogEngineError(CardHeldText(FCardID, stationNo, claim.holder.StationNo));
        FCardStatus = csSubsidised;
        FSubsidyMoney = 0;
        return BuildIssuePayload(FSendBuf, FCardStatus, FCardTag, 0,
                                 static_cast<uint8_t>(CurrentClock().Now().Month));
    }
    DateTime subsidyMonth = cardMonth;
    std::unique_lock turn(SubsidyCommandTurn);
    try {
        if (!sp_GetSubsidy) throw sql::Error("sp_GetSubsidy is not prepared");
        sql::StoredProc& sp = *sp_GetSubsidy;
        sp.SetParam("@Ifsearch", 0);
        sp.SetParam("@CardID", FCardID);
        sp.SetParam("@CardMoney", static_cast<double>(FCardMoney));
        sp.SetParam("@CardCount", FCardCount);
        sp.SetParam("@CardMonth", cardMonth);
        sp.SetParam("@CostDT", cardMonth);
        sp.SetParam("@ClientNo", unsigned{ClientNo});
        sp.SetParam("@SystemID", SystemNo);
        sp.Execute();
        // Read in this order: what was read before a failure stays, and the amount,
        // read last, then keeps the previous transaction's value.
        FCardStatus = static_cast<uint8_t>(sp.GetParam("@scCardStatus").AsInteger());
        subsidyMonth = sp.GetParam("@Month").AsDateTime();
        FSubsidyMoney = static_cast<float>(sp.GetParam("@Money").AsFloat());
    } catch (const std::exception&) {
        FCardStatus = csLookupFailed;
        LogEngineError(LookupFailureText(FCardID, subsidyMonth));
    }
    turn.unlock();
    // An amount the service would not save is not paid out either: the terminal is
    // told the lookup failed, with nothing to pay. (On the wire a negative amount would
    // wrap to a large one.)
    float amount = FSubsidyMoney;
    if (FCardStatus == csNormal && !AmountWithinLimit(FSubsidyMoney, MaxSubsidyMoney)) {
        LogEngineError(IssueRefusedText(FCardID, FSubsidyMoney, MaxSubsidyMoney));
        FCardStatus = csLookupFailed;
        amount = 0;
    }
    const IssuePayload issue = BuildIssuePayload(FSendBuf, FCardStatus, FCardTag, amount,
                                                 static_cast<uint8_t>(subsidyMonth.Month));
    if (issue.CardStatus == csNormal && issue.AmountHundredths != 0)
        PaymentHolds.Issued(FCardID, FCirclesNo, GetTickCount());
    else if (!claim.heldBefore)
        PaymentHolds.Drop(FCardID, FCirclesNo);
    return issue;
}
