#pragma once
// The card system's trimming rule: leading and trailing characters with codes 0 to
// 32 are removed; characters inside the text stay.
#include <string>
#include <string_view>

std::string TrimControl(std::string_view text);
