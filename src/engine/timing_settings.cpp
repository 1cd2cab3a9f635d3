#include "engine/timing_settings.h"

#include "ini_files/event_log.h"
#include "ini_files/ini_file.h"

uint16_t DelayWaitFor = kDefaultDelayWaitFor;
uint16_t DelayTick = kDefaultDelayTick;
uint16_t DelayInterval = kDefaultDelayInterval;
uint16_t DelayWrite = kDefaultDelayWrite;

namespace {
const char kSection[] = "Delay Time";
}

void ReadTimingSettings() {
    IniFile ini(SettingsFileName);
    DelayWaitFor =
        static_cast<uint16_t>(ini.ReadInteger(kSection, "Delay WaitFor", kDefaultDelayWaitFor));
    DelayTick = static_cast<uint16_t>(ini.ReadInteger(kSection, "Delay Tick", kDefaultDelayTick));
    DelayInterval =
        static_cast<uint16_t>(ini.ReadInteger(kSection, "Delay Interval", kDefaultDelayInterval));
    DelayWrite =
        static_cast<uint16_t>(ini.ReadInteger(kSection, "Delay Write", kDefaultDelayWrite));
}

void WriteTimingSettings() {
    IniFile ini(SettingsFileName);
    ini.WriteInteger(kSection, "Delay WaitFor", DelayWaitFor);
    ini.WriteInteger(kSection, "Delay Tick", DelayTick);
    ini.WriteInteger(kSection, "Delay Interval", DelayInterval);
    ini.WriteInteger(kSection, "Delay Write", DelayWrite);
}

uint32_t TimingSettingsSum() {
    return uint32_t{DelayWaitFor} + DelayTick + DelayInterval + DelayWrite;
}
