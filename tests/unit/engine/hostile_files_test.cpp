// Hostile files where the service reads its own: the settings file (the poll timings
// read when the thread is created and written back at closing), the event log
// (trimmed at start, appended to by the poller) and the store (the connection
// settings). Each file either yields the defaults or a clear error, and nothing the
// service writes leaves a file holding less than it held.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data_module/connection_settings.h"
#include "engine/timing_settings.h"
#include "platform/gbk.h"
#include "platform/store.h"
#include "service_files/event_log.h"
#include "service_files/ini_file.h"
#include "test_world.h"

namespace {

// The bytes are the same on each run: the standard fixes the sequence of mt19937 for a given seed,
// and no distribution, which could differ between libraries, stands in between.
std::string Binary(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// The lines of a file, without their ends: CR LF, CR and LF each end one.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            out.push_back(cur);
            cur.clear();
            // The LF of a CR LF pair is skipped here, or it would end a second, empty line.
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    // A last line without an end still counts, which matters for files cut short.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Every line of before that is not one the write replaced stands whole in after.
void ExpectKept(const std::string& before, const std::string& after,
                const std::string& replacedPrefix) {
    for (const auto& l : Lines(before)) {
        // An empty prefix means that no line may be replaced. It needs its own test, because every
        // line starts with the empty string and all of them would be skipped. The search below
        // asks only that a line's bytes occur somewhere, not in their old order or number.
        if (l.empty() || (!replacedPrefix.empty() && l.rfind(replacedPrefix, 0) == 0)) continue;
        EXPECT_NE(after.find(l), std::string::npos)
            << "line of " << l.size() << " bytes lost, starting "
            << testing::PrintToString(l.substr(0, 40));
    }
}

enum class File { Settings, EventLog, Store };

// One row serves all three kinds of file, and the fields that do not apply stay empty. A store row
// that sets storeError must fail to load; one that leaves it empty must load.
struct HostileCase {
    const char* name;
    File file;
    std::string content;
    // Settings: the four timings read. Store: the "Data Source" read, or the piece of
    // the error that must name what is wrong.
    std::vector<int> delays;
    std::optional<std::string> dataSource;
    std::optional<std::string> storeError;
};

// GoogleTest prints a parameter through this function, so a failure shows the case's name and not
// its content, which can be 70 KB or raw binary.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const std::string kConnKey = "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]";
// A second key beside the connection settings. The test looks for its COM1 value after a save, to
// see that writing one key leaves the others alone.
const std::string kPortsKey =
    "[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Ports]\r\n\"COM1\"=\"/dev/ttyUSB0\"\r\n";
// The order is WaitFor, Tick, Interval, Write, as in each row's delays and in the vectors the test
// builds.
const std::vector<int> kDefaults = {100, 100, 50, 50};

std::vector<HostileCase> Cases() {
    const std::string longValue(70 * 1024, 'x');
    const std::string goodStore = "REGEDIT4\r\n\r\n" + kConnKey +
                                  "\r\n\"Data Source\"=\"db-server\"\r\n"
                                  "\"Provider\"=\"SQLite\"\r\n\r\n" +
                                  kPortsKey;
    // A timing that is missing or out of range gives its own default and leaves the others as
    // read: WaitFor=0x20 alone gives 32, 100, 50, 50. The row with NUL bytes passes a length,
    // since a plain literal would end at its first NUL.
    return {
        {"settings_invalid_gbk",
         File::Settings,
         "[Delay Time]\r\nDelay WaitFor=0x20\r\n[Select Group]\r\n12=\x81\x20\xFF\xFE\x80\r\n"
         "\xFF\xFE=\xA1\r\n",
         {32, 100, 50, 50}},
        {"settings_line_over_64k",
         File::Settings,
         "[Select Group]\r\n5=" + longValue + "\r\n[Delay Time]\r\nDelay Tick=7\r\n",
         {100, 7, 50, 50}},
        {"settings_key_over_64k",
         File::Settings,
         "[Delay Time]\r\n" + longValue + "=1\r\nDelay Interval=9\r\n",
         {100, 100, 9, 50}},
        {"settings_binary", File::Settings, Binary(8192, 1), kDefaults},
        {"settings_binary_with_nul_before_keys",
         File::Settings,
         std::string("\0\0\0\xFF", 4) + "\r\n[Delay Time]\r\nDelay Write=3\r\n",
         {100, 100, 50, 3}},
        {"settings_values_out_of_range",
         File::Settings,
         "[Delay Time]\r\nDelay WaitFor=99999999999999999999\r\nDelay Tick=70000\r\nDelay "
         "Interval=-1\r\n",
         {100, 100, 50, 50}},
        {"log_invalid_gbk", File::EventLog, "[Error]\r\n20240320100000000=\x81\x20\xFF\r\n", {}},
        {"log_line_over_64k",
         File::EventLog,
         "[Error]\r\n20240320100000000=" + longValue + "\r\n",
         {}},
        {"log_binary", File::EventLog, Binary(8192, 2), {}},
        {"store_good_for_comparison", File::Store, goodStore, {}, "db-server"},
        {"store_value_of_wrong_type",
         File::Store,
         "REGEDIT4\r\n\r\n" + kConnKey + "\r\n\"Data Source\"=dword:00000001\r\n\r\n" + kPortsKey,
         {},
         {},
         "'Data Source'"},
        {"store_truncated_in_a_string",
         File::Store,
         goodStore.substr(0, goodStore.find("db-ser") + 6),
         {},
         {},
         "line 4"},
        {"store_truncated_in_the_key", File::Store, goodStore.substr(0, 30), {}, {}, "line 3"},
        {"store_binary", File::Store, Binary(4096, 3), {}, {}, "line"},
        {"store_invalid_gbk_text",
         File::Store,
         "REGEDIT4\r\n\r\n" + kConnKey + "\r\n\"Data Source\"=\"\x81\x20\xFF\"\r\n\r\n" + kPortsKey,
         {},
         "?",
         {}},
    };
}

class EngineHostileFiles : public ::testing::TestWithParam<HostileCase> {
  protected:
    // Both names are globals that outlive a test, so each case points them into its own folder
    // before anything is read or written.
    void SetUp() override {
        SettingsFileName = world.Path("subsidy-service.ini");
        LogFileName = world.Path("subsidy-service.log");
    }
    TestWorld world;
    // Must stay below world: members are initialised in the order of declaration, and this one
    // calls world.
    const std::string store = world.StoreFile();
};

TEST_P(EngineHostileFiles, GiveTheDefaultOrAClearErrorAndLoseNothing) {
    const HostileCase& c = GetParam();
    switch (c.file) {
        case File::Settings: {
            WriteBytes(SettingsFileName, c.content);
            ReadTimingSettings();
            EXPECT_EQ((std::vector<int>{DelayWaitFor, DelayTick, DelayInterval, DelayWrite}),
                      c.delays);
            // Closing writes the four values back into the same file.
            try {
                WriteTimingSettings();
            } catch (const IniWriteError& e) {
                // Refusing to write is an accepted outcome, provided that the message names the
                // file and the file is unchanged to the byte. The break then leaves the switch, as
                // there is nothing to read back.
                EXPECT_EQ(std::string(e.what()), "Unable to write to " + SettingsFileName);
                EXPECT_EQ(ReadBytes(SettingsFileName), c.content)
                    << "a refused write changed the file";
                break;
            }
            ReadTimingSettings();
            EXPECT_EQ((std::vector<int>{DelayWaitFor, DelayTick, DelayInterval, DelayWrite}),
                      c.delays)
                << "the values written back do not read back";
            // Lines starting with "Delay " are exempt because the write may replace them; 0x20,
            // for one, need not keep its spelling.
            ExpectKept(c.content, ReadBytes(SettingsFileName), "Delay ");
            break;
        }
        case File::EventLog: {
            WriteBytes(LogFileName, c.content);
            TrimEventLog(LogFileName);
            // Checked once after the trim and again after the append, so that a loss can be laid
            // to one of the two steps.
            ExpectKept(c.content, ReadBytes(LogFileName), "");
            const std::string message =
                "查找补助错误，CardID = 7, Subsidy Month in Card = 2024-03-01";
            WriteLogEntry(message);
            EXPECT_TRUE(FlushEventLog()) << EventLogError();
            const std::string after = ReadBytes(LogFileName);
            ExpectKept(c.content, after, "");
            // The message is UTF-8 in this source but GBK in the log, so it is converted before
            // the search.
            EXPECT_NE(after.find(Utf8ToGbk(message)), std::string::npos)
                << "the entry is not in the log";
            break;
        }
        case File::Store: {
            WriteBytes(store, c.content);
            ConnectionSettings s;
            std::optional<std::string> error;
            try {
                LoadConnectionSettings(s);
            } catch (const StoreError& e) {
                error = e.what();
            }
            if (c.storeError) {
                ASSERT_TRUE(error) << "read without an error";
                EXPECT_NE(error->find(*c.storeError), std::string::npos) << *error;
            } else {
                ASSERT_FALSE(error) << *error;
                // A data source of "?" asks only that the store loads; the text read from invalid
                // GBK is not compared with a fixed value.
                if (c.dataSource && *c.dataSource != "?") {
                    EXPECT_EQ(s.DataSource, *c.dataSource);
                }
            }
            // The dialog's confirmation writes the settings back.
            s.Password = "secret";
            try {
                // A refusal is swallowed here because the file itself is judged below. If a
                // readable store were refused, the password check at the end would still fail.
                SaveConnectionSettings(s);
            } catch (const StoreError&) {
            }
            const std::string after = ReadBytes(store);
            // A store that cannot be parsed must stay as it was, byte for byte. The dword row is
            // let through to the other branch: its error concerns one value of the wrong type, so
            // a save may rewrite that value but must keep the ports key.
            if (error && c.content.find("dword:") == std::string::npos) {
                EXPECT_EQ(after, c.content) << "a store that could not be read was rewritten";
            } else {
                // Other keys stay whole; the settings' own values may change.
                EXPECT_NE(after.find("\"COM1\"=\"/dev/ttyUSB0\""), std::string::npos)
                    << after.substr(0, 400);
                if (!error) {
                    ConnectionSettings again;
                    LoadConnectionSettings(again);
                    // Compared with what the first load gave and not with the row, so the invalid
                    // GBK row is also held to a stable round trip.
                    EXPECT_EQ(again.DataSource, s.DataSource);
                    EXPECT_EQ(again.Password, "secret");
                }
            }
            break;
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EngineHostileFiles, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
