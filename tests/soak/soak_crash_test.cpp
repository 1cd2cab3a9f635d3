// Crash and restart: the engine's process is killed with SIGKILL at random moments
// while the terminals are uploading records, and started again, several times. The
// terminals send again what was not acknowledged, and the database ends up with every
// payment of termsim's ledgers exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "canteen.h"
#include "platform/datetime.h"
#include "platform/store.h"
#include "termsim_process.h"
#include "test_world.h"

// The termsim processes live through the whole test and only the engine process is replaced, so
// the terminals' cards, unacknowledged records and ledgers carry over from one kill to the next.
// Database, store and settings file are written before the first Driver starts, since the child
// reads them at start-up. Each round presents cards while the engine runs, kills it and presents
// once more; a last engine then gets no new cards and works off what is left. Only after that
// engine is gone are the ledgers compared with the database.
extern char** environ;

namespace {

using namespace soak;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns one child process. A pid_ of -1 means there is nothing to signal or reap, which makes Kill
// harmless after Running has seen the child end, and again in the destructor.
class Driver {
  public:
    Driver(const std::string& dir, const std::string& db) {
        std::string prog = SOAK_DRIVER_PATH;
        // The pointers borrow from prog, dir and db, which outlive the execv call; execv needs the
        // closing nullptr.
        std::vector<char*> argv{prog.data(), const_cast<char*>(dir.c_str()),
                                const_cast<char*>(db.c_str()), nullptr};
        // Taken before the fork: in the child, getpid would give the child's own number.
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            EndWithTest(test);  // the driver goes with the test
            execv(prog.c_str(), argv.data());
            // Reached only when execv fails. _exit leaves the test's copied stdio buffers and exit
            // handlers alone.
            _exit(127);
        }
    }
    ~Driver() { Kill(); }
    bool Running() {
        if (pid_ <= 0) return false;
        int st = 0;
        // With WNOHANG the call returns 0 while the child runs. Once it is reaped its number may
        // be reused, so pid_ is dropped at once.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = st;
            return false;
        }
        return true;
    }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Waits until the process is really gone, so the next driver does not overlap with it on
        // the lines and the database.
        waitpid(pid_, &exitStatus_, 0);
        pid_ = -1;
    }
    // The raw wait status, not the exit code: a driver that returns 3 shows as 768 (3 * 256).
    int ExitStatus() const { return exitStatus_; }

  private:
    pid_t pid_ = -1;
    int exitStatus_ = 0;
};

// The store's Pollers value: empty leaves it unset (one poller).
class SoakCrash : public ::testing::TestWithParam<std::string> {};

TEST_P(SoakCrash, KilledWhileUploadingAndRestartedStoresEveryPaymentOnce) {
    const unsigned seed = std::random_device{}();
    std::printf("crash: seed %u%s\n", seed, GetParam().empty() ? "" : ", a poller per line");
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // The driver inherits the world's store and pause-event name.
    TestWorld world;
    const std::string dir = world.Dir();
    const std::string dbPath = world.MakeDatabase();
    const std::string store = world.StoreFile();
    world.SetWorkstation("WS1");
    {
        SqliteFile db(dbPath);
        SeedCanteen(db, 24, seed);
        // What the start-up reads of workstation WS1 besides its client number.
        db.MustExec("INSERT INTO ComCardType (crdVersion, crdArithmetic) VALUES (5, 0)");
        db.MustExec("INSERT INTO comconfig (cfgname, cfgvalue) VALUES ('pmark', '2')");
    }
    std::unique_ptr<TermsimProcess> sims[kPorts];
    {
        RegKey key(store);
        ASSERT_TRUE(key.OpenKey("Software\\Corvane\\Ports", true));
        for (int p = 0; p < kPorts; ++p) {
            sims[p] = std::make_unique<TermsimProcess>(TermsimArgs(p, dir));
            key.WriteString("COM" + std::to_string(p + 1), sims[p]->DevicePath());
            key.WriteString("COM" + std::to_string(p + 1) + "Check", "strict");
        }
        key.WriteString("ReplyTimeout", "250");
        if (!GetParam().empty()) key.WriteString("Pollers", GetParam());
    }
    {
        std::ofstream ini(dir + "/subsidy-service.ini", std::ios::binary);
        ini << "[Delay Time]\r\nDelay WaitFor=1\r\nDelay Tick=0\r\nDelay Interval=0\r\nDelay "
               "Write=1\r\n";
    }

    // Kept outside the rounds so that a card's count goes on rising over the restarts; Reconcile
    // compares it with the stored record.
    std::map<int, int> cardCount;
    const int month = LocalNow().Month;
    // Cards at idle terminals; true when some terminal holds a record not yet acknowledged.
    auto serve = [&](bool present) {
        bool uploading = false;
        for (int p = 0; p < kPorts; ++p) {
            std::vector<TermState> states;
            // A line that gives no state is passed over for this round and adds nothing to
            // uploading.
            if (!BusState(*sims[p], states)) continue;
            for (const auto& t : states) {
                uploading |= t.pending != -1;
                if (present && t.presented == -1 && t.waiting == 0 && t.pending == -1 &&
                    pick(0, 2) == 0) {
                    // Stops at k = 8 because k = 9 is the lost card: station 3 draws from 1020 to
                    // 1028, never 1029.
                    const int card = CardOf(t.station, pick(0, kCardsPerTerminal - 2));
                    sims[p]->Command(
                        "card " + std::to_string(t.address) + " " + std::to_string(card) +
                        " --balance " + std::to_string(pick(0, 500000)) + " --count " +
                        std::to_string(++cardCount[card]) + " --month " + std::to_string(month));
                }
            }
        }
        return uploading;
    };

    const int kills = 8;
    int killsWhileUploading = 0;
    for (int k = 0; k < kills; ++k) {
        Driver driver(dir, dbPath);
        const auto killAt = SteadyClock::now() + milliseconds(pick(300, 2500));
        bool uploading = false;
        while (SteadyClock::now() < killAt) {
            ASSERT_TRUE(driver.Running())
                << "the engine process ended by itself, status " << driver.ExitStatus();
            // Keeps the last round's answer, read shortly before the kill, so the count of kills
            // while uploading is a close estimate.
            uploading = serve(true);
            std::this_thread::sleep_for(milliseconds(10));
        }
        driver.Kill();
        killsWhileUploading += uploading ? 1 : 0;
        // The terminals go on taking cards while nobody polls them.
        serve(true);
    }

    // The last start runs until every terminal has been paid up and acknowledged.
    Driver driver(dir, dbPath);
    bool settled = false;
    const auto settleBy = SteadyClock::now() + std::chrono::seconds(60);
    while (!settled && SteadyClock::now() < settleBy) {
        ASSERT_TRUE(driver.Running()) << "status " << driver.ExitStatus();
        // Assumed true anew each round; a single terminal with a card or a record on either line
        // clears it.
        settled = true;
        for (int p = 0; p < kPorts; ++p) {
            std::vector<TermState> states;
            ASSERT_TRUE(BusState(*sims[p], states));
            for (const auto& t : states)
                settled &= t.presented == -1 && t.waiting == 0 && t.pending == -1;
        }
        if (!settled) std::this_thread::sleep_for(milliseconds(20));
    }
    // Stopped before the comparison, so that no record is written between Reconcile's queries.
    driver.Kill();

    LedgerSummary ledger = ReadLedgers({dir + "/ledger0.jsonl", dir + "/ledger1.jsonl"});
    SqliteFile db(dbPath);
    Reconciliation r = Reconcile(db, ledger);
    std::printf(
        "crash: %d kills with SIGKILL (%d while records were waiting for their acknowledgement), "
        "%zu acknowledged\n",
        kills, killsWhileUploading, ledger.acks);
    PrintReconciliation("crash", r);

    EXPECT_TRUE(settled);
    // Without this the test could pass with every kill falling in a quiet moment.
    EXPECT_GT(killsWhileUploading, 0);
    EXPECT_GT(r.served, 0u);
    EXPECT_EQ(r.lost, 0u);
    // Covers mismatched, bogus and wrong-month records too, since Reconcile counts each of them as
    // doubled.
    EXPECT_EQ(r.doubled, 0u);
    EXPECT_EQ(r.wrongPlan, 0u);
    EXPECT_EQ(ledger.acks, r.served);

    for (auto& s : sims) s.reset();
}

INSTANTIATE_TEST_SUITE_P(Pollers, SoakCrash, ::testing::Values(std::string(), "per-line"),
                         [](const auto& info) {
                             // GoogleTest allows neither an empty test name nor a hyphen, so the
                             // parameter itself cannot serve as the name.
                             return info.param.empty() ? std::string("OnePoller")
                                                       : std::string("PollerPerLine");
                         });

}  // namespace
