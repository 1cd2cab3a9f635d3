#pragma once
// termsim's command line: which terminals, which line, and how it is paced.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace termsim {

struct Options {
    std::vector<std::pair<uint16_t, uint16_t>> terminals;  // bus address, station number
    uint32_t baud = 19200;
    std::string device;
    std::string link;
    std::string ledger;
    std::string script;
    bool lineTime = false;
    bool echo = false;
    bool keep = false;
};

// A number of the command line or of a command: decimal or 0x hexadecimal, no sign,
// at most max.
bool ParseNumber(const std::string& s, unsigned long max, unsigned long& out);

// The options of argv. Nothing, after a message on standard error, when they do not
// make sense; --help prints the usage and ends the program.
std::optional<Options> ParseArgs(int argc, char** argv);

}  // namespace termsim
