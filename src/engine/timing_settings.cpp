/*
 * Loads the poll delays from the settings file into globals, which hold the defaults until then,
 * and writes the globals back on request. Each value is range-checked on reading, and the refused
 * ones are gathered for a single log entry.
 */
#include "engine/timing_settings.h"

#include <vector>

#include "engine/log_messages.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"

uint16_t DelayWaitFor = kDefaultDelayWaitFor;
uint16_t DelayTick = kDefaultDelayTick;
uint16_t DelayInterval = kDefaultDelayInterval;
uint16_t DelayWrite = kDefaultDelayWrite;

namespace {
const char kSection[] = "Delay Time";

uint16_t ReadDelay(const IniFile& ini, const char* key, uint16_t def,
                   std::vector<RefusedDelay>& refused) {
    const int value = ini.ReadInteger(kSection, key, def);
    // The test is made on the full int, before the cast narrows it: 0 and 10000 are kept, 10001
    // gives the default.
    if (value >= 0 && value <= kMaxDelay) return static_cast<uint16_t>(value);
    // Cut to 16 bits, -1 would be a wait of 65 s in every visit and a close of minutes.
    refused.push_back({key, value, def});
    return def;
}
}  // namespace

void ReadTimingSettings() {
    IniFile ini(SettingsFileName);
    std::vector<RefusedDelay> refused;
    DelayWaitFor = ReadDelay(ini, "Delay WaitFor", kDefaultDelayWaitFor, refused);
    DelayTick = ReadDelay(ini, "Delay Tick", kDefaultDelayTick, refused);
    DelayInterval = ReadDelay(ini, "Delay Interval", kDefaultDelayInterval, refused);
    DelayWrite = ReadDelay(ini, "Delay Write", kDefaultDelayWrite, refused);
    // Logged once, after all four are read: separate entries within one millisecond would share a
    // key and replace each other.
    if (!refused.empty()) LogEngineError(DelaysOutOfRangeText(refused));
}

// A value refused on reading is overwritten in the file too, because the default now held is what
// gets written.
void WriteTimingSettings() {
    IniFile ini(SettingsFileName);
    ini.WriteInteger(kSection, "Delay WaitFor", DelayWaitFor);
    ini.WriteInteger(kSection, "Delay Tick", DelayTick);
    ini.WriteInteger(kSection, "Delay Interval", DelayInterval);
    ini.WriteInteger(kSection, "Delay Write", DelayWrite);
}

uint32_t TimingSettingsSum() {
    // Added in 32 bits, since four 16-bit values can reach 262140.
    return uint32_t{DelayWaitFor} + DelayTick + DelayInterval + DelayWrite;
}
