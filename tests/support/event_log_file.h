#pragma once
// An event log as a test reads it back: the key and the message of each entry, the
// message in UTF-8, in file order. Section headers and lines without "=" are passed
// over; the caller flushes the writer first.
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/gbk.h"

inline std::vector<std::pair<std::string, std::string>> EventLogFileEntries(
    const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream f(path, std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto eq = line.find('=');
        if (line.empty() || line[0] == '[' || eq == std::string::npos) continue;
        out.emplace_back(line.substr(0, eq), GbkToUtf8(line.substr(eq + 1)));
    }
    return out;
}
