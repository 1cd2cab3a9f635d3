#pragma once
// The four poll timings, in milliseconds, from section "Delay Time" of the settings
// file, held as 16-bit values and written back at the close as they are held.
#include <cstdint>

extern uint16_t DelayWaitFor;   // "Delay WaitFor", longest wait on the pause event
extern uint16_t DelayTick;      // "Delay Tick", hold-off after the roster load
extern uint16_t DelayInterval;  // "Delay Interval", pause before each poll
extern uint16_t DelayWrite;     // "Delay Write", pause between request and reply

constexpr uint16_t kDefaultDelayWaitFor = 100;
constexpr uint16_t kDefaultDelayTick = 100;
constexpr uint16_t kDefaultDelayInterval = 50;
constexpr uint16_t kDefaultDelayWrite = 50;

// The longest delay taken from the file. Three of the four are spent in every visit
// and all four in the close: 10 s each is far beyond what a line needs (the defaults
// are 50 and 100 ms), and keeps the close within 40 s.
constexpr int kMaxDelay = 10000;

// Reads the four values of SettingsFileName, with their defaults. A value outside 0 to
// kMaxDelay (a negative one above all) is refused: the default is used in its place,
// and the event log says so.
void ReadTimingSettings();
// Writes the four values to SettingsFileName. Throws IniWriteError.
void WriteTimingSettings();
// DelayWaitFor + DelayTick + DelayInterval + DelayWrite.
uint32_t TimingSettingsSum();
