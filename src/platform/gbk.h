#pragma once
// The settings files, the event log and the workstation settings file are GBK;
// everything inside the program is UTF-8.
#include <string>
#include <string_view>

// A character that GBK cannot hold becomes "?". Never throws.
std::string Utf8ToGbk(std::string_view utf8);
// An invalid GBK byte sequence becomes U+FFFD. Never throws.
std::string GbkToUtf8(std::string_view gbk);
