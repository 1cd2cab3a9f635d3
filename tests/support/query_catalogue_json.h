#pragma once
// The service's query catalogue as the JSON that the TDS test server loads to answer each
// Transact-SQL text from its SQLite twin:
//
//   {"texts": [{"name": ..., "tsql": [pieces], "sqlite": [pieces]}, ...]}
//
// A piece is literal text, {"num": k} for a number that the service splices in (found by
// building the text with sentinel numbers), or {"param": "Name"} for a bound parameter,
// which travels as @P1, @P2 ... on the wire.
#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/odbc_text.h"
#include "database/query_catalogue.h"

namespace catalogue_json {

// Far outside any number the service splices in, and never part of a literal.
constexpr int kSentinel[] = {1987654301, 1987654302};

inline std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Literal text split at the sentinels: "text", {"num": k}, "text", ...
inline std::vector<std::string> NumberPieces(const std::string& text, int holes) {
    std::vector<std::string> pieces;
    std::string literal;
    for (size_t i = 0; i < text.size();) {
        bool hit = false;
        for (int k = 0; k < holes; ++k) {
            const std::string s = std::to_string(kSentinel[k]);
            if (text.compare(i, s.size(), s) == 0) {
                if (!literal.empty()) pieces.push_back(Json(literal));
                literal.clear();
                pieces.push_back("{\"num\": " + std::to_string(k) + "}");
                i += s.size();
                hit = true;
                break;
            }
        }
        if (!hit) literal += text[i++];
    }
    if (!literal.empty()) pieces.push_back(Json(literal));
    return pieces;
}

inline std::string Array(const std::vector<std::string>& pieces) {
    std::string out = "[";
    for (size_t i = 0; i < pieces.size(); ++i) out += (i ? ", " : "") + pieces[i];
    return out + "]";
}

// The Transact-SQL text as the ODBC back end sends it: each ":Name" a parameter.
inline std::string TsqlPieces(const std::string& text, int holes) {
    std::vector<std::string> names;
    const std::string wire = sql::RewriteParameters(text, names);
    std::vector<std::string> pieces;
    size_t start = 0, k = 0;
    for (size_t i = 0; i <= wire.size(); ++i) {
        if (i < wire.size() && wire[i] != '?') continue;
        for (auto& p : NumberPieces(wire.substr(start, i - start), holes)) pieces.push_back(p);
        if (i < wire.size()) {
            if (k >= names.size() || names[k].empty())
                throw std::runtime_error("a \"?\" that is no parameter in: " + text);
            pieces.push_back("{\"param\": " + Json(names[k++]) + "}");
        }
        start = i + 1;
    }
    return Array(pieces);
}

inline std::string QueryCatalogueJson() {
    std::ostringstream out;
    namespace q = sql::queries;
    struct Entry {
        std::string name;
        sql::Text text;
        int holes;
    };
    std::vector<Entry> entries = {
        {"Roster", q::Roster(kSentinel[0], kSentinel[1]), 2},
        {"GroupLevelNo", q::GroupLevelNo(kSentinel[0]), 1},
        {"FreeStations", q::FreeStations, 0},
        {"ServerTime", q::ServerTime, 0},
        {"ClientNoByName", q::ClientNoByName, 0},
        {"CardTypeInfo", q::CardTypeInfo, 0},
        {"PMark", q::PMark, 0},
        {"LookupPlaceholder", q::LookupPlaceholder, 0},
        {"RecordStored", q::RecordStored, 0},
    };
    std::set<std::string> seen;
    for (const auto& e : entries) seen.insert(e.text.tsql);
    for (int index = 0; index <= 8; ++index)
        for (int systemNo : {1, 2, 32, 64, 3})
            if (auto t = q::LookupList(index, systemNo); t && seen.insert(t->tsql).second)
                entries.push_back(
                    {"LookupList" + std::to_string(index) + "/" + std::to_string(systemNo), *t, 0});
    out << "{\"texts\": [\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out << "  {\"name\": " << Json(e.name)
            << ",\n   \"tsql\": " << TsqlPieces(e.text.tsql, e.holes) << ",\n   \"sqlite\": "
            << Array(NumberPieces(e.text.sqlite.empty() ? e.text.tsql : e.text.sqlite, e.holes))
            << "}" << (i + 1 < entries.size() ? "," : "") << "\n";
    }
    out << "]}\n";
    return out.str();
}

}  // namespace catalogue_json
