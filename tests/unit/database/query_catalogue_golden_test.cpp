// The Transact-SQL texts go to the card system's server byte for byte: sites' servers,
// traces and DBA scripts know them by their exact bytes, so a change to one is a
// change a site sees. query_catalogue_golden.txt holds each text as the service sends it
// (one line per text: a name, a tab, the text with \r, \n, \t and \\ escaped); a list
// that is not loaded from the database stands as "(none)".
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "database/query_catalogue.h"

namespace {

namespace q = sql::queries;

std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        out += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

std::map<std::string, std::string> Golden() {
    std::ifstream in(CORVANE_SOURCE_DIR "/tests/unit/database/query_catalogue_golden.txt",
                     std::ios::binary);
    std::map<std::string, std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) texts[line.substr(0, tab)] = Unescape(line.substr(tab + 1));
    }
    return texts;
}

TEST(QueryCatalogueGolden, EveryTransactSqlTextIsSentAsItAlwaysWas) {
    const auto golden = Golden();
    ASSERT_EQ(golden.size(), 66u) << "the golden file is missing or cut short";
    std::map<std::string, std::string> now = {
        {"Roster(1,7)", q::Roster(1, 7).tsql},
        {"Roster(64,123)", q::Roster(64, 123).tsql},
        {"GroupLevelNo(5)", q::GroupLevelNo(5).tsql},
        {"GroupLevelNo(123456)", q::GroupLevelNo(123456).tsql},
        {"FreeStations", q::FreeStations.tsql},
        {"ServerTime", q::ServerTime.tsql},
        {"ClientNoByName", q::ClientNoByName.tsql},
        {"CardTypeInfo", q::CardTypeInfo.tsql},
        {"PMark", q::PMark.tsql},
        {"LookupPlaceholder", q::LookupPlaceholder.tsql},
        {"RecordStored", q::RecordStored.tsql},
    };
    for (int index = -1; index <= 9; ++index)
        for (int systemNo : {1, 2, 32, 64, 3}) {
            const auto t = q::LookupList(index, systemNo);
            now["LookupList(" + std::to_string(index) + "," + std::to_string(systemNo) + ")"] =
                t ? t->tsql : "(none)";
        }
    for (const auto& [name, text] : now) {
        auto it = golden.find(name);
        ASSERT_NE(it, golden.end()) << name;
        EXPECT_EQ(text, it->second) << name;
    }
    EXPECT_EQ(now.size(), golden.size());
}

TEST(QueryCatalogueGolden, ThirteenListTextsOfTheLookupLoading) {
    // Lists 0 to 8 for every system number: thirteen distinct Transact-SQL texts besides
    // the placeholder of a list a system does not have.
    std::map<std::string, int> distinct;
    for (int index = 0; index <= 8; ++index)
        for (int systemNo : {1, 2, 32, 64, 3})
            if (auto t = q::LookupList(index, systemNo); t && t->tsql != q::LookupPlaceholder.tsql)
                ++distinct[t->tsql];
    EXPECT_EQ(distinct.size(), 13u);
}

}  // namespace
