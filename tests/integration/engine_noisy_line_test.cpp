// A line flooded with noise beside a clean one, through the real engine, termsim on
// two pseudo-terminals and the embedded database: the noisy line is tried once a
// sweep and the clean line's terminals are polled every sweep meanwhile; the log names
// the noisy line once and its settling once; nothing is paid or saved on it while the
// noise lasts, and a card that waited there is served once after.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "engine_world.h"
#include "link/port_objects.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;

constexpr int kTerminalsPerLine = 4;
constexpr int kCard = 4660;

class EngineNoisyLine : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int p = 0; p < 2; ++p) {
            std::vector<std::string> args{"--ledger", Ledger(p)};
            for (int i = 1; i <= kTerminalsPerLine; ++i) {
                args.push_back("--terminal");
                args.push_back(std::to_string(i) + ":" + std::to_string(Station(p, i)));
                w.AddTerminal(Station(p, i), std::to_string(i), p);
            }
            sims[p] = std::make_unique<TermsimProcess>(args);
            w.UsePort(p, sims[p]->DevicePath());
        }
        // A byte time-out well past a stalled simulator's pause in its noise.
        w.SetStoreValue("ReplyTimeout", "200");
        w.SetStoreValue("ByteTimeout", "60");
        w.AddCard(kCard, 12.34);
        WriteDelays(1, 0, 0, 0);
    }

    static int Station(int port, int i) { return port * 10 + i; }
    std::string Ledger(int port) const {
        return w.dir + "/ledger" + std::to_string(port) + ".jsonl";
    }

    size_t LogCount(const std::string& text) {
        size_t n = 0;
        for (const auto& m : w.LogMessages()) n += m.find(text) != std::string::npos;
        return n;
    }

    // Declared first so that they go last (see engine_card_test).
    std::unique_ptr<TermsimProcess> sims[2];
    EngineWorld w;
};

TEST_F(EngineNoisyLine, IsTriedOnceASweepNamedOnceAndPaysNothingFromNoise) {
    // At the first visit of each sweep, on the polling thread: what the noisy line has
    // refused so far, and the replies the clean line has had.
    struct Sweep {
        uint32_t noisyRefusals = 0;
        uint32_t cleanReplies = 0;
    };
    std::mutex m;
    std::vector<Sweep> sweeps;
    std::atomic<bool> counting{false};
    w.display.SetHook([&](const Snapshot& s) {
        if (s.circlesNo != 0 || !counting) return;
        std::lock_guard lock(m);
        sweeps.push_back({CommPorts[0]->NoisyRefusals, CommPorts[1]->RepliesChecked});
    });
    ASSERT_TRUE(w.Start());
    for (int p = 0; p < 2; ++p)
        for (int i = 1; i <= kTerminalsPerLine; ++i)
            ASSERT_TRUE(sims[p]->WaitForState(std::to_string(i), [](const std::string& s) {
                return J::JsonInt(s, "replies") > 0;
            }));

    ASSERT_TRUE(sims[0]->CommandSync("noise on"));
    const std::string noisy = "串口 COM1（" + sims[0]->DevicePath() + "）线路噪声";
    const std::string settled = "串口 COM1（" + sims[0]->DevicePath() + "）线路已安静";
    ASSERT_TRUE(w.display.WaitFor([&](const Snapshot&) { return LogCount(noisy) > 0; }));
    // A card waits on the noisy line; its terminal hears nothing through the noise.
    ASSERT_TRUE(sims[0]->CommandSync("card 2 " + std::to_string(kCard) +
                                     " --balance 10000 --count 5 --month 0"));

    constexpr size_t kSweeps = 12;
    counting = true;
    ASSERT_TRUE(w.display.WaitFor(
        [&](const Snapshot&) {
            std::lock_guard lock(m);
            return sweeps.size() > kSweeps;
        },
        60000));
    counting = false;
    Sweep first, last;
    {
        std::lock_guard lock(m);
        first = sweeps[0];
        last = sweeps[kSweeps];
    }
    // One try of the noisy line a sweep, each bounded by one reply time-out, instead
    // of one for each of its terminals; the clean line answered at every visit.
    EXPECT_EQ(last.noisyRefusals - first.noisyRefusals, kSweeps);
    EXPECT_GE(last.cleanReplies - first.cleanReplies, kSweeps * kTerminalsPerLine - 1);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    EXPECT_TRUE(J::LedgerEvents(Ledger(0), "payment").empty());
    for (const auto& s : w.display.History())
        if (s.stationNo < 10) EXPECT_NE(s.status, ssCardFound) << "station " << s.stationNo;

    ASSERT_TRUE(sims[0]->CommandSync("noise off"));
    ASSERT_TRUE(sims[0]->WaitForState(
        "2", [](const std::string& s) { return J::JsonInt(s, "acks") >= 1; }, 20000));
    ASSERT_TRUE(w.display.WaitCycles(2 * 2 * kTerminalsPerLine));

    EXPECT_EQ(LogCount(noisy), 1u);
    EXPECT_EQ(LogCount(settled), 1u);
    EXPECT_EQ(LogCount("串口 COM2"), 0u);
    EXPECT_EQ(J::LedgerEvents(Ledger(0), "payment").size(), 1u);
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 1);
    EXPECT_EQ(w.QueryInt("select srStationNo from spSubsidyRecord"), Station(0, 2));
    EXPECT_EQ(w.QueryInt("select round(srCost * 100) from spSubsidyRecord"), 1234);
}

}  // namespace
