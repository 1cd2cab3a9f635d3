#pragma once
// The ledger: one JSON line per payment, declined issue and acknowledged record,
// appended to a file, so that a test can hold what the terminals paid against what
// the service saved. Each line is written whole and the file closed again, so that
// a reader never meets half a line of a simulator that is still running.
//
//   {"event":"payment","time":"2024-03-20 08:30:00.123","address":1,"station":5,
//    "card":4660,"tag":0,"status":238,"amount":1234,"balance":11234,"count":6,
//    "card_month":3,"record":16,"minute":28830,"month":3}
//
// "record" is -1 for a declined issue; "amount", "balance" are in hundredths.
#include <string>

#include "terminal.h"

namespace termsim {

class Ledger {
  public:
    explicit Ledger(std::string path) : path_(std::move(path)) {}
    // Nothing when no path was given.
    void Write(const LedgerEvent& e, const Terminal& t) const;

  private:
    std::string path_;
};

}  // namespace termsim
