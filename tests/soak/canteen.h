#pragma once
// The canteen that the soak and the crash-restart test run: its terminals on two
// termsim lines and its cards and plans in the embedded database, and the one check
// that matters, every payment a terminal made against the records the database holds.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sqlite_file.h"
#include "termsim_process.h"

namespace soak {

constexpr int kTerminals = 64;
constexpr int kPorts = 2;
constexpr int kCardsPerTerminal = 10;
constexpr int kFirstCard = 1000;

// Station s (1..64) sits on port (s - 1) % 2 at bus address s: the two lines carry
// alternate stations, so a sweep moves from one line to the other at every visit.
inline int PortOf(int station) { return (station - 1) % kPorts; }

// Card c belongs to one terminal, so that a card comes to a second terminal only
// where the soak brings it there on purpose.
inline int CardOf(int station, int k) { return kFirstCard + (station - 1) * kCardsPerTerminal + k; }
inline int OwnerOf(int card) { return (card - kFirstCard) / kCardsPerTerminal + 1; }
// Card numbers that the database does not know: their lookups fail.
inline int UnknownCard(int station) { return 60000 + station; }
// One card per terminal is reported lost: its lookups answer 0x55 and nothing is paid.
inline bool IsLostCard(int card) {
    return (card - kFirstCard) % kCardsPerTerminal == kCardsPerTerminal - 1;
}

inline int SoakSeconds(int fallback) {
    const char* s = std::getenv("CORVANE_SOAK_SECONDS");
    if (!s || !*s) return fallback;
    int v = std::atoi(s);
    return v > 0 ? v : fallback;
}

// The roster, one person and card per card number, the lost cards, and for every
// person monthly plans going back `months` months, each one payable once.
inline void SeedCanteen(SqliteFile& db, int months, unsigned seed) {
    db.MustExec("BEGIN");
    db.MustExec("INSERT OR IGNORE INTO ComClient (ClientNo, ClientName) VALUES (1, 'WS1')");
    for (int s = 1; s <= kTerminals; ++s)
        db.MustExec(
            "INSERT INTO ComStationList (slStationNo, slStationName, slDescription, slCom485, "
            "slBaudRate, slSystemNo, slKind, ClientNo) VALUES (" +
            std::to_string(s) + ", 'T" + std::to_string(s) + "', '" + std::to_string(s) + "', " +
            std::to_string(PortOf(s)) + ", 19200, 1, 3, 1)");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> cents(100, 9999);
    for (int s = 1; s <= kTerminals; ++s)
        for (int k = 0; k < kCardsPerTerminal; ++k) {
            const int card = CardOf(s, k);
            const std::string pi = std::to_string(card);
            db.MustExec("INSERT INTO ComPersonInfo (piID, piName) VALUES (" + pi + ", 'P" + pi +
                        "')");
            db.MustExec("INSERT INTO ComSmartCard (scCardID, scCardNo, piID, scStatus) VALUES (" +
                        pi + ", 'NO" + pi + "', " + pi + ", " + (IsLostCard(card) ? "1" : "0") +
                        ")");
            // Amounts in whole hundredths, so that the terminal's amount is exact.
            const int amount = cents(rng);
            db.MustExec(
                "WITH RECURSIVE m(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM m WHERE k + 1 < " +
                std::to_string(months) +
                ") INSERT INTO spSubsidyPlan (piID, spDate, spPlanMoney) SELECT " + pi +
                ", strftime('%Y-%m', 'now', 'localtime', 'start of month', '-' || k || ' "
                "months'), " +
                std::to_string(amount) + " / 100.0 FROM m");
        }
    db.MustExec("COMMIT");
}

struct Payment {
    int station = 0;
    int64_t record = 0;
    int card = 0;
    int count = 0;
    int64_t amount = 0;  // hundredths
    int month = 0;       // of the plan the issue paid, as the terminal wrote it on the card
};

// The ledgers' "payment" lines, and how many "ack" and "declined" lines they hold.
struct LedgerSummary {
    std::vector<Payment> payments;
    size_t acks = 0;
    size_t declined = 0;
    std::map<int, size_t> declinedLookupFailed;  // card -> issues with status 0xAA
    // "Already received" (0x33) at a terminal that is not the card's own: the card came
    // there while its own terminal's record of paying it was not saved yet.
    size_t declinedElsewhere = 0;
};

inline LedgerSummary ReadLedgers(const std::vector<std::string>& paths) {
    using J = TermsimProcess;
    LedgerSummary out;
    for (const auto& path : paths)
        for (const auto& l : J::ReadLedger(path)) {
            const std::string ev = J::JsonString(l, "event");
            if (ev == "payment") {
                Payment p;
                p.station = static_cast<int>(J::JsonInt(l, "station"));
                p.record = J::JsonInt(l, "record");
                p.card = static_cast<int>(J::JsonInt(l, "card"));
                p.count = static_cast<int>(J::JsonInt(l, "count"));
                p.amount = J::JsonInt(l, "amount");
                p.month = static_cast<int>(J::JsonInt(l, "card_month"));
                out.payments.push_back(p);
            } else if (ev == "ack") {
                ++out.acks;
            } else if (ev == "declined") {
                ++out.declined;
                const int card = static_cast<int>(J::JsonInt(l, "card"));
                if (J::JsonInt(l, "status") == 0xAA) ++out.declinedLookupFailed[card];
                if (J::JsonInt(l, "status") == 0x33 && card >= kFirstCard &&
                    card < CardOf(kTerminals + 1, 0) &&
                    OwnerOf(card) != static_cast<int>(J::JsonInt(l, "station")))
                    ++out.declinedElsewhere;
            }
        }
    return out;
}

struct Reconciliation {
    size_t served = 0;   // payments the terminals made
    size_t stored = 0;   // records in the database
    size_t lost = 0;     // payments with no record
    size_t doubled = 0;  // records beyond one per payment, and records of no payment
    size_t mismatched =
        0;  // of them: a record under a payment's key with another card, count or amount
    size_t wrongPlan = 0;  // records whose amount is not the plan they marked paid
    // of the doubled: payments booked to another month's plan than the one they were
    // issued for, because that one had been paid already (one plan paid twice)
    size_t wrongMonth = 0;
    size_t bogus = 0;  // records that stand for no payment a terminal made
    std::vector<std::string> examples;
};

// Every payment of the ledgers must be in spSubsidyRecord exactly once, under its
// station and record address, with its card, card count and amount; no record may
// stand there that no terminal paid.
inline Reconciliation Reconcile(SqliteFile& db, const LedgerSummary& ledger) {
    Reconciliation r;
    r.served = ledger.payments.size();
    using Key = std::pair<int, int64_t>;
    std::map<Key, std::vector<std::vector<int64_t>>> rows;
    auto all = db.Rows(
        "SELECT srStationNo, srAddress, scCardID, srCardCount, CAST(round(srCost * 100) AS "
        "INTEGER), CAST(substr(p.spDate, 6, 2) AS INTEGER) "
        "FROM spSubsidyRecord r LEFT JOIN spSubsidyPlan p ON p.spID = r.spID");
    r.stored = all.size();
    for (auto& row : all) rows[{static_cast<int>(row[0]), row[1]}].push_back(row);
    std::set<Key> paid;
    auto note = [&](const std::string& s) {
        if (r.examples.size() < 10) r.examples.push_back(s);
    };
    for (const auto& p : ledger.payments) {
        Key k{p.station, p.record};
        if (!paid.insert(k).second) {
            note("the ledger holds station " + std::to_string(p.station) + " record " +
                 std::to_string(p.record) + " twice");
            continue;
        }
        auto it = rows.find(k);
        if (it == rows.end()) {
            ++r.lost;
            note("lost: station " + std::to_string(p.station) + " record " +
                 std::to_string(p.record) + " card " + std::to_string(p.card) + " amount " +
                 std::to_string(p.amount));
            continue;
        }
        const auto& row = it->second.front();
        if (row[2] != p.card || row[3] != p.count || row[4] != p.amount) {
            // Another card's record under this payment's key: the payment is lost and
            // the record stands for a payment that was not made here.
            ++r.mismatched;
            ++r.lost;
            ++r.doubled;
            ++r.bogus;
            note("station " + std::to_string(p.station) + " record " + std::to_string(p.record) +
                 ": card/count/amount " + std::to_string(row[2]) + "/" + std::to_string(row[3]) +
                 "/" + std::to_string(row[4]) + " in the database, " + std::to_string(p.card) +
                 "/" + std::to_string(p.count) + "/" + std::to_string(p.amount) + " paid");
        } else if (row[5] != p.month) {
            // The issue paid the plan of p.month; the record marked another one, which
            // it only does when that plan was paid already: the same plan paid twice.
            ++r.wrongMonth;
            ++r.doubled;
            note("station " + std::to_string(p.station) + " record " + std::to_string(p.record) +
                 ": card " + std::to_string(p.card) + " paid for month " + std::to_string(p.month) +
                 ", booked to the plan of month " + std::to_string(row[5]));
        }
        for (size_t i = 1; i < it->second.size(); ++i)
            note("a second record under station " + std::to_string(p.station) + " record " +
                 std::to_string(p.record) + ": card " + std::to_string(it->second[i][2]) +
                 " count " + std::to_string(it->second[i][3]) + " amount " +
                 std::to_string(it->second[i][4]));
        r.doubled += it->second.size() - 1;
    }
    for (const auto& [k, v] : rows)
        if (!paid.count(k)) {
            r.doubled += v.size();
            r.bogus += v.size();
            note("no such payment: station " + std::to_string(k.first) + " record " +
                 std::to_string(k.second) + " card " + std::to_string(v.front()[2]));
        }
    r.wrongPlan = static_cast<size_t>(db.Int(
        "SELECT count(*) FROM spSubsidyRecord r LEFT JOIN spSubsidyPlan p ON p.spID = r.spID "
        "WHERE p.spID IS NULL OR round(p.spPlanMoney * 100) <> round(r.srCost * 100) "
        "OR p.spDT IS NULL"));
    return r;
}

inline void PrintReconciliation(const char* title, const Reconciliation& r) {
    std::printf(
        "%s: payments served %zu, records stored %zu, lost %zu, doubled %zu, "
        "mismatched %zu, bogus %zu, records not matching their plan %zu, booked to another "
        "month %zu\n",
        title, r.served, r.stored, r.lost, r.doubled, r.mismatched, r.bogus, r.wrongPlan,
        r.wrongMonth);
    for (const auto& e : r.examples) std::printf("  %s\n", e.c_str());
    std::fflush(stdout);
}

inline std::vector<std::string> TermsimArgs(int port, const std::string& dir) {
    std::vector<std::string> a;
    for (int s = 1; s <= kTerminals; ++s)
        if (PortOf(s) == port) {
            a.push_back("--terminal");
            a.push_back(std::to_string(s) + ":" + std::to_string(s));
        }
    a.push_back("--ledger");
    a.push_back(dir + "/ledger" + std::to_string(port) + ".jsonl");
    a.push_back("--link");
    a.push_back(dir + "/com" + std::to_string(port + 1));
    return a;
}

}  // namespace soak
