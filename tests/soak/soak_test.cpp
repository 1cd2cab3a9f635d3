// The soak: a canteen of 64 terminals on two lines served by the real engine for a
// bounded time, with cards presented at random at many terminals at once (a paid
// card now and then at a second terminal too) and faults injected at random
// meanwhile. At the end every payment a terminal made is in the database exactly
// once, nothing else is, every terminal answered again after its faults, and the
// event log holds the lines of the failed lookups and saves.
//
//   CORVANE_SOAK_SECONDS=600 build/tests/soak/soak_test     a longer run
//   CORVANE_SOAK_SEED=1234                                  repeat one run's dice
//
// The engine runs in this process through its public API with a recording display,
// rather than the windowed program: the faults on the database side (a second
// connection holding the write lock, a table renamed away) and the per-cycle counts
// of failed lookups and saves need the same file and the engine's own record.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "canteen.h"
#include "database/backend.h"
#include "engine_world.h"
#include "tds_server.h"
#include "termsim_process.h"

namespace {

using namespace soak;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts, per visit, what the cycle did. A visit that served a card or saved a record
// leaves a reply in FRecvBuf (the poller clears it before every poll, and a failed
// exchange writes nothing), so stale card records of earlier visits are not counted.
class SoakDisplay : public StationDisplay {
  public:
    void UpdateDisplay(const StationVisit& v) override {
        // Inline on the polling thread, which stands still meanwhile: its receive
        // buffer tells what this visit did.
        const TSubThread* poller = PollerOf(v.Row);
        if (!poller) return;
        const TSubThread& t = *poller;
        ++visits;
        bool replied = false;
        for (int i = 0; i < kPollReplyLen; ++i) replied |= t.FRecvBuf[i] != 0;
        if (!replied) return;
        if (t.FType == stateRecordUpload && t.FRecvBuf[0] == stateRecordUpload) {
            const TerminalState& state = t.StateOf(t.FCirclesNo);
            // A record the checks refused shows the terminal in alarm; it was not saved,
            // and the log says so at its first refused copy.
            if (SubStations[t.FCirclesNo].Status == ssAlarm) {
                ++refused;
                if (state.uploads.refusing && state.uploads.refusedTimes == 1) ++refusedLogged;
                return;
            }
            // Waiting for its second copy: not saved yet, nothing logged.
            if (state.lastVerdict == RecordVerdict::unconfirmed) {
                ++unconfirmed;
                return;
            }
            ++saves;
            if (t.FRecordAddr[t.FCirclesNo] == kNoRecord) ++failedSaves;
        } else if (t.FType == stateCardReport && t.FCardID != 0) {
            ++lookups;
            if (t.FCardStatus == csLookupFailed) ++failedLookups;
        }
    }
    std::atomic<uint64_t> visits{0}, saves{0}, failedSaves{0}, lookups{0}, failedLookups{0},
        refused{0}, refusedLogged{0}, unconfirmed{0};
};

// A second connection holding the database's write lock: every write of the engine
// (and every read, the file being locked exclusively) waits and then times out.
class ExclusiveLock {
  public:
    explicit ExclusiveLock(const std::string& path) : db_(path) { db_.MustExec("BEGIN EXCLUSIVE"); }
    ~ExclusiveLock() { db_.Exec("ROLLBACK"); }

  private:
    SqliteFile db_;
};

struct FaultCounts {
    std::map<std::string, int> byKind;
    int Total() const {
        int n = 0;
        for (const auto& [k, v] : byKind) n += v;
        return n;
    }
};

// The embedded database loses the answer of the next save it commits, when armed:
// as a server shows it when the connection drops, or the time-out runs out, after the
// commit. The engine must find the record stored when it asks again, and store it
// no second time.
class LostSaveAnswers {
  public:
    LostSaveAnswers() {
        sql::SetSqliteAfterCommitFault(
            [this](const std::string& procedure,
                   const std::map<std::string, sql::Value>& in) -> std::optional<sql::ErrorKind> {
                const auto mode = in.find("@ifsearch");
                if (procedure != "ComPSubsidyMachine" || mode == in.end() ||
                    mode->second.AsInteger() != 1 || !armed_.exchange(false))
                    return std::nullopt;
                return fired_++ % 2 ? sql::ErrorKind::Timeout : sql::ErrorKind::ConnectionLost;
            });
    }
    ~LostSaveAnswers() { sql::SetSqliteAfterCommitFault({}); }
    LostSaveAnswers(const LostSaveAnswers&) = delete;
    LostSaveAnswers& operator=(const LostSaveAnswers&) = delete;

    void ArmNextSave() { armed_ = true; }
    int Fired() const { return fired_.load(); }

  private:
    std::atomic<bool> armed_{false};
    std::atomic<int> fired_{0};
};

struct Baseline {
    long long polls = -1;
    long long replies = -1;
};

// onSqlServer: the engine reaches the same database file through the TDS test server,
// real FreeTDS and unixODBC, and the server's own faults join the others: connections
// closed while idle, a save whose answer is lost after it committed, an error from the
// procedure, a late answer. On the embedded database a save's answer is lost after its
// commit too (LostSaveAnswers). perLine: each line has a poller of its own.
void RunSoak(bool onSqlServer, int defaultSeconds, bool perLine = false) {
    const int seconds = SoakSeconds(defaultSeconds);
    const unsigned seed =
        std::getenv("CORVANE_SOAK_SEED")
            ? static_cast<unsigned>(std::strtoul(std::getenv("CORVANE_SOAK_SEED"), nullptr, 10))
            : std::random_device{}();
    // Replies later than the reply time-out: the library lets the line fall quiet for
    // another time-out before the next request, and the database knows a record by
    // card, count and address whatever station it came under. A reply later still
    // (past twice the time-out) can be taken for the next terminal's and its record
    // stored under that station, which the station check below reports; so these
    // replies are only injected on request: CORVANE_SOAK_LATE_PAST_TIMEOUT=1.
    const bool latePastTimeout = std::getenv("CORVANE_SOAK_LATE_PAST_TIMEOUT") &&
                                 std::string(std::getenv("CORVANE_SOAK_LATE_PAST_TIMEOUT")) == "1";
    std::printf("soak: %d s, seed %u, %s%s%s\n", seconds, seed,
                onSqlServer ? "SQL Server back end" : "embedded database",
                perLine ? ", a poller per line" : "",
                latePastTimeout ? ", replies also later than the time-out" : "");
    std::mt19937 rng(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    EngineWorld w;
    SqliteFile db(w.dbPath);
    // Enough unpaid months that no card runs out of plans in a run of this length.
    SeedCanteen(db, std::max(24, seconds / 2), seed);

    std::unique_ptr<TermsimProcess> sims[kPorts];
    for (int p = 0; p < kPorts; ++p) {
        sims[p] = std::make_unique<TermsimProcess>(TermsimArgs(p, w.dir));
        // One line with the strict reply check, one with the default: damaged frames
        // are put on both (see the terminal faults below).
        w.UsePort(p, sims[p]->DevicePath(), p == 0 ? "strict" : "none");
    }
    // Small delays: the poller visits a terminal every few milliseconds, so that faults
    // meet traffic. The reply time-out stays generous, so that a loaded machine does not
    // push replies past it (see latePastTimeout).
    w.SetStoreValue("ReplyTimeout", "250");
    if (perLine) w.SetStoreValue("Pollers", "per-line");
    WriteDelays(1, 0, 0, 1);
    std::unique_ptr<TdsServer> server;
    if (onSqlServer) {
        TdsServerOptions o;
        o.dbFile = w.dbPath;
        server = std::make_unique<TdsServer>(o);
        w.Reconnect(server->ConnectionString());
    }
    SysData->Corvane.SetCommandTimeout(1);
    std::unique_ptr<LostSaveAnswers> lostAnswers;
    if (!onSqlServer) lostAnswers = std::make_unique<LostSaveAnswers>();

    SoakDisplay display;
    ASSERT_TRUE(w.Start(&display));
    ASSERT_EQ(Pollers().size(), perLine ? size_t{kPorts} : size_t{1});

    FaultCounts faults;
    std::map<int, int> cardCount;
    std::map<int, SteadyClock::time_point> faultUntil;  // station -> when to clear
    std::map<int, Baseline> baseline;                   // station -> counters after its last fault
    std::optional<SteadyClock::time_point> goneUntil[kPorts];
    std::unique_ptr<ExclusiveLock> lock;
    std::string renamed;  // the table renamed away, while it is
    SteadyClock::time_point dbFaultUntil{};
    int dbFaultTurn = 0;
    size_t presented = 0, presentedUnknown = 0, presentedLost = 0;
    // The card last presented at each station, and for each station the pending record
    // whose card was already sent (or not) to a second terminal.
    std::map<int, int> lastCard;
    std::map<int, long long> secondChecked;

    const auto start = SteadyClock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextDbFault = start + std::chrono::seconds(3);
    const int month = LocalNow().Month;

    auto endDbFault = [&] {
        lock.reset();
        if (!renamed.empty()) {
            db.MustExec("ALTER TABLE " + renamed + "_away RENAME TO " + renamed);
            renamed.clear();
        }
    };
    auto record = [&](int station) {
        TermsimProcess& sim = *sims[PortOf(station)];
        std::string s = sim.State(std::to_string(station));
        baseline[station] = {TermsimProcess::JsonInt(s, "polls"),
                             TermsimProcess::JsonInt(s, "replies")};
    };

    // The engine keeps its log within 10000 lines by cutting the oldest; what the log
    // held is gathered every few seconds, long before 9999 newer lines could push an
    // entry out. The world's clock steps, so that no two entries share a key.
    std::map<std::string, std::string> logSeen;
    auto gatherLog = [&] {
        for (auto& [key, message] : w.LogEntries()) logSeen[key] = std::move(message);
    };
    auto nextLogGather = start + std::chrono::seconds(5);

    while (SteadyClock::now() < end) {
        const auto now = SteadyClock::now();
        if (now >= nextLogGather) {
            gatherLog();
            nextLogGather = now + std::chrono::seconds(5);
        }
        std::vector<TermState> seen[kPorts];
        std::set<int> given;  // stations given a card in this round
        for (int p = 0; p < kPorts; ++p) {
            std::vector<TermState> states;
            ASSERT_TRUE(BusState(*sims[p], states)) << "termsim " << p << " does not answer";
            seen[p] = states;
            if (goneUntil[p] && now > *goneUntil[p] + milliseconds(50)) {
                // The device is back: from here on each of its terminals must be polled again.
                goneUntil[p].reset();
                for (const auto& t : states) baseline[t.station] = {t.polls, t.replies};
            }
            for (const auto& t : states) {
                // Cards at random at idle terminals: own cards, now and then the lost
                // one, now and then one the database does not know.
                if (t.presented == -1 && t.waiting == 0 && t.pending == -1 && chance(0.3)) {
                    int card;
                    const int roll = pick(0, 99);
                    if (roll < 4) {
                        card = UnknownCard(t.station);
                        ++presentedUnknown;
                    } else if (roll < 8) {
                        card = CardOf(t.station, kCardsPerTerminal - 1);
                        ++presentedLost;
                    } else {
                        card = CardOf(t.station, pick(0, kCardsPerTerminal - 2));
                    }
                    ++presented;
                    lastCard[t.station] = card;
                    given.insert(t.station);
                    const int count = ++cardCount[card];
                    sims[p]->Command("card " + std::to_string(t.address) + " " +
                                     std::to_string(card) + " --balance " +
                                     std::to_string(pick(0, 500000)) + " --count " +
                                     std::to_string(count) + " --month " + std::to_string(month));
                }
            }
        }

        // A card at a second terminal, on its own line or the other, while its own
        // terminal holds the record of paying it, not saved yet: for a third of the
        // payments. Until that record is saved it gets nothing there; after, it is paid
        // its next plan there as any card would be.
        for (int p = 0; p < kPorts; ++p)
            for (const auto& t : seen[p]) {
                if (t.pending == -1 || !lastCard.count(t.station) ||
                    secondChecked[t.station] == t.pending)
                    continue;
                secondChecked[t.station] = t.pending;
                if (!chance(0.33)) continue;
                std::vector<std::pair<int, const TermState*>> idle;
                for (int q = 0; q < kPorts; ++q)
                    for (const auto& u : seen[q])
                        if (u.station != t.station && u.presented == -1 && u.waiting == 0 &&
                            u.pending == -1 && !given.count(u.station))
                            idle.emplace_back(q, &u);
                if (idle.empty()) continue;
                const auto& [q, u] = idle[pick(0, static_cast<int>(idle.size()) - 1)];
                const int card = lastCard[t.station];
                lastCard[u->station] = card;
                given.insert(u->station);
                sims[q]->Command("card " + std::to_string(u->address) + " " + std::to_string(card) +
                                 " --balance " + std::to_string(pick(0, 500000)) + " --count " +
                                 std::to_string(++cardCount[card]) + " --month " +
                                 std::to_string(month));
                ++faults.byKind[q == p ? "card at a second terminal of its line"
                                       : "card at a terminal of the other line"];
            }

        // Terminal faults: about five a second, each on a terminal without one, for
        // a tenth of a second to a second and a half.
        for (auto it = faultUntil.begin(); it != faultUntil.end();) {
            if (now >= it->second) {
                sims[PortOf(it->first)]->Command("clear " + std::to_string(it->first));
                record(it->first);
                it = faultUntil.erase(it);
            } else {
                ++it;
            }
        }
        if (chance(0.05)) {
            const int station = pick(1, kTerminals);
            if (!faultUntil.count(station)) {
                // Damaged frames: a flipped bit on the strict line, where the check
                // bytes show it (on the default line only the record checks see a
                // flipped bit, and not in every field); a flood or a frame shifted by
                // a byte on either, which the framing refuses. On either, a terminal
                // that sends its record damaged the same way every time with right
                // check bytes, in its card, balance, amount or count: only the issue
                // in hand tells it.
                static const char* kinds[] = {"silent", "badhead",   "truncate", "garbage",
                                              "late",   "late-long", "flood",    "shift",
                                              "damage", "flip"};
                std::string kind = kinds[pick(0, PortOf(station) == 0 ? 9 : 8)];
                std::string cmd = "fault " + std::to_string(station) + " ";
                if (kind == "late") {
                    cmd +=
                        "late " + std::to_string(pick(2, 20));  // slow, still within the time-out
                } else if (kind == "late-long") {
                    if (latePastTimeout)
                        cmd += "late " + std::to_string(pick(300, 600));  // past the time-out
                    else
                        cmd += "late " + std::to_string(pick(40, 120));  // well within it
                } else if (kind == "badhead") {
                    const int first = pick(0, 255);
                    cmd += "badhead " + std::to_string(first == 0xA5 ? 0xAA : first);
                } else if (kind == "truncate") {
                    cmd += "truncate " + std::to_string(pick(1, 32));
                } else if (kind == "flood") {
                    cmd += "flood " + std::to_string(pick(11, 32));
                } else if (kind == "damage") {
                    // Frame bytes 15 to 24, but not the amount's high bits that would
                    // take it past MaxSubsidyMoney: such a record is set aside, which
                    // the test of that shows on its own.
                    int bit = pick(120, 195);
                    if (bit >= 180) bit += 4;
                    cmd += "damage " + std::to_string(bit) + " --state 2";
                } else {
                    cmd += kind;
                }
                sims[PortOf(station)]->Command(cmd);
                faultUntil[station] = now + milliseconds(pick(100, 1500));
                ++faults.byKind["terminal " + kind];
            }
        }
        // A line's device vanishes and comes back, now and then.
        if (chance(0.004)) {
            const int p = pick(0, kPorts - 1);
            if (!goneUntil[p]) {
                const int ms = pick(200, 800);
                sims[p]->Command("fault all gone " + std::to_string(ms));
                goneUntil[p] = now + milliseconds(ms);
                ++faults.byKind["device gone"];
            }
        }
        // The server: now and then it closes every connection, loses the answer of a
        // save that it committed, fails a save with an error, or answers a call late.
        if (server && chance(0.01)) {
            static const char* kinds[] = {"drop-all", "lost answer", "procedure error", "late"};
            const std::string kind = kinds[pick(0, 3)];
            if (kind == "drop-all")
                server->Control("drop-all");
            else if (kind == "lost answer")
                server->Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "action": "drop",
                                  "execute": true})");
            else if (kind == "procedure error")
                server->Fault(R"({"on": "rpc", "match": "ComPSubsidyMachine", "action": "error",
                                  "message": "Transaction was deadlocked", "number": 1205})");
            else
                server->Fault(R"({"on": "any", "action": "delay", "seconds": 0.3})");
            ++faults.byKind["server " + kind];
        }
        // The embedded database: now and then the next save commits and its answer is
        // lost (by a dropped connection or a time-out, in turn).
        if (lostAnswers && chance(0.01)) {
            lostAnswers->ArmNextSave();
            ++faults.byKind["database lost answer armed"];
        }
        // The database: in turn a writer holding the lock, the plans table renamed
        // away, the cards table renamed away; one at a time, every few seconds.
        if (lock || !renamed.empty()) {
            if (now >= dbFaultUntil) endDbFault();
        } else if (now >= nextDbFault && now + std::chrono::seconds(4) < end) {
            switch (dbFaultTurn++ % 3) {
                case 0:
                    lock = std::make_unique<ExclusiveLock>(w.dbPath);
                    ++faults.byKind["database locked"];
                    break;
                case 1:
                    renamed = "spSubsidyPlan";
                    break;
                case 2:
                    renamed = "ComSmartCard";
                    break;
            }
            if (!renamed.empty()) {
                db.MustExec("ALTER TABLE " + renamed + " RENAME TO " + renamed + "_away");
                ++faults.byKind["table renamed: " + renamed];
            }
            dbFaultUntil = now + milliseconds(pick(1200, 2500));
            nextDbFault = dbFaultUntil + milliseconds(pick(2000, 5000));
        }
        std::this_thread::sleep_for(milliseconds(10));
    }

    // Wind down: no more faults or cards; everything paid must be uploaded and acknowledged.
    endDbFault();
    for (int p = 0; p < kPorts; ++p) sims[p]->CommandSync("clear all");
    for (auto& [station, until] : faultUntil) record(station);
    faultUntil.clear();
    bool settled = false;
    std::vector<TermState> last[kPorts];
    const auto settleBy = SteadyClock::now() + std::chrono::seconds(60);
    while (!settled && SteadyClock::now() < settleBy) {
        settled = true;
        for (int p = 0; p < kPorts; ++p) {
            ASSERT_TRUE(BusState(*sims[p], last[p]));
            for (const auto& t : last[p]) {
                const Baseline& b = baseline[t.station];
                settled &= t.presented == -1 && t.waiting == 0 && t.pending == -1 &&
                           t.polls > b.polls && t.replies > b.replies;
            }
        }
        if (!settled) std::this_thread::sleep_for(milliseconds(20));
    }
    ReleaseEngine();
    const int answersLost = lostAnswers ? lostAnswers->Fired() : 0;
    lostAnswers.reset();

    LedgerSummary ledger = ReadLedgers({w.dir + "/ledger0.jsonl", w.dir + "/ledger1.jsonl"});
    Reconciliation r = Reconcile(db, ledger);

    std::printf("soak: %zu cards presented (%zu unknown to the database, %zu lost), %llu visits\n",
                presented, presentedUnknown, presentedLost,
                static_cast<unsigned long long>(display.visits.load()));
    std::printf("soak: faults injected %d:", faults.Total() + static_cast<int>(presentedUnknown));
    for (const auto& [k, v] : faults.byKind) std::printf(" %s %d,", k.c_str(), v);
    std::printf(" unknown card %zu\n", presentedUnknown);
    if (!onSqlServer) std::printf("soak: save answers lost after their commit %d\n", answersLost);
    std::printf(
        "soak: lookups %llu (failed %llu), saves %llu (failed %llu), uploads refused by the "
        "record checks %llu (%llu records), waiting for a second copy %llu, declined issues "
        "%zu (at a second terminal while the first record was not saved %zu), acknowledged "
        "%zu\n",
        static_cast<unsigned long long>(display.lookups.load()),
        static_cast<unsigned long long>(display.failedLookups.load()),
        static_cast<unsigned long long>(display.saves.load()),
        static_cast<unsigned long long>(display.failedSaves.load()),
        static_cast<unsigned long long>(display.refused.load()),
        static_cast<unsigned long long>(display.refusedLogged.load()),
        static_cast<unsigned long long>(display.unconfirmed.load()), ledger.declined,
        ledger.declinedElsewhere, ledger.acks);
    std::printf(
        "soak: transactions served %zu, faults injected %d, payments lost %zu, doubled %zu, "
        "bogus %zu\n",
        r.served, faults.Total() + static_cast<int>(presentedUnknown), r.lost, r.doubled, r.bogus);
    PrintReconciliation("soak", r);

    EXPECT_TRUE(settled)
        << "terminals still holding cards or records, or not polled after their faults";
    for (int p = 0; p < kPorts; ++p)
        for (const auto& t : last[p]) {
            const Baseline& b = baseline[t.station];
            EXPECT_GT(t.polls, b.polls)
                << "station " << t.station << " not polled after its faults";
            EXPECT_GT(t.replies, b.replies)
                << "station " << t.station << " not answered after its faults";
            EXPECT_EQ(t.pending, -1) << "station " << t.station << " still holds a record";
        }
    EXPECT_GT(r.served, 0u);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.doubled, 0u);
    EXPECT_EQ(r.bogus, 0u);
    EXPECT_EQ(r.mismatched, 0u);
    EXPECT_EQ(r.wrongPlan, 0u);
    EXPECT_EQ(r.wrongMonth, 0u);
    EXPECT_EQ(ledger.acks, r.served);
    if (!onSqlServer) {
        EXPECT_GT(answersLost, 0) << "no save lost its answer after its commit";
    }
    EXPECT_GT(ledger.declinedElsewhere, 0u)
        << "no card came to a second terminal while its first record was held back";

    // The event log: one save line per failed save, one lookup line per failed
    // lookup, and a lookup line for every card a terminal was told had failed.
    size_t saveLines = 0, lookupLines = 0, refusedLines = 0;
    std::map<int, size_t> lookupLinesByCard;
    const std::string kSave = "补助入库错误，CardID = ";
    const std::string kLookup = "查找补助错误，CardID = ";
    gatherLog();
    for (const auto& [key, m] : logSeen) {
        if (m.find(kSave) != std::string::npos) ++saveLines;
        if (m.find("补助记录不可信，未入库：") != std::string::npos) ++refusedLines;
        if (m.rfind(kLookup, 0) == 0) {
            ++lookupLines;
            ++lookupLinesByCard[std::atoi(m.c_str() + kLookup.size())];
        }
    }
    EXPECT_GT(display.failedSaves.load(), 0u) << "the fault mix never made a save fail";
    EXPECT_GT(display.failedLookups.load(), 0u) << "the fault mix never made a lookup fail";
    EXPECT_EQ(saveLines, display.failedSaves.load());
    EXPECT_EQ(lookupLines, display.failedLookups.load());
    // One line per refused record, however many of its copies came.
    EXPECT_EQ(refusedLines, display.refusedLogged.load());
    for (const auto& [card, n] : ledger.declinedLookupFailed)
        EXPECT_GE(lookupLinesByCard[card], n) << "card " << card;
    EXPECT_GT(ledger.declinedLookupFailed.size(), 0u);
    if (server) {
        EXPECT_EQ(server->Count({"unknown_text"}), 0u);
        EXPECT_EQ(server->Count({"server_fault"}), 0u);
    }
}

TEST(Soak, FaultsAndLoadLoseAndDoubleNoPayment) { RunSoak(false, 40); }

TEST(Soak, OnSqlServerFaultsAndLoadLoseAndDoubleNoPayment) { RunSoak(true, 30); }

TEST(Soak, PerLinePollersFaultsAndLoadLoseAndDoubleNoPayment) { RunSoak(false, 30, true); }

// The pollers of the lines share the one connection to the server, which drops, times
// out and loses answers under them.
TEST(Soak, OnSqlServerPerLinePollersFaultsAndLoadLoseAndDoubleNoPayment) {
    RunSoak(true, 30, true);
}

}  // namespace
