#pragma once
// The lookup-list holder: nine name/number lists read from the card system's
// database. Most names end in their code in square brackets, so that a selection
// box can show the name and the program can take the code back out with
// SplitNameNo. The system number chooses the tables of the station and group lists.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "database/database.h"

inline constexpr int kDictListCount = 9;

// Captions of the nine lists, in list order.
extern const std::array<const char*, kDictListCount> DictCaptions;

// Every loaded list ends with these two entries, both numbered "0"; the last one is
// the choice that reloads the list.
inline constexpr const char* kDictUnknownName = " 未知 ";
inline constexpr const char* kDictRefreshName = " 刷新 ";

class TCvDict {
  public:
    // Loads all nine lists on SysData->Corvane. Errors of LoadList reach the caller.
    explicit TCvDict(int32_t listSystemNo);
    TCvDict(int32_t listSystemNo, sql::Connection& connection);

    // Reloads one list (0..8; other indexes do nothing). A query that cannot be
    // opened leaves the list as it was; an error while reading its rows is thrown.
    void LoadList(int index);

    int32_t ListSystemNo;
    std::array<std::vector<std::string>, kDictListCount> Names;    // display texts
    std::array<std::vector<std::string>, kDictListCount> Numbers;  // their numbers, as text

  private:
    sql::Connection& connection_;
};

// The query of list index for the system number; false where the list is not
// loaded at all (list 7 outside system 2).
bool DictListQuery(int index, int32_t systemNo, sql::Text& query);

// "name[code]": true with the text before the first "[" and the text between it and
// the first "]" when that "]" stands after the "[" with at least one character
// between them; otherwise false, empty name and "0". Nothing is trimmed.
bool SplitNameNo(const std::string& text, std::string& name, std::string& noText);
