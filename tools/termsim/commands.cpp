/*
 * Turns one line of command text into calls on the bus. RunCommand splits it into words, Run picks
 * the command and checks its words, and the work is done by the bus itself or by a function handed
 * to ForTerminals for one terminal or all. A false result means the command was badly formed and
 * gives one message with its text; an address without a terminal is reported by the bus instead,
 * so that result is not passed on. Either way the commands after it still run.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "bus.h"
#include "options.h"

namespace termsim {
namespace {

using Words = std::vector<std::string>;

// The options after the card number of "card" and "record", into c and the rest.
bool ParseCardOptions(const Words& w, size_t from, Card& c, std::optional<uint32_t>* amount,
                      std::optional<uint32_t>* address) {
    // Options come in pairs, so an odd word at the end is refused. In "card 3 17 --tag 2 --balance
    // 500" the pairs start at words 3 and 5. A repeated option keeps its last value, and c may be
    // partly filled when false is returned, so callers then drop it.
    for (size_t i = from; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return false;
        const std::string& o = w[i];
        unsigned long x;
        if (o == "--tag" && ParseNumber(w[i + 1], 15, x))
            c.tag = static_cast<uint8_t>(x);
        else if (o == "--balance" && ParseNumber(w[i + 1], 0xFFFFFF, x))
            c.balance = static_cast<uint32_t>(x);
        else if (o == "--count" && ParseNumber(w[i + 1], 0xFFFF, x))
            c.count = static_cast<uint16_t>(x);
        else if (o == "--month" && ParseNumber(w[i + 1], 255, x))
            c.month = static_cast<uint8_t>(x);
        else if (amount && o == "--amount" && ParseNumber(w[i + 1], 0xFFFFFF, x))
            *amount = static_cast<uint32_t>(x);
        else if (address && o == "--address" && ParseNumber(w[i + 1], 0xFFFFFE, x))
            *address = static_cast<uint32_t>(x);
        else
            return false;
    }
    return true;
}

// fault ADDR|all KIND [ARG] [--times N] [--state S]
bool RunFault(Bus& bus, const Words& w) {
    if (w.size() < 3) return false;
    const std::string& kind = w[2];
    size_t i = 3;
    std::optional<unsigned long> arg;
    unsigned long v;
    // The argument is optional: a word that starts with "--" is already the first option. In
    // "fault 3 KIND 500 --times 2" the 500 is taken and the options start at word 4.
    if (i < w.size() && w[i].rfind("--", 0) != 0) {
        if (!ParseNumber(w[i], 3'600'000, v)) return false;
        arg = v;
        ++i;
    }
    // -1 means the option was not given.
    int times = -1, state = -1;
    for (; i + 1 < w.size(); i += 2) {
        if (w[i] == "--times" && ParseNumber(w[i + 1], 1'000'000, v) && v > 0)
            times = static_cast<int>(v);
        else if (w[i] == "--state" && ParseNumber(w[i + 1], 255, v))
            state = static_cast<int>(v);
        else
            return false;
    }
    // The loop stops early when a lone word is left, as in "--times" without a number; this
    // catches it.
    if (i != w.size()) return false;
    // This kind acts on the whole line and not on one terminal, so only "all" is accepted.
    if (kind == "gone") {
        if (w[1] != "all") return false;
        bus.Unplug();
        // Must follow Unplug, which clears any scheduled plug; the other way round the line would
        // stay away. Without an argument it returns after 1,000 ms.
        bus.PlugAfter(std::chrono::milliseconds(arg.value_or(1000)));
        return true;
    }
    std::optional<Fault> f = MakeFault(kind, arg);
    if (!f) return false;
    f->times = times;
    f->state = state;
    // Each terminal gets its own copy of the fault, replacing the one it had.
    bus.ForTerminals(w[1], [&](Terminal& t) { t.fault = *f; });
    return true;
}

bool Run(Bus& bus, const Words& w) {
    const std::string& cmd = w[0];
    unsigned long v;
    if (cmd == "quit") {
        bus.Quit();
    } else if (cmd == "sleep") {
        if (w.size() != 2 || !ParseNumber(w[1], 3'600'000, v)) return false;
        bus.SleepFor(std::chrono::milliseconds(v));
    } else if (cmd == "state") {
        bus.PrintState(w.size() > 1 ? w[1] : "");
    } else if (cmd == "card") {
        if (w.size() < 3 || !ParseNumber(w[2], 0xFFFF, v)) return false;
        Card c;
        c.number = static_cast<uint16_t>(v);
        // The null pointers make --amount and --address bad options here; only "record" takes
        // them.
        if (!ParseCardOptions(w, 3, c, nullptr, nullptr)) return false;
        bus.ForTerminals(w[1], [&](Terminal& t) { t.Present(c); });
    } else if (cmd == "record") {
        if (w.size() < 3 || !ParseNumber(w[2], 0xFFFF, v)) return false;
        Card c;
        c.number = static_cast<uint16_t>(v);
        std::optional<uint32_t> amount, address;
        // The amount has to be given, while the address may be missing and is then handed on
        // empty.
        if (!ParseCardOptions(w, 3, c, &amount, &address) || !amount) return false;
        bus.ForTerminals(w[1], [&](Terminal& t) {
            std::vector<LedgerEvent> events;
            // A terminal that already holds a record gets a message of its own, so with "all" the
            // others still take theirs.
            if (!t.HoldRecord(c, *amount, address, events))
                std::fprintf(stderr, "termsim: terminal %u holds a record already\n", t.Address());
            bus.Record(events, t);
        });
    } else if (cmd == "withdraw" && w.size() == 2) {
        bus.ForTerminals(w[1], [](Terminal& t) { t.Withdraw(); });
    } else if (cmd == "status") {
        if (w.size() != 3 || !ParseNumber(w[2], 255, v)) return false;
        bus.ForTerminals(w[1], [&](Terminal& t) { t.SetSubCode(static_cast<uint8_t>(v)); });
    } else if (cmd == "nextrecord") {
        if (w.size() != 3 || !ParseNumber(w[2], 0xFFFFFE, v)) return false;
        bus.ForTerminals(w[1], [&](Terminal& t) { t.SetNextRecord(static_cast<uint32_t>(v)); });
    } else if (cmd == "fault") {
        return RunFault(bus, w);
    } else if (cmd == "clear" && w.size() == 2) {
        // A default Fault replaces the current one, so its times and state go too.
        bus.ForTerminals(w[1], [](Terminal& t) { t.fault = Fault{}; });
    } else if (cmd == "noise" && (w.size() == 2 || w.size() == 3)) {
        if (w[1] == "off" && w.size() == 2) {
            bus.NoiseOff();
        } else if (w[1] == "on") {
            // Stays 0 when no rate is given, which NoiseOn takes as the line's own speed.
            v = 0;
            if (w.size() == 3 && !ParseNumber(w[2], 1'000'000, v)) return false;
            bus.NoiseOn(static_cast<uint32_t>(v));
        } else {
            return false;
        }
    } else if (cmd == "unplug" && w.size() == 1) {
        bus.Unplug();
    } else if (cmd == "plug" && w.size() == 1) {
        // A failure here is not a badly formed command, so it gets its own message and the result
        // stays true.
        if (!bus.Plug())
            std::fprintf(stderr, "termsim: cannot open the device again: %s\n",
                         std::strerror(errno));
    } else {
        return false;
    }
    return true;
}

}  // namespace

void RunCommand(Bus& bus, const std::string& text) {
    std::istringstream in(text);
    Words w;
    for (std::string s; in >> s;) w.push_back(s);
    // Blank lines and lines whose first word starts with "#" are skipped, so a script can hold
    // comments. The test for no words must come first, as w[0] would not exist.
    if (w.empty() || w[0][0] == '#') return;
    if (!Run(bus, w)) std::fprintf(stderr, "termsim: bad command: %s\n", text.c_str());
}

}  // namespace termsim
