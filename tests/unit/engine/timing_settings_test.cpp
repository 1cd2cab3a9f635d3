/*
 * Checks how the four polling delays are read from the settings file, range-checked, logged when
 * refused and written back. The delays and both file names are globals, so the fixture points the
 * names into a scratch folder and restores the default delays after each test. A test writes the
 * settings file, reads the delays through Read, then compares the globals and the log's entries.
 */
#include "engine/timing_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "event_log_file.h"
#include "scratch_folder.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"

namespace {

class TimingSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        SettingsFileName = dir_ / "svc.ini";
        LogFileName = dir_ / "svc.log";
    }
    void TearDown() override {
        // Closed while dir_ still exists, as members are destroyed only after TearDown.
        CloseEventLog();
        // These globals outlive the fixture, so a value left here would reach whichever test runs
        // next.
        DelayWaitFor = kDefaultDelayWaitFor;
        DelayTick = kDefaultDelayTick;
        DelayInterval = kDefaultDelayInterval;
        DelayWrite = kDefaultDelayWrite;
    }
    std::vector<int> Read() {
        ReadTimingSettings();
        return {DelayWaitFor, DelayTick, DelayInterval, DelayWrite};
    }
    // The entries' values, in file order.
    std::vector<std::string> LogMessages() {
        // Flushed first, so that entries not yet written out are in the file when it is read.
        EXPECT_TRUE(FlushEventLog()) << EventLogError();
        std::vector<std::string> out;
        for (auto& entry : EventLogFileEntries(LogFileName)) out.push_back(std::move(entry.second));
        return out;
    }
    ScratchFolder dir_;
};

// Turns the setting's text into the decimal number the log entry shows, using the profile parser
// so that hexadecimal input is covered too. Text that does not parse is expected to leave the 0.
int AsInteger(const std::string& text) {
    int v = 0;
    ParseProfileInteger(text, v);
    return v;
}

// What a site may have written by hand: a value outside 0 to 10000 ms is refused and
// logged, and its default takes its place; anything within is taken as it is.
TEST_F(TimingSettings, DelaysOutsideTheirRangeAreRefusedAndLogged) {
    auto readWaitFor = [&](const std::string& text) {
        WriteBytes(SettingsFileName, "[Delay Time]\r\nDelay WaitFor=" + text + "\r\n");
        // Emptied on every call, so LogMessages returns only what this one read logged.
        WriteBytes(LogFileName, "");
        const std::vector<int> read = Read();
        // The file names only Delay WaitFor, so the other three must come out at their defaults
        // even when that one is refused.
        EXPECT_EQ(std::vector<int>(read.begin() + 1, read.end()), (std::vector<int>{100, 50, 50}));
        return read[0];
    };
    // No number at all gives the default without a word, as for every setting.
    const std::pair<const char*, int> taken[] = {
        {"0", 0}, {"10000", 10000}, {"0x2710", 10000}, {"250", 250}, {"abc", 100}};
    for (const auto& [text, value] : taken) {
        SCOPED_TRACE(text);
        EXPECT_EQ(readWaitFor(text), value);
        EXPECT_EQ(LogMessages(), std::vector<std::string>{});
    }
    // -1 was cut to 65535 (65 s in every visit), 70000 to 4464.
    const char* refused[] = {"-1", "-100", "0xFFFFFFFF", "10001", "65535", "70000"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(readWaitFor(text), 100);
        EXPECT_EQ(LogMessages(),
                  std::vector<std::string>{
                      "设置文件 [Delay Time] 中的延时不在 0 至 10000 毫秒之间，改用默认值："
                      "Delay WaitFor = " +
                      std::to_string(AsInteger(text)) + " 改为 100。"});
    }
}

TEST_F(TimingSettings,
       EachRefusedDelayTakesItsOwnDefaultOneEntrySaysWhichAndTheCloseWritesThemBack) {
    // Four different bad values, so a message that pairs a delay with another one's value fails
    // the comparison.
    WriteBytes(SettingsFileName,
               "[Delay Time]\r\nDelay WaitFor=-1\r\nDelay Tick=-2\r\nDelay Interval=-3\r\n"
               "Delay Write=-4\r\n");
    EXPECT_EQ(Read(), (std::vector<int>{100, 100, 50, 50}));
    // 100 + 100 + 50 + 50, summed from the defaults now in force rather than from the refused
    // values.
    EXPECT_EQ(TimingSettingsSum(), 300u);  // the close pauses 300 ms, not 262 s
    EXPECT_EQ(LogMessages(),
              std::vector<std::string>{
                  "设置文件 [Delay Time] 中的延时不在 0 至 10000 毫秒之间，改用默认值："
                  "Delay WaitFor = -1 改为 100，Delay Tick = -2 改为 100，"
                  "Delay Interval = -3 改为 50，Delay Write = -4 改为 50。"});

    // Writes the delays held in the globals, so the file's negative values are replaced by the
    // defaults that Read put there.
    WriteTimingSettings();
    IniFile ini(SettingsFileName);
    // The fallback 0 differs from all four expected values, so a key missing from the file fails
    // instead of passing as its default.
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay WaitFor", 0), 100);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Tick", 0), 100);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Interval", 0), 50);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Write", 0), 50);
}

}  // namespace
