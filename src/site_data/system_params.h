#pragma once
// Process-wide settings: written once during start-up, only read afterwards.
#include <cstdint>
#include <string>

#include "platform/datetime.h"

class TCvDict;

extern int32_t SystemNo;        // 1 until LoadSystemParams
extern uint16_t ClientNo;       // 0 until LoadClientInfo
extern uint8_t CardVersion;     // 5
extern uint8_t CardArithmetic;  // 0
extern int32_t PMark;           // 2
extern float MaxCardMoney;      // 60000
extern float MaxSubsidyMoney;   // 6000
extern std::string UnitName;
extern DateTime PeriodBegin;
extern DateTime PeriodEnd;
extern uint8_t PeriodMonth;
extern TCvDict* LookupDict;  // none until created; freed at the release

// Reads one configuration value of the database with a default.
std::string GetConfigValue(const std::string& name, const std::string& def);
void LoadSystemParams(int32_t systemNo);

// The accounting period from the value of "sMonthDefine" and the current date:
// PeriodEnd today, PeriodMonth its month, PeriodBegin the first of the month for
// "1", the latest 26th on or before today for "2", today for anything else.
void SetAccountingPeriod(const std::string& monthDefine, const DateTime& now);
