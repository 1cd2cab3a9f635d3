/*
 * Checks how a terminal's status follows from its idle reply and from failed exchanges. The second
 * test replays a string of failures and answers on one station entry and compares status and
 * failure count after each step, since the count carries over from step to step.
 */
#include "engine/terminal_status.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(TerminalStatus, IdleStatus) {
    const std::pair<uint8_t, uint8_t> cases[] = {{0, ssStandby},      {1, ssAlarm},
                                                 {2, ssParamError},   {8, ssLossError},
                                                 {3, ssUnknownError}, {255, ssUnknownError}};
    // The cast makes a failing case print the number; a uint8_t would be streamed as a character.
    for (auto [sub, status] : cases) EXPECT_EQ(IdleStatus(sub), status) << int{sub};
}

// 'F' a failed exchange, 'S' a successful one that decodes to standby.
TEST(TerminalStatus, FailureCounter) {
    struct Case {
        const char* name;
        uint8_t initialStatus;
        const char* steps;
        std::vector<std::pair<uint8_t, uint8_t>> after;  // status, FailCount per step
    } cases[] = {
        {"a terminal that never answers is set to 11 at every fourth failure",
         ssNoConnect,
         "FFFFFFFF",
         {{11, 1}, {11, 2}, {11, 3}, {11, 0}, {11, 1}, {11, 2}, {11, 3}, {11, 0}}},
        {"answers in between do not reset the counter",
         ssNoConnect,
         "SFSFSFSFS",
         {{0, 0}, {0, 1}, {0, 1}, {0, 2}, {0, 2}, {0, 3}, {0, 3}, {11, 0}, {0, 0}}},
        {"a port that failed to open keeps status 10",
         ssPortError,
         "FFFFF",
         {{10, 1}, {10, 2}, {10, 3}, {10, 0}, {10, 1}}},
        {"status 10 gives way to the decoded state at the first answer",
         ssPortError,
         "FSFFFF",
         {{10, 1}, {0, 1}, {0, 2}, {0, 3}, {11, 0}, {11, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSubStations entry;
        entry.Status = c.initialStatus;
        for (size_t i = 0; c.steps[i]; ++i) {
            // An answer writes only the status, so the count survives it. In FSFFFF the first
            // failure still counts after the S, and the third F of the closing run is the fourth
            // failure: status 11, count back to 0.
            if (c.steps[i] == 'F')
                CountFailedExchange(entry);
            else
                entry.Status = IdleStatus(0);
            EXPECT_EQ(entry.Status, c.after[i].first) << "step " << i;
            EXPECT_EQ(entry.FailCount, c.after[i].second) << "step " << i;
        }
    }
}

}  // namespace
