#pragma once
// The three stations the window tests show: two on COM1 at 19200 baud, one on COM3 at
// 9600, in two groups and "未分组", not connected and with a port error, so that the
// list, the chart and the details each have something of every kind to draw.
#include <vector>

#include "engine/station_table.h"

inline std::vector<TSubStations> SampleStations() {
    std::vector<TSubStations> s(3);
    s[0].StationNo = 1, s[0].PhysicalNo = 1, s[0].Com485 = 0, s[0].BaudRate = 19200;
    s[0].GroupName = "一楼[1]", s[0].Status = ssNoConnect;
    s[1].StationNo = 2, s[1].PhysicalNo = 2, s[1].Com485 = 0, s[1].BaudRate = 19200;
    s[1].GroupName = "未分组", s[1].Status = ssPortError;
    s[2].StationNo = 12, s[2].PhysicalNo = 3, s[2].Com485 = 2, s[2].BaudRate = 9600;
    s[2].GroupName = "二楼[2]", s[2].Status = ssNoConnect;
    return s;
}
