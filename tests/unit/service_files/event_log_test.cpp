#include "service_files/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/gbk.h"
#include "scratch_folder.h"
#include "service_files/ini_file.h"
#include "test_clock.h"

namespace {

std::string NumberedLines(int count, const char* end = "\r\n") {
    std::string s;
    for (int i = 1; i <= count; ++i) s += "line" + std::to_string(i) + end;
    return s;
}

size_t SplitCount(const std::string& crlfText) {
    size_t n = 0;
    for (size_t at = crlfText.find("\r\n"); at != std::string::npos;
         at = crlfText.find("\r\n", at + 2))
        ++n;
    return n;
}

std::string FirstLine(const std::string& crlfText) {
    return crlfText.substr(0, crlfText.find("\r\n"));
}

// The last line that is ended, without its end.
std::string LastLine(const std::string& crlfText) {
    if (crlfText.size() < 2) return "";
    const size_t end = crlfText.size() - 2;
    const size_t begin = crlfText.rfind("\r\n", end - 1);
    return crlfText.substr(begin == std::string::npos ? 0 : begin + 2,
                           end - (begin == std::string::npos ? 0 : begin + 2));
}

class EventLog : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFileName = dir_ / "svc.log";
        SetCurrentClock(&clock_);
    }
    void TearDown() override {
        CloseEventLog();
        SetCurrentClock(nullptr);
        LogFileName.clear();
    }
    // The log as a reader finds it once everything queued is written.
    std::string Written() {
        EXPECT_TRUE(FlushEventLog()) << EventLogError();
        return ReadBytes(LogFileName);
    }
    void At(int millisecond) { clock_.SetNow(DateTime{2026, 1, 2, 3, 4, 5, millisecond}); }

    ScratchFolder dir_;
    TestClock clock_{DateTime{2026, 1, 2, 3, 4, 5, 6}};
};

TEST(LogKey, SeventeenDigitsWithZeroPadding) {
    EXPECT_EQ(FormatLogKey(DateTime{2026, 1, 2, 3, 4, 5, 6}), "20260102030405006");
    EXPECT_EQ(FormatLogKey(DateTime{1999, 12, 31, 23, 59, 59, 999}), "19991231235959999");
    EXPECT_EQ(FormatLogKey(ZeroDateTime()), "18991230000000000");
    EXPECT_EQ(FormatLogKey(LocalNow()).size(), 17u);
}

TEST_F(EventLog, EntriesAreGbkLinesInSectionErrorInTimeOrder) {
    const std::string msg = "取得所有补助机的参数时出现错误。";
    WriteLogEntry(msg);
    At(7);
    WriteLogEntry("second");
    EXPECT_EQ(Written(), "[Error]\r\n20260102030405006=" + Utf8ToGbk(msg) +
                             "\r\n20260102030405007=second\r\n");
    EXPECT_EQ(IniFile(LogFileName).ReadString("Error", "20260102030405006", ""), msg);
}

// No entry replaces another: one whose millisecond is taken, by an entry before it or
// by one the log already holds, gets the next free millisecond, whether the writer
// takes the entries in one go or one after the other.
TEST_F(EventLog, EveryEntryKeepsAKeyOfItsOwn) {
    struct Step {
        int millisecond;
        const char* message;
        bool flushAfter;
    };
    struct Case {
        const char* name;
        std::string before;
        std::vector<Step> steps;
        std::string expected;
    } cases[] = {
        {"same millisecond, one after the other",
         "",
         {{6, "first", true}, {6, "second", true}},
         "[Error]\r\n20260102030405006=first\r\n20260102030405007=second\r\n"},
        {"same millisecond, queued together",
         "",
         {{6, "first", false}, {6, "second", false}, {6, "third", true}},
         "[Error]\r\n20260102030405006=first\r\n20260102030405007=second\r\n"
         "20260102030405008=third\r\n"},
        {"the next millisecond taken too",
         "",
         {{6, "first", false}, {6, "second", false}, {7, "third", true}},
         "[Error]\r\n20260102030405006=first\r\n20260102030405007=second\r\n"
         "20260102030405008=third\r\n"},
        {"clock set back onto an earlier entry",
         "",
         {{6, "first", true}, {7, "second", true}, {6, "third", true}},
         "[Error]\r\n20260102030405006=first\r\n20260102030405007=second\r\n"
         "20260102030405008=third\r\n"},
        {"a key an earlier run wrote",
         "[Error]\r\n20260102030405006=from before\r\n",
         {{6, "now", true}},
         "[Error]\r\n20260102030405006=from before\r\n20260102030405007=now\r\n"},
        {"carried into the next second",
         "[Error]\r\n20260102030405999=from before\r\n",
         {{999, "now", true}},
         "[Error]\r\n20260102030405999=from before\r\n20260102030406000=now\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(LogFileName, c.before);
        for (const Step& s : c.steps) {
            At(s.millisecond);
            WriteLogEntry(s.message);
            if (s.flushAfter) ASSERT_TRUE(FlushEventLog()) << EventLogError();
        }
        EXPECT_EQ(ReadBytes(LogFileName), c.expected);
    }
    // The end of a day, of a month and of a year carry too.
    WriteBytes(LogFileName, "");
    clock_.SetNow(DateTime{2025, 12, 31, 23, 59, 59, 999});
    WriteLogEntry("a");
    WriteLogEntry("b");
    EXPECT_EQ(Written(), "[Error]\r\n20251231235959999=a\r\n20260101000000000=b\r\n");
}

TEST_F(EventLog, WhileErrorIsTheLastSectionEntriesAreAddedAtTheEnd) {
    // Lines of other editors (LF ends, a last line without its end) stay as they were:
    // only what is added is written.
    struct Case {
        const char* name;
        std::string before, added;
    } cases[] = {
        {"crlf", "[Error]\r\n20250101000000001=old\r\n", "20260102030405006=new\r\n"},
        {"lf and no last line end", "[Delay Time]\nDelay Tick=5\n[error]\n20250101000000001=old",
         "\r\n20260102030405006=new\r\n"},
        {"blank lines at the end", "[Error]\r\n20250101000000001=old\r\n\r\n\n",
         "20260102030405006=new\r\n"},
        {"empty file", "", "[Error]\r\n20260102030405006=new\r\n"},
        {"no Error section", "[Delay Time]\nDelay Tick=5\n",
         "[Error]\r\n20260102030405006=new\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(LogFileName, c.before);
        WriteLogEntry("new");
        EXPECT_EQ(Written(), c.before + c.added);
        EXPECT_EQ(IniFile(LogFileName).ReadString("Error", "20260102030405006", ""), "new");
    }
}

TEST_F(EventLog, AnErrorSectionFollowedByAnotherGetsTheEntryInside) {
    WriteBytes(LogFileName, "[Error]\r\n20250101000000001=old\r\n[Other]\r\nk=v\r\n");
    WriteLogEntry("new");
    EXPECT_EQ(Written(),
              "[Error]\r\n20250101000000001=old\r\n20260102030405006=new\r\n[Other]\r\nk=v\r\n");
}

TEST_F(EventLog, EntriesCutOffFromTheirHeaderGetANewHeaderAtTheEnd) {
    // What trimming leaves when it has cut the "[Error]" line away.
    WriteBytes(LogFileName, "20250101000000001=old\r\n20250101000000002=older\r\n");
    WriteLogEntry("new");
    EXPECT_EQ(Written(),
              "20250101000000001=old\r\n20250101000000002=older\r\n[Error]\r\n"
              "20260102030405006=new\r\n");
}

TEST_F(EventLog, WhileRunningTheLogIsTrimmedByTheStartUpRule) {
    // A log at its limit: the header and 9999 entries.
    std::string full = "[Error]\r\n";
    for (int i = 0; i < 9999; ++i) full += std::to_string(20250101000000000LL + i) + "=old\r\n";
    WriteBytes(LogFileName, full);

    // One more line would make 10001: the first two go, 9999 stay, the header with them.
    At(100);
    WriteLogEntry("a");
    std::string log = Written();
    EXPECT_EQ(SplitCount(log), 9999u);
    EXPECT_EQ(FirstLine(log), "20250101000000001=old");
    EXPECT_EQ(LastLine(log), "20260102030405100=a");

    // Without its header the next entry adds one, and trimming makes room for both.
    At(101);
    WriteLogEntry("b");
    log = Written();
    EXPECT_EQ(SplitCount(log), 9999u);
    EXPECT_EQ(FirstLine(log), "20250101000000003=old");
    EXPECT_EQ(log.substr(log.size() - 30), "[Error]\r\n20260102030405101=b\r\n");
    EXPECT_EQ(IniFile(LogFileName).ReadString("Error", "20260102030405101", ""), "b");

    // A burst far beyond the limit leaves the newest lines only, never more than 10000.
    for (int i = 0; i < 12000; ++i) {
        clock_.SetNow(DateTime{2026, 1, 3, 0, i / 60000, (i / 1000) % 60, i % 1000});
        WriteLogEntry("burst " + std::to_string(i));
        if (i % 997 == 0) EXPECT_LE(SplitCount(ReadBytes(LogFileName)), 10000u);
    }
    log = Written();
    EXPECT_EQ(SplitCount(log), 9999u);
    // Entries the full queue dropped meanwhile are counted after it.
    EXPECT_NE(log.find("=burst 11999\r\n"), std::string::npos);
}

TEST_F(EventLog, WriteLogEntryNeverWaitsForTheFile) {
    // The profile lock is what every operation on the file holds; a writer in the
    // middle of a long rewrite holds it too.
    std::unique_lock fileBusy(ProfileFileMutex());
    auto call = std::async(std::launch::async, [] { WriteLogEntry("while the file is busy"); });
    const bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    fileBusy.unlock();
    call.wait();
    EXPECT_TRUE(returned) << "WriteLogEntry waited for the file";
    EXPECT_EQ(Written(), "[Error]\r\n20260102030405006=while the file is busy\r\n");
}

TEST_F(EventLog, AnUnwritableLogKeepsItsEntriesUntilItCanBeWritten) {
    LogFileName = dir_ / "later/svc.log";
    for (int i = 0; i < 3; ++i) {
        At(10 + i);
        WriteLogEntry("entry " + std::to_string(i));
    }
    EXPECT_FALSE(FlushEventLog());
    EXPECT_EQ(EventLogError(), "Unable to write to " + LogFileName);

    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "later"));
    EXPECT_TRUE(FlushEventLog());
    EXPECT_EQ(EventLogError(), "");
    EXPECT_EQ(ReadBytes(LogFileName),
              "[Error]\r\n20260102030405010=entry 0\r\n20260102030405011=entry 1\r\n"
              "20260102030405012=entry 2\r\n");
}

TEST_F(EventLog, WhatWaitsIsBoundedByTheLogsSizeAndTheOldestGoFirst) {
    LogFileName = dir_ / "later/svc.log";
    const uint64_t droppedBefore = EventLogDroppedEntries();
    for (int i = 0; i < 10250; ++i) {
        clock_.SetNow(DateTime{2026, 1, 3, 0, 0, i / 1000, i % 1000});
        WriteLogEntry("entry " + std::to_string(i));
    }
    EXPECT_FALSE(FlushEventLog());
    EXPECT_EQ(EventLogDroppedEntries() - droppedBefore, 250u);

    // The writer may find the folder before the flush asks it to: the clock is set first,
    // and a flush that still fails lets any attempt begun before it (whose notice would
    // carry the earlier time) end before the folder is there.
    clock_.SetNow(DateTime{2026, 1, 3, 0, 0, 20, 0});
    EXPECT_FALSE(FlushEventLog());
    ASSERT_TRUE(std::filesystem::create_directory(dir_ / "later"));
    EXPECT_TRUE(FlushEventLog()) << EventLogError();
    // The header, 10000 entries and the count of what was dropped, said when writing
    // works again: trimming keeps the newest 9999 lines.
    std::string log = ReadBytes(LogFileName);
    EXPECT_EQ(SplitCount(log), 9999u);
    const std::string notice =
        "20260103000020000=" + Utf8ToGbk("有 250 条事件未能及时写入事件日志，已丢失。");
    EXPECT_EQ(FirstLine(log), "20260103000000252=entry 252");
    EXPECT_EQ(LastLine(log), notice);
    EXPECT_NE(log.find("\r\n20260103000010249=entry 10249\r\n" + notice), std::string::npos);

    // Said once: the entries after it bring no second count.
    clock_.SetNow(DateTime{2026, 1, 3, 0, 0, 21, 0});
    WriteLogEntry("later");
    log = Written();
    EXPECT_EQ(LastLine(log), "20260103000021000=later");
    EXPECT_EQ(log.find(notice), log.rfind(notice));
    EXPECT_EQ(log.find(Utf8ToGbk("未能及时写入")), log.rfind(Utf8ToGbk("未能及时写入")));
}

TEST_F(EventLog, WhatCannotBeWrittenAtTheCloseIsDroppedAndTheWriterStartsAgainLater) {
    LogFileName = dir_ / "none/svc.log";
    const uint64_t droppedBefore = EventLogDroppedEntries();
    WriteLogEntry("lost");
    CloseEventLog();
    EXPECT_EQ(EventLogDroppedEntries() - droppedBefore, 1u);

    LogFileName = dir_ / "svc.log";
    WriteLogEntry("after the close");
    EXPECT_EQ(Written(), "[Error]\r\n20260102030405006=after the close\r\n");
}

TEST_F(EventLog, TheEndOfTheProcessWritesEverythingThatWaits) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0; i < 2000; ++i) {
            clock_.SetNow(DateTime{2026, 1, 3, 0, 0, i / 1000, i % 1000});
            WriteLogEntry("entry " + std::to_string(i));
        }
        std::exit(0);  // a normal end: no flush but the one at exit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string log = ReadBytes(LogFileName);
    EXPECT_EQ(SplitCount(log), 2001u);
    EXPECT_EQ(FirstLine(log), "[Error]");
    EXPECT_EQ(LastLine(log), "20260103000001999=entry 1999");
}

TEST(TrimEventLog, KeepsTheLastLinesByCount) {
    struct Case {
        int lines;
        int firstKept;  // number of the first line that stays
    } cases[] = {{0, 1}, {1, 1}, {9999, 1}, {10000, 1}, {10001, 3}, {25000, 15002}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ScratchFolder dir;
        const std::string path = dir / "svc.log";
        WriteBytes(path, NumberedLines(c.lines));
        TrimEventLog(path);
        std::string expected;
        for (int i = c.firstKept; i <= c.lines; ++i)
            expected += "line" + std::to_string(i) + "\r\n";
        EXPECT_EQ(ReadBytes(path), expected);
    }
}

TEST(TrimEventLog, EveryLineEndBecomesCrLf) {
    struct Case {
        std::string before, after;
    } cases[] = {
        {"a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd\r\n"},
        {"a\r\n\r\nb\n\nc\r\rd", "a\r\n\r\nb\r\n\r\nc\r\n\r\nd\r\n"},
        {std::string("\xB2\xB9\xFF\x00x\n", 6), std::string("\xB2\xB9\xFF\x00x\r\n", 7)},
        {"\n", "\r\n"},
    };
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string path = dir / "svc.log";
        WriteBytes(path, c.before);
        TrimEventLog(path);
        EXPECT_EQ(ReadBytes(path), c.after);
    }
    // Mixed ends count as lines too: 10001 lines of LF and CR lose their first two.
    ScratchFolder dir;
    const std::string path = dir / "svc.log";
    WriteBytes(path, NumberedLines(5000, "\n") + NumberedLines(5001, "\r"));
    TrimEventLog(path);
    EXPECT_EQ(ReadBytes(path).substr(0, 9), "line3\r\nli");
    EXPECT_EQ(SplitCount(ReadBytes(path)), 9999u);
}

TEST(TrimEventLog, CutFallsRightAfterMixedLineEnds) {
    struct Case {
        std::string head;
        size_t headLines;
    } cases[] = {{"a\r\nb\rc\n", 3}, {"a\r\r\n", 2}, {"\n\r\r\n\r", 4}};
    for (const Case& c : cases) {
        ScratchFolder dir;
        const std::string path = dir / "svc.log";
        WriteBytes(path, c.head + NumberedLines(9999));
        TrimEventLog(path);
        EXPECT_EQ(ReadBytes(path), NumberedLines(9999)) << c.headLines << " head lines";
    }
}

TEST(TrimEventLog, MissingLogIsCreatedEmpty) {
    ScratchFolder dir;
    const std::string path = dir / "svc.log";
    TrimEventLog(path);
    ASSERT_TRUE(FileExists(path));
    EXPECT_EQ(ReadBytes(path), "");
}

TEST(TrimEventLog, FailuresThrowWithThePath) {
    ScratchFolder dir;
    const std::string missingFolder = dir / "none/svc.log";
    try {
        TrimEventLog(missingFolder);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(missingFolder), std::string::npos) << e.what();
    }
    const std::string directory = dir / "adir.log";
    ::mkdir(directory.c_str(), 0755);
    EXPECT_THROW(TrimEventLog(directory), std::runtime_error);

    // A log that can be read but not rewritten stops start-up as well.
    const std::string path = dir / "svc.log";
    WriteBytes(path, "a\n");
    ::chmod(path.c_str(), 0444);
    const int rc = RunUnprivileged([&] {
        try {
            TrimEventLog(path);
        } catch (const std::runtime_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ReadBytes(path), "a\n");
}

// The log linked by another user to a file of theirs choosing (here a copy of
// /etc/passwd, which CR LF line ends would break): start-up stops with a text that
// says what is wrong and what to do, and neither the file nor the link is touched;
// nor does a later entry go through. The service's own link to its own file is fine.
TEST(TrimEventLog, LinkToAnotherUsersFileIsRefusedAndNothingIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2:bin:/bin:/bin/false\n";
    struct Case {
        const char* what;
        uid_t linkOwner, fileOwner;
        bool fileExists;
        const char* told;
    } cases[] = {
        {"our link to their file", 0, 65534, true, "而该文件属于另一个用户（uid 65534）"},
        {"their link to our file", 65534, 0, true, "是另一个用户（uid 65534）的符号链接"},
        {"their link to nothing yet", 65534, 0, false, "是另一个用户（uid 65534）的符号链接"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder dir;
        const std::string target = dir / "passwd", path = dir / "svc.log";
        if (c.fileExists) {
            WriteBytes(target, passwd);
            ASSERT_EQ(::chown(target.c_str(), c.fileOwner, c.fileOwner), 0);
        }
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(::lchown(path.c_str(), c.linkOwner, c.linkOwner), 0);
        try {
            TrimEventLog(path);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("事件日志 " + path + " 是"), std::string::npos) << text;
            EXPECT_NE(text.find(c.told), std::string::npos) << text;
            EXPECT_NE(text.find("文件未作任何改动。请删除该链接"), std::string::npos) << text;
        }
        LogFileName = path;
        WriteLogEntry("x");
        EXPECT_FALSE(FlushEventLog());
        EXPECT_EQ(EventLogError(), "Unable to write to " + path);
        CloseEventLog();  // the entry is dropped, not tried again in a later case
        LogFileName.clear();
        EXPECT_EQ(FileExists(target), c.fileExists);
        if (c.fileExists) EXPECT_EQ(ReadBytes(target), passwd);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }

    ScratchFolder dir;
    WriteBytes(dir / "kept.log", "a\nb\n");
    ASSERT_EQ(::symlink("kept.log", (dir / "svc.log").c_str()), 0);
    TrimEventLog(dir / "svc.log");
    EXPECT_EQ(ReadBytes(dir / "kept.log"), "a\r\nb\r\n");
}

// The log holds card numbers and amounts but no secret: a new one is the service
// user's (and the operators' group's, in a folder shared by it), an existing one
// keeps the rights the site gave it.
TEST_F(EventLog, NewLogIsPrivateAndAnExistingOneKeepsItsRights) {
    const mode_t saved = ::umask(0);
    TrimEventLog(LogFileName);
    WriteLogEntry("x");
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(LogFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(LogFileName.c_str(), 0644), 0);
    TrimEventLog(LogFileName);
    WriteLogEntry("y");
    ASSERT_EQ(::stat(LogFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A log that the writer makes itself, before any trimming, gets the same rights.
    LogFileName = dir_ / "made-by-the-writer.log";
    WriteLogEntry("z");
    EXPECT_TRUE(FlushEventLog()) << EventLogError();
    ASSERT_EQ(::stat(LogFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
