#include "site_data/lookup_lists.h"

#include <stdexcept>

#include "data_module/data_module.h"
#include "database/query_catalogue.h"
#include "platform/trim.h"

const std::array<const char*, kDictListCount> DictCaptions = {
    "证件类型", "卡类别", "职务", "部门", "消费站点", "存款站点", "消费分组", "考勤班组", "操作员"};

bool DictListQuery(int index, int32_t systemNo, sql::Text& query) {
    const std::optional<sql::Text> text = sql::queries::LookupList(index, systemNo);
    if (!text) return false;
    query = *text;
    return true;
}

TCvDict::TCvDict(int32_t listSystemNo) : TCvDict(listSystemNo, DataModule().Corvane) {}

TCvDict::TCvDict(int32_t listSystemNo, sql::Connection& connection)
    : ListSystemNo(listSystemNo), connection_(connection) {
    for (int i = 0; i < kDictListCount; ++i) LoadList(i);
}

void TCvDict::LoadList(int index) {
    sql::Text query;
    if (!DictListQuery(index, ListSystemNo, query)) return;
    sql::ResultSet rows;
    try {
        rows = connection_.Query(query);
    } catch (const std::exception&) {
        // A table this database lacks (lists of other systems) or a lost
        // connection: the list keeps what it had.
        return;
    }
    // The department and group lists keep their leading blanks: they indent the
    // tree levels.
    const bool keepBlanks = index == 3 || index == 6;
    // Filled aside and swapped in at the end, so that an error while reading rows
    // leaves the previous entries rather than half a list.
    std::vector<std::string> names, numbers;
    const size_t nameCol = rows.Empty() ? 0 : static_cast<size_t>(rows.ColumnIndex("iName"));
    const size_t noCol = rows.Empty() ? 0 : static_cast<size_t>(rows.ColumnIndex("iNo"));
    for (size_t r = 0; r < rows.RowCount(); ++r) {
        std::string name = rows.Field(r, nameCol).AsString();
        std::string no = rows.Field(r, noCol).AsString();
        if (!keepBlanks) {
            name = TrimControl(name);
            no = TrimControl(no);
        }
        names.push_back(std::move(name));
        numbers.push_back(std::move(no));
    }
    names.push_back(kDictUnknownName);
    numbers.push_back("0");
    names.push_back(kDictRefreshName);
    numbers.push_back("0");
    Names[index] = std::move(names);
    Numbers[index] = std::move(numbers);
}

bool SplitNameNo(const std::string& text, std::string& name, std::string& noText) {
    const size_t open = text.find('[');
    const size_t close = text.find(']');
    if (open != std::string::npos && close != std::string::npos && close >= open + 2) {
        name = text.substr(0, open);
        noText = text.substr(open + 1, close - open - 1);
        return true;
    }
    name.clear();
    noText = "0";
    return false;
}
