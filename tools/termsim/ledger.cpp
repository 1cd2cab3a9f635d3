/*
 * Appends one JSON line to the ledger file for each event passed to Write, with the card and
 * payment values from the event's record and the address and station from the terminal. The file
 * is opened and closed on every call, so no handle is kept between events. When it cannot be
 * opened, the reason goes to standard error and that event is not recorded.
 */
#include "ledger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace termsim {

void Ledger::Write(const LedgerEvent& e, const Terminal& t) const {
    if (path_.empty()) return;
    FILE* f = std::fopen(path_.c_str(), "a");
    if (!f) {
        std::fprintf(stderr, "termsim: cannot write ledger %s: %s\n", path_.c_str(),
                     std::strerror(errno));
        return;
    }
    const Record& r = e.record;
    std::fprintf(f,
                 "{\"event\":\"%s\",\"time\":\"%s\",\"address\":%u,\"station\":%u,\"card\":%u,"
                 "\"tag\":%u,\"status\":%u,\"amount\":%u,\"balance\":%u,\"count\":%u,"
                 "\"card_month\":%u,\"record\":%d,\"minute\":%u,\"month\":%u}\n",
                 e.kind.c_str(), NowLocal().text.c_str(), t.Address(), t.Station(), r.card.number,
                 r.card.tag, e.status, r.amount, r.card.balance, r.card.count, r.card.month,
                 e.kind == "declined" ? -1 : static_cast<int>(r.address), r.minute, r.month);
    // Closing flushes the line, which would otherwise wait in the stdio buffer.
    std::fclose(f);
}

}  // namespace termsim
