#pragma once
// The four poll timings, in milliseconds, from section "Delay Time" of the settings
// file. They are 16-bit values: what is read is cut to its low 16 bits and that
// value is what goes back to the file.
#include <cstdint>

extern uint16_t DelayWaitFor;   // "Delay WaitFor", longest wait on the pause event
extern uint16_t DelayTick;      // "Delay Tick", hold-off after the roster load
extern uint16_t DelayInterval;  // "Delay Interval", pause before each poll
extern uint16_t DelayWrite;     // "Delay Write", pause between request and reply

constexpr uint16_t kDefaultDelayWaitFor = 100;
constexpr uint16_t kDefaultDelayTick = 100;
constexpr uint16_t kDefaultDelayInterval = 50;
constexpr uint16_t kDefaultDelayWrite = 50;

// Reads the four values of SettingsFileName, with their defaults.
void ReadTimingSettings();
// Writes the four values to SettingsFileName. Throws IniWriteError.
void WriteTimingSettings();
// DelayWaitFor + DelayTick + DelayInterval + DelayWrite.
uint32_t TimingSettingsSum();
