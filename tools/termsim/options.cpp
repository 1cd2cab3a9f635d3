/*
 * Turns argv into an Options value and holds the help text, which also documents the command
 * language. ParseArgs walks the arguments once from left to right, passing terminals to
 * ParseTerminal and numbers to ParseNumber. The first bad argument ends the walk with a message on
 * standard error and an empty result, which main turns into exit status 2. ParseNumber is shared
 * with the code that reads commands, so a change to what it accepts affects both.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "line.h"

namespace termsim {
namespace {

// Printed with fputs and not as a printf format, because the text contains percent signs. The
// defaults named here are set elsewhere and must be kept in step: 19200 in Options, and 0xAA,
// 1000, 0xA5 and 20 in MakeFault.
const char* kUsage = R"(usage: termsim [options]

Serves one serial line as a bus of subsidy terminals. Without --device it creates a
pseudo-terminal. The first line of standard output is the path that clients open
(the --link path when given, else the device), then commands are read from --script
and after it from standard input, until end of input, "quit" or SIGINT/SIGTERM.

options:
  --terminal ADDRESS:STATION  a terminal with this bus address and station number
                              (decimal, repeatable)
  --baud N                    line speed for --device and --line-time (19200)
  --device PATH               serve this serial device instead of a pseudo-terminal
  --link PATH                 keep a symbolic link PATH pointing at the current
                              pseudo-terminal (its name changes after "unplug"/"plug")
  --ledger FILE               append one JSON line per payment, declined issue and
                              acknowledged record
  --script FILE               run these commands first (same commands as stdin)
  --line-time                 pace the line at 10 bits a byte at --baud, both ways
  --echo                      send every received byte back, as a half-duplex adapter
                              that hears itself would
  --keep                      keep serving after standard input ends
  --help                      this text

Every reply ends with two check bytes: the 16-bit sum of all bytes before them, low
byte first; its header repeats the request's command and station and gives the
reply's length.

commands (ADDR is a bus address, "all" means every terminal; numbers are decimal
or 0x hexadecimal):
  card ADDR CARD [--tag N] [--balance CENTS] [--count N] [--month M]
                              present a card; polls answer state 1 with it until
                              the issue command; a second card waits its turn
  record ADDR CARD --amount CENTS [--balance CENTS] [--count N] [--address N]
                              the terminal holds a record of a payment made before
                              (as after a restart of the service): polls upload it
                              until it is acknowledged; the ledger shows the payment
  withdraw ADDR               take away the card in front if it is not paid yet
  status ADDR|all CODE        idle sub-code (0 standby, 1 alarm, 2 parameter error,
                              8 loss error, other: unknown)
  nextrecord ADDR N           address of the next record the terminal writes
  fault ADDR|all KIND [ARG] [--times N] [--state S]
                              KIND: silent | badhead [BYTE, default 0xAA] |
                              truncate [BYTES, default half the reply] | garbage |
                              late [MS, default 1000] | gone [MS, default 1000] |
                              flip [BIT, default a random one] | damage BIT |
                              shift [BYTE, default 0xA5] | flood [BYTES, default 20] |
                              deaf
                              ("gone" is for "all" only: the device closes and comes
                              back after MS; "flip" inverts bit BIT % 8 of reply byte
                              BIT / 8; "damage" does the same before the check bytes
                              are summed, so that they are right, as a terminal that
                              holds a damaged record sends it, the same every time;
                              "shift" puts BYTE in front of the reply; "deaf": an
                              issue request does not reach the terminal, which
                              neither pays nor answers it;
                              "flood" sends the first BYTES of the reply and then
                              random bytes, four replies long). --times N: only the
                              next N replies it applies to. --state S: only poll
                              replies of state S (0 idle, 1 card, 2 record).
  clear ADDR|all              remove the faults
  noise on [BYTES_PER_SECOND] random bytes on the line without a pause (default: as
                              many as --baud carries) until "noise off"; meanwhile
                              the terminals hear no request (the noise garbles it)
  noise off                   end the noise
  unplug                      close the device (a pseudo-terminal disappears)
  plug                        open it again (a new pseudo-terminal; --link follows it)
  state [ADDR]                print the state as one JSON line ("pending_output":
                              bytes scheduled but not yet sent, late replies too;
                              "speed": the speed its client set the line to)
  sleep MS                    wait before reading the next command (the bus is
                              served meanwhile)
  quit                        end
)";

// Adds one ADDRESS:STATION pair to o.terminals; "1:5" gives bus address 1 and station 5. On
// failure it prints the reason and leaves the list as it was.
bool ParseTerminal(const std::string& v, Options& o) {
    auto colon = v.find(':');
    unsigned long addr, st;
    // The split is at the first colon, so "1:5:6" fails because "5:6" is no number, and "1:" fails
    // because the station is empty. The short circuit matters: addr and st are set only when all
    // three tests pass. The limit of 0xFFFF makes the casts to 16 bits below lossless.
    if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), 0xFFFF, addr) ||
        !ParseNumber(v.substr(colon + 1), 0xFFFF, st)) {
        std::fprintf(stderr, "termsim: --terminal wants ADDRESS:STATION, not %s\n", v.c_str());
        return false;
    }
    // Bus addresses must be unique, compared by value, so "16:1" and "0x10:2" clash. Two terminals
    // may share a station number.
    for (auto& [ea, es] : o.terminals)
        if (ea == addr) {
            std::fprintf(stderr, "termsim: two terminals at bus address %lu\n", addr);
            return false;
        }
    o.terminals.emplace_back(static_cast<uint16_t>(addr), static_cast<uint16_t>(st));
    return true;
}

}  // namespace

// Writes out only on success, so a caller must not read it after false unless it set it before.
bool ParseNumber(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty()) return false;
    const char* p = s.c_str();
    int base = 10;
    // Only an explicit 0x prefix selects base 16, so "0x10" is 16 while "010" is 10 and not octal.
    // A bare "0x" is too short for this branch; it is read as decimal, stops at the x and is
    // refused below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoul would take "-5" and return it wrapped round to a huge value, so a sign in front of
    // the digits is refused first.
    if (*p == '\0' || *p == '-' || *p == '+') return false;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, base);
    // The end test refuses trailing characters as in "12ms", and also input without digits, where
    // end stays at the start. max itself is allowed: with 0xFFFF, 65535 passes and 65536 does not.
    if (errno || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// When an option is repeated the last value wins, except for --terminal, which adds to the list.
// No terminal at all is accepted here.
std::optional<Options> ParseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Acts as soon as it is reached: a bad argument before it still fails, while those after
        // it are not looked at.
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--line-time") {
            o.lineTime = true;
        } else if (a == "--echo") {
            o.echo = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--terminal" || a == "--baud" || a == "--device" || a == "--link" ||
                   a == "--ledger" || a == "--script") {
            // An empty value is refused because an empty string in Options means that the option
            // was not given: Line then makes a pseudo-terminal and Ledger writes nothing.
            if (i + 1 >= argc || !*argv[i + 1]) {
                std::fprintf(stderr, "termsim: %s needs a value\n", a.c_str());
                return std::nullopt;
            }
            // Steps past the value so that the loop does not read it as an option. It is taken as
            // it stands, even with leading dashes: "--script --echo" names a script called
            // "--echo".
            const std::string v = argv[++i];
            if (a == "--terminal") {
                if (!ParseTerminal(v, o)) return std::nullopt;
            } else if (a == "--baud") {
                unsigned long b;
                // The limit keeps the cast to 32 bits lossless; IsLineSpeed then decides, so 19200
                // passes and 19201 does not, even when only the pacing would use it.
                if (!ParseNumber(v, 4'000'000, b) || !IsLineSpeed(static_cast<uint32_t>(b))) {
                    std::fprintf(stderr, "termsim: unsupported --baud %s\n", v.c_str());
                    return std::nullopt;
                }
                o.baud = static_cast<uint32_t>(b);
            } else if (a == "--device") {
                o.device = v;
            } else if (a == "--link") {
                o.link = v;
            } else if (a == "--ledger") {
                o.ledger = v;
            } else {
                o.script = v;
            }
        } else {
            std::fprintf(stderr, "termsim: unknown option %s (see --help)\n", a.c_str());
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace termsim
