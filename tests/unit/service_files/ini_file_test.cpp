/*
 * Checks how IniFile reads and writes a GBK settings file, from plain values to files that are
 * broken, shared or protected. Two tables, ReadCases and WriteCases, feed one parameterized test
 * each: it puts the given bytes on disk in a scratch folder, calls IniFile with UTF-8 names and
 * values, and compares the result with the expected value or the exact bytes of the file. The
 * later tests go beyond one caller and one good file: threads and processes that write at the same
 * time, files that may not be written, file modes, and malformed or oversized content. Failed
 * writes are expected to throw IniWriteError and leave the old file alone, while failed reads just
 * give the caller's default.
 */
#include "service_files/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gbk.h"
#include "scratch_folder.h"

namespace {

// The same six characters in two encodings, and the two must be changed together: this one is what
// callers pass and get back, kTitleGbk is what must stand in the file.
const std::string kTitle = "补助通讯服务";
const std::string kTitleGbk = "\xB2\xB9\xD6\xFA\xCD\xA8\xD1\xB6\xB7\xFE\xCE\xF1";

// ---------------------------------------------------------------- reading

struct ReadCase {
    // Becomes part of the gtest test name, so it may hold letters, digits and underscores only and
    // must be unique within its table.
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string section, key;
    // Exactly one of these is checked: the text read with default "<def>", or the
    // integer read with default -7.
    std::optional<std::string> text;
    // An expected -7 means that the default came back, so no case may store a real -7 in its file:
    // the two could not be told apart.
    std::optional<int> integer;
};

// gtest finds this by the type of its argument, so it must stay in the namespace of ReadCase.
// Failures then show the case name.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Ends right after the equals sign, so a case appends the raw value and its line end, or further
// lines.
const std::string kDelay = "[Delay Time]\r\nDelay WaitFor=";

std::vector<ReadCase> ReadCases() {
    // Builds an integer case; the empty text member keeps the string check from running. For
    // example "$64" gives the line "Delay WaitFor=$64", which must read as 6 * 16 + 4 = 100.
    auto num = [](const char* name, const std::string& value, int expected) {
        return ReadCase{name, kDelay + value + "\r\n", "Delay Time", "Delay WaitFor", {}, expected};
    };
    // Builds a text case, with the integer left unset. An expected "<def>" means that the key was
    // not found, while an expected "" means that it was found with an empty value.
    auto txt = [](const char* name, const std::string& file, const std::string& sec,
                  const std::string& key, const std::string& expected) {
        return ReadCase{name, file, sec, key, expected, {}};
    };
    // Numbers must fit 32 bits: "0xFFFFFFFF" fills them all and reads as -1, while "$100000000"
    // needs one bit more and gives the default. A number is taken whole or not at all, so "12a" is
    // not 12. In the NUL case the length 14 is spelled out because a string built from the bare
    // literal would end at the NUL: 5 bytes of "[A]" line, 7 of "k=ab", NUL and "cd", 2 of line
    // end.
    return {
        num("decimal", "250", 250),
        num("dollar_hex", "$64", 100),
        num("zero_x_hex", "0x64", 100),
        num("zero_X_hex_mixed_case", "0X1f", 31),
        num("plus_sign", "+12", 12),
        num("minus_sign", "-1", -1),
        num("minus_hex", "-$10", -16),
        num("hex_full_pattern_is_minus_one", "0xFFFFFFFF", -1),
        num("leading_zero_is_decimal", "070", 70),
        num("bare_0x_is_no_number", "0x", -7),
        num("bare_dollar_is_no_number", "$", -7),
        num("trailing_garbage", "12a", -7),
        num("bad_hex_digit", "0x1G", -7),
        num("empty_value", "", -7),
        num("blank_value", "   ", -7),
        num("sign_only", "-", -7),
        num("too_big_decimal", "99999999999", -7),
        num("too_many_hex_digits", "$100000000", -7),
        num("quoted_number", "\"42\"", 42),
        num("int32_min", "-2147483648", INT32_MIN),
        ReadCase{"missing_file", std::nullopt, "Delay Time", "Delay WaitFor", {}, -7},
        ReadCase{"missing_section", kDelay + "5\r\n", "Other", "Delay WaitFor", {}, -7},
        ReadCase{"missing_key", kDelay + "5\r\n", "Delay Time", "Delay Tick", {}, -7},
        ReadCase{"case_of_section_and_key", kDelay + "5\r\n", "DELAY TIME", "delay waitfor", {}, 5},
        ReadCase{"blanks_around_everything",
                 "  [ Delay Time ]  \r\n\t Delay WaitFor \t=\t 5 \t\r\n",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 5},
        ReadCase{"lf_line_ends",
                 "[Delay Time]\nDelay WaitFor=5\n",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 5},
        ReadCase{"cr_line_ends",
                 "[Delay Time]\rDelay WaitFor=5\r",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 5},
        ReadCase{"no_final_line_end",
                 "[Delay Time]\r\nDelay WaitFor=5",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 5},
        ReadCase{"key_of_next_section_is_not_ours",
                 "[A]\r\n[Delay Time]\r\n[B]\r\nDelay WaitFor=5\r\n",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 -7},
        ReadCase{"key_before_any_section",
                 "Delay WaitFor=5\r\n[Delay Time]\r\n",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 -7},
        ReadCase{"first_of_duplicate_keys",
                 kDelay + "1\r\nDelay WaitFor=2\r\n",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 1},
        ReadCase{"first_of_duplicate_sections",
                 kDelay + "1\r\n[delay time]\r\nDelay WaitFor=2\r\n",
                 "Delay Time",
                 "Delay WaitFor",
                 {},
                 1},
        txt("inner_blanks_stay", "[A]\r\nk =  two  words  \r\n", "A", "k", "two  words"),
        txt("double_quotes_stripped", "[A]\r\nk=\" padded \"\r\n", "A", "k", " padded "),
        txt("single_quotes_stripped", "[A]\r\nk='x'\r\n", "A", "k", "x"),
        txt("only_one_pair_stripped", "[A]\r\nk=\"\"x\"\"\r\n", "A", "k", "\"x\""),
        txt("unmatched_quotes_kept", "[A]\r\nk=\"x'\r\n", "A", "k", "\"x'"),
        txt("lone_quote_kept", "[A]\r\nk=\"\r\n", "A", "k", "\""),
        txt("empty_value_is_no_default", "[A]\r\nk=\r\n", "A", "k", ""),
        txt("line_without_equals_is_no_key", "[A]\r\nk\r\n", "A", "k", "<def>"),
        txt("equals_in_value", "[A]\r\nk=a=b\r\n", "A", "k", "a=b"),
        txt("gbk_value_as_utf8", "[A]\r\nk=" + kTitleGbk + "\r\n", "A", "k", kTitle),
        txt("gbk_section_and_key", "[" + kTitleGbk + "]\r\n" + kTitleGbk + "=1\r\n", kTitle, kTitle,
            "1"),
        // 0x81 0x41 and 0x81 0x61 are two different characters whose second bytes are
        // "A" and "a": folding case must not make them one.
        txt("second_gbk_byte_keeps_case", "[\x81\x41]\r\nk=1\r\n", GbkToUtf8("\x81\x61"), "k",
            "<def>"),
        txt("bracket_as_second_gbk_byte", "[\x81\x5D]\r\nk=1\r\n", GbkToUtf8("\x81\x5D"), "k", "1"),
        txt("section_with_inner_bracket", "[a]b]\r\nk=1\r\n", "a]b", "k", "1"),
        txt("value_stops_at_nul", std::string("[A]\r\nk=ab\0cd\r\n", 14), "A", "k", "ab"),
    };
}

// Holds no state; it only ties the cases to the test body, which makes a fresh folder for each
// case.
class IniRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, FollowsTheProfileRules) {
    const ReadCase& c = GetParam();
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    // With nullopt nothing is created, so IniFile gets a path where no file exists and must answer
    // with the default.
    if (c.file) WriteBytes(path, *c.file);
    IniFile ini(path);
    if (c.text) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), *c.text);
    }
    if (c.integer) {
        EXPECT_EQ(ini.ReadInteger(c.section, c.key, -7), *c.integer);
    }
    // Compares the raw bytes, so a read that tidied line ends or spelling on disk would be caught.
    if (c.file) {
        EXPECT_EQ(ReadBytes(path), *c.file) << "a read changed the file";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRead, ::testing::ValuesIn(ReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit counts the GBK bytes of the file, not the UTF-8 bytes returned. 2047 is odd and the
// Chinese value has two bytes per character, so 1023 whole characters (2046 bytes) fit, and the
// lead byte that would be number 2047 is dropped with its partner.
TEST(IniReadLimits, ValueIsCutAt2047BytesWithoutSplittingACharacter) {
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    std::string chinese;
    for (int i = 0; i < 1100; ++i) chinese += "\xB2\xB9";  // 2200 bytes of GBK
    WriteBytes(path, "[A]\r\nascii=" + std::string(3000, 'x') + "\r\nchinese=" + chinese +
                         "\r\nexact=" + std::string(2047, 'y') + "\r\n");
    IniFile ini(path);
    EXPECT_EQ(ini.ReadString("A", "ascii", ""), std::string(2047, 'x'));
    // A value of exactly the limit comes back whole; the cut begins with byte 2048.
    EXPECT_EQ(ini.ReadString("A", "exact", ""), std::string(2047, 'y'));
    std::string expected;
    for (int i = 0; i < 1023; ++i) expected += "补";
    EXPECT_EQ(ini.ReadString("A", "chinese", ""), expected);
}

TEST(IniReadBool, NonZeroIsTrueAndNoNumberGivesTheDefault) {
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    WriteBytes(path, "[A]\r\none=1\r\nzero=0\r\ntwo=2\r\nword=yes\r\n");
    IniFile ini(path);
    EXPECT_TRUE(ini.ReadBool("A", "one", false));
    // The default is the opposite of the expected answer, so the answer can only have come from
    // the file.
    EXPECT_FALSE(ini.ReadBool("A", "zero", true));
    EXPECT_TRUE(ini.ReadBool("A", "two", false));
    // A word is not a number, even "yes". Asking with both defaults shows that the default
    // decides, not the text.
    EXPECT_TRUE(ini.ReadBool("A", "word", true));
    EXPECT_FALSE(ini.ReadBool("A", "word", false));
    EXPECT_FALSE(ini.ReadBool("A", "missing", false));
}

// ---------------------------------------------------------------- writing

struct Write {
    std::string section, key, value;
};

struct WriteCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    // Made in this order through one IniFile, so a later write may replace the value of an earlier
    // one.
    std::vector<Write> writes;
    std::string after;  // exact bytes on disk
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

std::vector<WriteCase> WriteCases() {
    // A replaced line keeps the key's spelling from the file but loses the blanks around key and
    // value: " delay waitfor = 5 " becomes "delay waitfor=100". A new key goes after the last key
    // of its section, before the blank line that parts it from the next one. Line breaks turn into
    // blanks one for one, so CR LF gives two and a lone LF gives one: "a\r\n[B]\ny=1" is stored as
    // "a  [B] y=1".
    return {
        {"creates_missing_file",
         std::nullopt,
         {{"Delay Time", "Delay WaitFor", "100"}},
         "[Delay Time]\r\nDelay WaitFor=100\r\n"},
        {"replaces_in_place_keeping_spelling",
         "[Delay Time]\r\n delay waitfor = 5 \r\nDelay Tick=7\r\n",
         {{"DELAY TIME", "Delay WaitFor", "100"}},
         "[Delay Time]\r\ndelay waitfor=100\r\nDelay Tick=7\r\n"},
        {"appends_after_last_key_of_its_section",
         "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n",
         {{"a", "z", "3"}},
         "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n"},
        {"appends_to_empty_section",
         "[A]\r\n[B]\r\ny=2\r\n",
         {{"A", "z", "3"}},
         "[A]\r\nz=3\r\n[B]\r\ny=2\r\n"},
        {"adds_missing_section_at_end",
         "[A]\r\nx=1\r\n",
         {{"B", "y", "2"}},
         "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
        {"adds_to_empty_file", "", {{"B", "y", "2"}}, "[B]\r\ny=2\r\n"},
        {"line_ends_become_cr_lf", "[A]\nx=1\rw=0", {{"A", "x", "2"}}, "[A]\r\nx=2\r\nw=0\r\n"},
        {"writes_gbk",
         std::nullopt,
         {{kTitle, kTitle, kTitle}},
         "[" + kTitleGbk + "]\r\n" + kTitleGbk + "=" + kTitleGbk + "\r\n"},
        {"untouched_lines_keep_their_bytes",
         "; note\r\n[A]\r\nbad=\xFF\xFE\x80\x81\r\n",
         {{"A", "x", "1"}},
         "; note\r\n[A]\r\nbad=\xFF\xFE\x80\x81\r\nx=1\r\n"},
        {"series_of_writes",
         std::nullopt,
         {{"Select Group", "12", "3"},
          {"Select Group", "7", "1"},
          {"Delay Time", "Delay Tick", "100"},
          {"select group", "12", "0"}},
         "[Select Group]\r\n12=0\r\n7=1\r\n[Delay Time]\r\nDelay Tick=100\r\n"},
        // A line break in a value would forge a new section on disk.
        {"line_breaks_in_value_become_blanks",
         std::nullopt,
         {{"A", "x", "a\r\n[B]\ny=1"}},
         "[A]\r\nx=a  [B] y=1\r\n"},
        {"nothing_after_nul_is_written",
         std::nullopt,
         {{"A", std::string("k\0j", 3), std::string("v\0w", 3)}},
         "[A]\r\nk=v\r\n"},
    };
}

class IniWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWrite, ProducesTheExpectedFile) {
    const WriteCase& c = GetParam();
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    // An empty string still makes an empty file here, which is a different case from nullopt,
    // where the write has to create the file.
    if (c.before) WriteBytes(path, *c.before);
    IniFile ini(path);
    for (const Write& w : c.writes) ini.WriteString(w.section, w.key, w.value);
    EXPECT_EQ(ReadBytes(path), c.after);
    // What was written reads back.
    const Write& last = c.writes.back();
    // A value with line breaks is stored with blanks in their place and cannot read back equal, so
    // it is left out.
    if (last.value.find_first_of("\r\n") == std::string::npos) {
        // The value is expected up to its first NUL; without one, find gives npos and substr keeps
        // it whole. In the NUL case the key passed is still "k\0j", so reading has to cut names at
        // the NUL as writing does.
        EXPECT_EQ(ini.ReadString(last.section, last.key, "<def>"),
                  last.value.substr(0, last.value.find('\0')));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniWrite, ::testing::ValuesIn(WriteCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniWriteTyped, IntegersInDecimalAndBooleansAsOneOrZero) {
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    IniFile ini(path);
    ini.WriteInteger("D", "neg", -5);
    ini.WriteInteger("D", "big", 65535);
    ini.WriteBool("D", "t", true);
    ini.WriteBool("D", "f", false);
    // All four keys share one section and stand in the order in which they were first written.
    EXPECT_EQ(ReadBytes(path), "[D]\r\nneg=-5\r\nbig=65535\r\nt=1\r\nf=0\r\n");
    EXPECT_EQ(ini.ReadInteger("D", "neg", 0), -5);
}

// A write changes one key but must keep all the others, so it has to work from the file's current
// content. A write based on an older read would silently drop the keys that other threads added
// meanwhile.
TEST(IniConcurrency, WritesFromSeveralThreadsAreNeverLost) {
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    constexpr int kThreads = 6, kKeys = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own IniFile on the same path, so the exclusion cannot rest on a
            // member of one shared object.
            IniFile ini(path);
            for (int k = 0; k < kKeys; ++k) {
                // The step of 1000 keeps the threads' keys apart as long as kKeys is at most 1000:
                // thread 2 with k = 5 writes key 2005 with value 5. The read that follows only
                // adds readers to the race; its result does not matter.
                ini.WriteInteger("Select Group", std::to_string(t * 1000 + k), k);
                (void)ini.ReadInteger("Select Group", std::to_string(k), 0);
            }
        });
    for (auto& th : threads) th.join();
    IniFile ini(path);
    int found = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            found += ini.ReadInteger("Select Group", std::to_string(t * 1000 + k), -1) == k;
    // Stored values run from 0 up, so a lost key, read as the default -1, never counts. The full
    // count is 6 * 40 = 240.
    EXPECT_EQ(found, kThreads * kKeys);
}

// The same check across processes, where a mutex in ordinary memory would exclude nobody: the
// writers share only the file system.
TEST(IniConcurrency, WritesFromSeveralProcessesAreNeverLost) {
    ScratchFolder dir;
    const std::string path = dir / "shared.INI";
    // kKeys may not exceed 100, the step between the key ranges of two processes, or they would
    // overwrite each other's keys.
    constexpr int kProcs = 4, kKeys = 30;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which runs no destructors and no exit handlers: its copy
        // of the scratch folder object must not clean up while the others still write, and the
        // child must not go on with the rest of the test.
        if (pid == 0) {
            IniFile ini(path);
            for (int k = 0; k < kKeys; ++k)
                ini.WriteInteger("Data Source", std::to_string(p * 100 + k), k);
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    // All children must have ended before the file is counted. A child that was killed or left
    // with another code fails the test by itself, even if its keys are there.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    IniFile ini(path);
    int found = 0;
    for (int p = 0; p < kProcs; ++p)
        for (int k = 0; k < kKeys; ++k)
            found += ini.ReadInteger("Data Source", std::to_string(p * 100 + k), -1) == k;
    EXPECT_EQ(found, kProcs * kKeys);
}

// ---------------------------------------------------------------- failures

void ExpectUnableToWrite(IniFile& ini) {
    // EXPECT_THROW would check the type only; here the message must match too, with the file name
    // as the IniFile reports it. An error of another type is not caught and fails the test through
    // gtest.
    try {
        ini.WriteString("A", "x", "1");
        ADD_FAILURE() << "no error";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini.FileName());
    }
}

TEST(IniWriteFailure, MissingFolderOrADirectoryInTheWay) {
    ScratchFolder dir;
    IniFile inMissingFolder(dir / "no/such/folder/svc.ini");
    ExpectUnableToWrite(inMissingFolder);
    // The failed write must not have made the missing parent folders on its way.
    EXPECT_FALSE(FileExists(dir / "no"));

    ::mkdir((dir / "svc.ini").c_str(), 0755);
    IniFile isDirectory(dir / "svc.ini");
    ExpectUnableToWrite(isDirectory);
    // A directory in place of the file is no error for a read: the default comes back.
    EXPECT_EQ(isDirectory.ReadInteger("A", "x", 9), 9);
}

// Each case runs without root's rights, where modes are obeyed; the child reports by
// exit code: 0 = "Unable to write to <path>" was thrown, 1 = no error, 2 = other error.
int TryWriteUnprivileged(const std::string& path) {
    return RunUnprivileged([&] {
        IniFile ini(path);
        try {
            // The tests store x=1 beforehand, so a write that went through would show as x=2.
            ini.WriteString("A", "x", "2");
        } catch (const IniWriteError& e) {
            return std::string(e.what()) == "Unable to write to " + path ? 0 : 2;
        }
        // Reached only when the write threw nothing. Code 1 is thus the wanted result where a
        // write is allowed, and a failure where it must be refused.
        return 1;
    });
}

TEST(IniWriteFailure, ReadOnlyOrUnreadableFileIsLeftAsItWas) {
    // The GBK bytes are there so that a rewrite through a conversion that loses something would
    // show as well.
    const std::string before = "[A]\r\nx=1\r\nkeep=" + kTitleGbk + "\r\n";
    struct Case {
        const char* name;
        // The folder's mode matters because a writable folder lets a user replace a file that they
        // may not write; the first case demands that the file's own mode is respected all the
        // same. With 0222 the file could be written but its old content not read, so a write would
        // have to lose the other keys.
        mode_t fileMode, folderMode;
    } cases[] = {
        {"read-only file, writable folder", 0444, 0777},
        {"read-only file, read-only folder", 0444, 0555},
        {"unreadable file", 0222, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const std::string sub = dir / "app";
        ::mkdir(sub.c_str(), 0777);
        const std::string path = sub + "/svc.ini";
        // Written before the modes are narrowed. They are then set by chmod, which, unlike mkdir,
        // is not reduced by the umask, so each case gets exactly the modes in its row.
        WriteBytes(path, before);
        ::chmod(path.c_str(), c.fileMode);
        ::chmod(sub.c_str(), c.folderMode);
        EXPECT_EQ(TryWriteUnprivileged(path), 0);
        ::chmod(sub.c_str(), 0777);
        ::chmod(path.c_str(), 0644);
        // Read after the modes are widened again, since without root's rights the 0222 file could
        // not be opened here.
        EXPECT_EQ(ReadBytes(path), before);
    }
}

// A folder with mode 0555 admits no new file, so writing a temporary file and renaming it over the
// old one cannot work; the content has to change inside the existing file.
TEST(IniWriteFailure, WritableFileInReadOnlyFolderIsRewrittenInPlace) {
    ScratchFolder dir;
    const std::string sub = dir / "app";
    ::mkdir(sub.c_str(), 0777);
    const std::string path = sub + "/svc.ini";
    WriteBytes(path, "[A]\r\nx=1\r\n");
    ::chmod(path.c_str(), 0666);
    ::chmod(sub.c_str(), 0555);
    // Here 1 is success: the write returned without an error.
    EXPECT_EQ(TryWriteUnprivileged(path), 1);
    ::chmod(sub.c_str(), 0777);
    EXPECT_EQ(ReadBytes(path), "[A]\r\nx=2\r\n");
}

// The settings file linked by another user to a file of theirs: it is read, but no
// write goes through (closing would have appended "[Delay Time]" to it). The service's
// own link to its own file is written through and stays a link.
TEST(IniWriteFailure, LinkToAnotherUsersFileIsReadButNotWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    ScratchFolder dir;
    const std::string theirs = dir / "theirs.conf", path = dir / "svc.ini";
    const std::string before = "[Delay Time]\r\nDelay Tick=7\r\n";
    WriteBytes(theirs, before);
    // The target now belongs to another user than the one who runs the test, while the link itself
    // stays the caller's own.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), path.c_str()), 0);
    IniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("Delay Time", "Delay Tick", 100), 7);
    ExpectUnableToWrite(ini);
    EXPECT_EQ(ReadBytes(theirs), before);

    ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
    // Uses the IniFile made while the target was still foreign, so the owner has to be judged at
    // each write and not once in the constructor.
    ini.WriteInteger("Delay Time", "Delay Write", 50);
    EXPECT_EQ(ReadBytes(theirs), before + "Delay Write=50\r\n");
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and could not tell whether a plain file
    // had taken its place.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The settings file holds the data-server dialog's password copy: nobody but its
// owner may read it, also when an older one was readable by all.
TEST(IniFileRights, SettingsFileIsOwnerOnlyAndAnOlderWiderOneIsNarrowed) {
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    // A fixed umask makes the test independent of the caller's: with 022 a file created in the
    // ordinary way would get 0644, so 0600 can only come from the writer.
    const mode_t saved = ::umask(022);
    IniFile ini(path);
    ini.WriteString("Data Source", "Password", "0123456789ABCDEF");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // A write of an unrelated key must narrow the mode too, not only one that touches the
    // password.
    ini.WriteInteger("Delay Time", "Delay Tick", 100);
    ::umask(saved);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ini.ReadString("Data Source", "Password", ""), "0123456789ABCDEF");
}

// ---------------------------------------------------------------- hostile files

TEST(IniHostileFiles, AreReadAndWrittenWithoutLoss) {
    std::string binary;
    // 37 is odd, so the low byte runs through all 256 values before it repeats: 11, 48, 85 and so
    // on. 4096 bytes hold 16 such rounds, with NUL, line ends and brackets among them.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 37 + 11) & 0xFF);
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"invalid gbk", "[A]\r\nk=\xFF\x81\r\n\x80\xFE=\xFE\r\n"},
        {"line over 64 KiB", "[A]\r\nlong=" + std::string(200000, 'z') + "\r\nafter=1\r\n"},
        {"binary data", binary},
        {"nul bytes", std::string("[A]\0\r\n\0=\0\r\nk\0=1\r\n", 17)},
        {"lead byte at end of file", "[A]\r\nk=\xB2"},
        {"brackets only", "[\r\n]\r\n[]\r\n[[[]]]\r\n=\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const std::string path = dir / "svc.ini";
        WriteBytes(path, c.content);
        IniFile ini(path);
        (void)ini.ReadString("A", "k", "d");
        (void)ini.ReadInteger("A", "long", 1);
        (void)ini.ReadString("", "", "d");
        // The new section lands after the hostile content, so this also shows that a cut-off
        // character or a missing last line end does not swallow it.
        ini.WriteString("Probe", "written", kTitle);
        EXPECT_EQ(ini.ReadString("Probe", "written", ""), kTitle);
        // Every byte of the old content is still there, in the old order.
        const std::string after = ReadBytes(path);
        // Looks for the old bytes as a subsequence of the new file: each search starts after the
        // previous match, so order counts but added bytes are allowed. Old "[\r\n]" matches "[" at
        // 0, skips the line end and finds "]" at 3.
        size_t at = 0;
        for (char ch : c.content) {
            // Line ends are skipped because a write turns lone CR and LF into CR LF.
            if (ch == '\r' || ch == '\n') continue;
            at = after.find(ch, at);
            ASSERT_NE(at, std::string::npos) << "lost content";
            ++at;
        }
    }
}

TEST(IniHostileFiles, FifoOrOversizedFileGivesDefaultsAndIsNotReplaced) {
    ScratchFolder dir;
    const std::string fifo = dir / "fifo.ini";
    // Opening a FIFO to read normally blocks until a writer comes, so a plain open would hang the
    // test here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    IniFile ini(fifo);
    EXPECT_EQ(ini.ReadInteger("A", "x", 3), 3);  // returns at once, no writer needed
    EXPECT_THROW(ini.WriteString("A", "x", "1"), IniWriteError);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A sparse file far larger than any settings file.
    const std::string huge = dir / "huge.ini";
    WriteBytes(huge, "[A]\r\nx=1\r\n");
    // truncate lengthens the file to 300 MiB with a hole, which costs hardly any disk space; the
    // first ten bytes stay a valid section with x=1.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{300} << 20), 0);
    IniFile big(huge);
    // The default 7 comes back although x=1 stands at the very start: an oversized file is not
    // read in part.
    EXPECT_EQ(big.ReadInteger("A", "x", 7), 7);
    EXPECT_THROW(big.WriteString("A", "x", "2"), IniWriteError);
    ASSERT_EQ(::stat(huge.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t{300} << 20);
    std::ifstream head(huge, std::ios::binary);
    std::string first(10, '\0');
    // Ten bytes are the whole original text, five for each of its two lines.
    head.read(first.data(), 10);
    EXPECT_EQ(first, "[A]\r\nx=1\r\n");
}

TEST(IniHostileFiles, InvalidGbkReadsAsReplacementCharacters) {
    ScratchFolder dir;
    const std::string path = dir / "svc.ini";
    // The literal is split after \xFF because a hex escape takes in all hex digits that follow,
    // and "b" is one.
    WriteBytes(path,
               "[A]\r\nk=a\xFF"
               "b\r\nlong=" +
                   std::string(70000, 'q') + "\r\nafter=5\r\n");
    IniFile ini(path);
    // Only the bad byte becomes U+FFFD (EF BF BD in UTF-8); the "b" after it is kept and not taken
    // for its second byte.
    EXPECT_EQ(ini.ReadString("A", "k", ""),
              "a\xEF\xBF\xBD"
              "b");
    // A line of over 70000 bytes must not end the parsing: the key on the next line is still
    // found.
    EXPECT_EQ(ini.ReadInteger("A", "after", 0), 5);
}

}  // namespace
