/*
 * Keeps the text and the chart colour of the status codes in two arrays with the same index, and
 * looks a text up without running past the table.
 */
#include "ui/status_tables.h"

namespace {
constexpr StatusColor kBlue{0, 0, 255};
constexpr StatusColor kMaroon{128, 0, 0};
constexpr StatusColor kGreen{0, 128, 0};
constexpr StatusColor kOlive{128, 128, 0};
constexpr StatusColor kYellow{255, 255, 0};
constexpr StatusColor kRed{255, 0, 0};
constexpr StatusColor kGrey{128, 128, 128};
}  // namespace

const std::array<std::string, kStatusCount> StatusNames = {
    "设备待机", "设置时间", "上载数据", "下载挂失", "发现卡片", "未知状态",
    "未知状态", "未知状态", "未知状态", "未知状态", "串口错误", "不能连接",
    "设备报警", "参数错误", "挂失错误", "感应错误", "未知错误",
};

const std::array<StatusColor, kStatusCount> StatusColors = {
    kBlue, kMaroon, kGreen, kOlive, kYellow, kRed, kRed, kRed, kRed,
    kRed,  kRed,    kGrey,  kRed,   kRed,    kRed, kRed, kRed,
};

const std::string& StatusName(unsigned code) {
    // A negative code arrives as a huge unsigned value and also gets entry 5, "未知状态".
    return code < StatusNames.size() ? StatusNames[code] : StatusNames[5];
}
