#pragma once
// The text and the chart colour of each terminal status code 0..16; the status
// image img_task[code] has the same number.
#include <array>
#include <cstdint>
#include <string>

#include "engine/engine.h"

struct StatusColor {
    uint8_t r, g, b;
};

extern const std::array<std::string, kStatusCount> StatusNames;
extern const std::array<StatusColor, kStatusCount> StatusColors;

// The text of a code, "未知状态" for one outside the table (a corrupt byte must not
// index past it).
const std::string& StatusName(unsigned code);
