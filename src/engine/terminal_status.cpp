/*
 * Turns idle sub-codes and failed exchanges into a station's status.
 */
#include "engine/terminal_status.h"

uint8_t IdleStatus(uint8_t subCode) {
    switch (subCode) {
        case 0:
            return ssStandby;
        case 1:
            return ssAlarm;
        case 2:
            return ssParamError;
        case 8:
            return ssLossError;
        default:
            return ssUnknownError;
    }
}

void CountFailedExchange(TSubStations& entry) {
    ++entry.FailCount;
    // The count runs 1, 2, 3 and returns to 0 on the fourth failure, even when ssPortError keeps
    // the status unchanged.
    if (entry.FailCount > 3) {
        if (entry.Status != ssPortError) entry.Status = ssNoConnect;
        entry.FailCount = 0;
    }
}
