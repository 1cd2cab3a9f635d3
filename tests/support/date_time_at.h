#pragma once
// A date-time written the way a test reads it: At(2024, 3, 15, 8, 30).
#include "platform/datetime.h"

inline DateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return DateTime{y, mo, d, h, mi, s, 0};
}
