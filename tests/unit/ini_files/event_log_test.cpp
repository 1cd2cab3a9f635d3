/*
 * Drives the event log through real files in scratch folders and compares their exact bytes.
 * Entries go to the file named by the global LogFileName under a key made from the current clock,
 * so the tests set both and reset them afterwards. Trimming takes its path as an argument, cuts
 * old lines and rewrites line ends. The later tests cover what both operations do with missing
 * folders, links and file rights.
 */
#include "ini_files/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "ini_files/ini_file.h"
#include "platform/clock.h"
#include "platform/datetime.h"
#include "platform/gbk.h"
#include "scratch_folder.h"
#include "test_clock.h"

namespace {

// The test clock stands still until SetNow is called, so two entries share a key unless a test
// moves the time.
class EventLog : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFileName = dir_ / "svc.log";
        SetCurrentClock(&clock_);
    }
    void TearDown() override {
        // clock_ is destroyed with the fixture, after TearDown, so the global pointer to it has to
        // go first.
        SetCurrentClock(nullptr);
        LogFileName.clear();
    }
    ScratchFolder dir_;
    TestClock clock_{DateTime{2026, 1, 2, 3, 4, 5, 6}};
};

TEST(LogKey, SeventeenDigitsWithZeroPadding) {
    EXPECT_EQ(FormatLogKey(DateTime{2026, 1, 2, 3, 4, 5, 6}), "20260102030405006");
    EXPECT_EQ(FormatLogKey(DateTime{1999, 12, 31, 23, 59, 59, 999}), "19991231235959999");
    // The zero date is 30 December 1899 at midnight: eight date digits, then nine zeros for the
    // time and milliseconds.
    EXPECT_EQ(FormatLogKey(ZeroDateTime()), "18991230000000000");
    EXPECT_EQ(FormatLogKey(LocalNow()).size(), 17u);
}

TEST_F(EventLog, EntriesAreGbkLinesInSectionErrorInTimeOrder) {
    const std::string msg = "取得所有补助机的参数时出现错误。";
    WriteLogEntry(msg);
    clock_.SetNow(DateTime{2026, 1, 2, 3, 4, 5, 7});
    WriteLogEntry("second");
    // The file holds GBK bytes while callers pass and get UTF-8: the raw comparison needs
    // Utf8ToGbk, and reading through IniFile gives the original text back.
    EXPECT_EQ(ReadBytes(LogFileName), "[Error]\r\n20260102030405006=" + Utf8ToGbk(msg) +
                                          "\r\n20260102030405007=second\r\n");
    EXPECT_EQ(IniFile(LogFileName).ReadString("Error", "20260102030405006", ""), msg);
}

TEST_F(EventLog, SameMillisecondReplacesTheEarlierEntry) {
    WriteLogEntry("first");
    WriteLogEntry("second");
    // The key is the time to the millisecond, and a key occurs once in its section, so the second
    // write replaces the value instead of adding a line.
    EXPECT_EQ(ReadBytes(LogFileName), "[Error]\r\n20260102030405006=second\r\n");
}

TEST_F(EventLog, EntriesCutOffFromTheirHeaderGetANewHeaderAtTheEnd) {
    // What trimming leaves when it has cut the "[Error]" line away.
    WriteBytes(LogFileName, "20250101000000001=old\r\n20250101000000002=older\r\n");
    // The old lines stand before any section header, so the entry cannot join them; they stay as
    // they are and a fresh section follows.
    WriteLogEntry("new");
    EXPECT_EQ(
        ReadBytes(LogFileName),
        "20250101000000001=old\r\n20250101000000002=older\r\n[Error]\r\n20260102030405006=new\r\n");
}

TEST_F(EventLog, UnwritableLogThrowsUnableToWrite) {
    LogFileName = dir_ / "missing/svc.log";
    try {
        WriteLogEntry("x");
        ADD_FAILURE() << "no error";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + LogFileName);
    }
}

std::string NumberedLines(int count, const char* end = "\r\n") {
    std::string s;
    for (int i = 1; i <= count; ++i) s += "line" + std::to_string(i) + end;
    return s;
}

// Counts CR LF pairs, which equals the number of lines when the text ends with one. The search
// goes on two bytes further, past the pair just found.
size_t SplitCount(const std::string& crlfText) {
    size_t n = 0;
    for (size_t at = crlfText.find("\r\n"); at != std::string::npos;
         at = crlfText.find("\r\n", at + 2))
        ++n;
    return n;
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

// A lone CR, a lone LF and a CR LF pair each end one line, empty lines survive, and a last line
// without an end gets one. The case with explicit lengths holds a zero byte, which would end a C
// string early; it shows that other bytes pass through unchanged.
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
    // The numbering starts again at 1 in the second half, but the cut falls in the first, so the
    // kept text begins with line3.
    WriteBytes(path, NumberedLines(5000, "\n") + NumberedLines(5001, "\r"));
    TrimEventLog(path);
    EXPECT_EQ(ReadBytes(path).substr(0, 9), "line3\r\nli");
    EXPECT_EQ(SplitCount(ReadBytes(path)), 9999u);
}

// Each head brings the total above 10000, so exactly the head must go. In "\n\r\r\n\r" the ends
// are LF, CR, CR LF and CR, four lines; splitting the pair wrongly would misplace the cut or leave
// a stray byte before line1.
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
    // Something exists at this path, but it cannot be read as a log.
    const std::string directory = dir / "adir.log";
    ::mkdir(directory.c_str(), 0755);
    EXPECT_THROW(TrimEventLog(directory), std::runtime_error);

    // A log that can be read but not rewritten stops start-up as well.
    const std::string path = dir / "svc.log";
    WriteBytes(path, "a\n");
    ::chmod(path.c_str(), 0444);
    // Root may write despite mode 0444, so the trim has to run without privileges. The result
    // comes back as a number: 0 for the expected exception, 1 if the trim went through.
    const int rc = RunUnprivileged([&] {
        try {
            TrimEventLog(path);
        } catch (const std::runtime_error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(rc, 0);
    // The bare LF shows that the failed trim changed nothing.
    EXPECT_EQ(ReadBytes(path), "a\n");
}

// The log linked by another user to a file of theirs choosing (here a copy of
// /etc/passwd, which CR LF line ends would break): start-up stops with a text that
// says what is wrong and what to do, and neither the file nor the link is touched;
// nor does a later entry go through. The service's own link to its own file is fine.
TEST(TrimEventLog, LinkToAnotherUsersFileIsRefusedAndNothingIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\nbin:x:2:2:bin:/bin:/bin/false\n";
    // The test runs as root, so owner 0 is the service itself and 65534 the other user. In the
    // last case the target is absent, and it must not be created through the link.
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
        // lchown changes the owner of the link itself; chown would follow it to the target, which
        // is absent in the last case.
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
        // Writing an entry has to refuse the link by itself, without relying on the failed trim.
        // This test has no fixture to reset the global, so it is cleared by hand.
        LogFileName = path;
        EXPECT_THROW(WriteLogEntry("x"), IniWriteError);
        LogFileName.clear();
        EXPECT_EQ(FileExists(target), c.fileExists);
        if (c.fileExists) EXPECT_EQ(ReadBytes(target), passwd);
        // lstat does not follow the link, so this also notices a link replaced by a regular file.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }

    ScratchFolder dir;
    WriteBytes(dir / "kept.log", "a\nb\n");
    // The relative target is resolved from the link's own folder. The rewrite must land in
    // kept.log.
    ASSERT_EQ(::symlink("kept.log", (dir / "svc.log").c_str()), 0);
    TrimEventLog(dir / "svc.log");
    EXPECT_EQ(ReadBytes(dir / "kept.log"), "a\r\nb\r\n");
}

// The log holds card numbers and amounts but no secret: a new one is the service
// user's (and the operators' group's, in a folder shared by it), an existing one
// keeps the rights the site gave it.
TEST_F(EventLog, NewLogIsPrivateAndAnExistingOneKeepsItsRights) {
    // With no mask set, the 0600 below can come only from the logging code, not from the
    // environment. The mask is restored before the first ASSERT, which could leave the test early.
    const mode_t saved = ::umask(0);
    TrimEventLog(LogFileName);
    WriteLogEntry("x");
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(LogFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The second pass starts from wider rights than a new log gets, so a rewrite that recreated
    // the file with 0600 would show.
    ASSERT_EQ(::chmod(LogFileName.c_str(), 0644), 0);
    TrimEventLog(LogFileName);
    WriteLogEntry("y");
    ASSERT_EQ(::stat(LogFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
