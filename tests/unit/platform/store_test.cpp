/*
 * Checks RegKey and StorePath against real files: a test puts a registry export in a scratch
 * folder, or leaves it out, opens a key and compares what comes back, and often the file's exact
 * bytes and mode, with what is expected. Opening decides the access: a key opened for full access
 * may be created and written, a read-only one refuses writes. A key or store that cannot be opened
 * gives false, while malformed text, a value of the wrong type or a refused write throws
 * StoreError. The failure tests also check that the file was left untouched.
 */
#include "platform/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "scratch_folder.h"

namespace {

// Has no root key, although the file's headings carry HKEY_LOCAL_MACHINE. Its "Software" also
// differs in case from the sample's "SOFTWARE", so opening it there already relies on matching
// without regard to case.
const char* kConn = "Software\\Corvane\\ConnectionString";

// Mixes what a rewrite must preserve: CR LF ends, a comment, a dword, a hex value continued on a
// second line and the default value "@". Tests compare whole files with this text, so a change
// here shifts their expectations.
const std::string kSample =
    "REGEDIT4\r\n"
    "\r\n"
    "; kept by hand\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\ConnectionString]\r\n"
    "\"Data Source\"=\"db01\"\r\n"
    "\"Count\"=dword:0000000a\r\n"
    "\"Blob\"=hex:01,02,03,\\\r\n"
    "  04,05\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\spath]\r\n"
    "\"path\"=\"/etc/corvane/client.ini\"\r\n";

TEST(PlatformStore, PathComesFromTheEnvironment) {
    ::setenv("CORVANE_REGISTRY", "/tmp/x/own.reg", 1);
    EXPECT_EQ(StorePath(), "/tmp/x/own.reg");
    ::setenv("CORVANE_REGISTRY", "", 1);
    // An empty variable counts as unset and gives the built-in path, not an empty one.
    EXPECT_EQ(StorePath(), "/etc/corvane/registry.reg");
    ::unsetenv("CORVANE_REGISTRY");
}

TEST(PlatformStore, MissingKeyIsCreatedWithFileAndFolder) {
    ScratchFolder dir;
    const std::string path = dir / "etc/corvane/registry.reg";
    RegKey key(path);
    EXPECT_FALSE(key.OpenKey(kConn, false));
    EXPECT_FALSE(FileExists(path)) << "opening without create wrote the store";
    // A store that does not exist yet is an ordinary "no" for a read-only open too, not an
    // exception.
    EXPECT_FALSE(key.OpenKeyReadOnly(kConn));

    ASSERT_TRUE(key.OpenKey(kConn, true));
    EXPECT_TRUE(key.IsOpen());
    EXPECT_FALSE(key.ValueExists("Data Source"));
    // An absent value reads as an empty string, just like a stored empty one; ValueExists is what
    // tells them apart.
    EXPECT_EQ(key.ReadString("Data Source"), "");
    key.WriteString("Data Source", "db01");
    // A new store has LF ends, a blank line before the key, and the key spelled as the caller
    // passed it, with the root put in front.
    EXPECT_EQ(ReadBytes(path),
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\ConnectionString]\n"
              "\"Data Source\"=\"db01\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the store holds the enciphered password";

    RegKey again(path);
    ASSERT_TRUE(again.OpenKeyReadOnly("software\\CORVANE\\connectionstring"));
    EXPECT_TRUE(again.ValueExists("data source"));
    EXPECT_EQ(again.ReadString("Data Source"), "db01");
    EXPECT_THROW(again.WriteString("Data Source", "x"), StoreError) << "read-only key was written";
}

// The installed /etc/corvane/ is setgid and writable by the operators' group, whose
// members' services all open the store with full access; elsewhere it stays private.
TEST(PlatformStore, StoreInAGroupSharedFolderIsReadableAndWritableByTheGroup) {
    struct Case {
        mode_t folderMode;
        mode_t storeMode;
    };
    // Both bits are needed for 0660: 02755 lacks group write and 0775 lacks set-group-ID, so the
    // store in either folder ends as 0600.
    for (const Case& c : {Case{02775, 0660}, Case{02755, 0600}, Case{0775, 0600}}) {
        ScratchFolder dir;
        const std::string folder = dir / "corvane";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // The mode given to mkdir is cut by the umask; chmod sets the exact bits.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string path = folder + "/registry.reg";
        WriteBytes(path, "REGEDIT4\n");
        // Starting from 0644 shows both directions: the world's read right must go in all three
        // cases, and the group's write right must appear in the first.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        RegKey key(path);
        ASSERT_TRUE(key.OpenKey(kConn, true));
        key.WriteString("Password", "00");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.storeMode) << "folder mode " << std::oct << c.folderMode;
    }
}

TEST(PlatformStore, KeysWithoutRegardToCaseAndNamesKeepTheirSpelling) {
    ScratchFolder dir;
    const std::string path = dir / "r.reg";
    WriteBytes(path, kSample);
    RegKey key(path);
    ASSERT_TRUE(key.OpenKey("Software\\Corvane\\Spath", false));
    EXPECT_EQ(key.ReadString("PATH"), "/etc/corvane/client.ini");

    // The same RegKey moves to another key by a second OpenKey, with no closing step between.
    ASSERT_TRUE(key.OpenKey(kConn, false));
    // The empty name stands for the default value, written "@" in the file.
    EXPECT_EQ(key.ReadString(""), "default");
    // Found in spite of its case; the file must keep its own "Data Source" spelling and change
    // only the data.
    key.WriteString("data source", "db02");
    key.WriteString("Provider", "SQLite");
    std::string expected = kSample;
    // 20 is the length of the replaced text: 13 for the quoted name, 1 for the equals sign, 6 for
    // the quoted value.
    expected.replace(expected.find("\"Data Source\"=\"db01\""), 20, "\"Data Source\"=\"db02\"");
    // The 2 steps over the CR LF that ends the "@" line, so the new value is expected after the
    // key's last value and before the blank line.
    expected.insert(expected.find("\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\spath]") + 2,
                    "\"Provider\"=\"SQLite\"\r\n");
    // Every line ends in LF once rewritten; nothing else moves.
    std::string lf;
    for (char c : expected)
        if (c != '\r') lf += c;
    EXPECT_EQ(ReadBytes(path), lf);
}

TEST(PlatformStore, ValueOfAnotherTypeIsAnErrorNamingIt) {
    ScratchFolder dir;
    const std::string path = dir / "r.reg";
    WriteBytes(path, kSample);
    RegKey key(path);
    ASSERT_TRUE(key.OpenKeyReadOnly(kConn));
    for (const char* name : {"Count", "Blob"}) {
        try {
            key.ReadString(name);
            ADD_FAILURE() << name << " read as a string";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + name + "'"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_TRUE(key.ValueExists("Count"));
    // Failed reads must not rewrite anything; even the CR LF ends are still there.
    EXPECT_EQ(ReadBytes(path), kSample);

    // Writing a string over a binary value spread over two lines replaces both lines.
    ASSERT_TRUE(key.OpenKey(kConn, false));
    key.WriteString("blob", "now text");
    EXPECT_EQ(key.ReadString("Blob"), "now text");
    const std::string after = ReadBytes(path);
    // These bytes stood on the continuation line. Left behind without the line before it, that
    // line would be stray text and the store would no longer parse.
    EXPECT_EQ(after.find("04,05"), std::string::npos) << after;
    // The default value following directly shows that the new text took the old value's place
    // instead of being added at the end.
    EXPECT_NE(after.find("\"Blob\"=\"now text\"\n@=\"default\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"Count\"=dword:0000000a\n"), std::string::npos) << after;
}

TEST(PlatformStore, StringEscapesRoundTrip) {
    struct Case {
        std::string value, onDisk;
    } cases[] = {
        {"plain", "\"plain\""},
        {"C:\\", "\"C:\\\\\""},
        {"\\\\server\\share", "\"\\\\\\\\server\\\\share\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"补助通讯服务", "\"补助通讯服务\""},
        {"", "\"\""},
        {"=[x]=", "\"=[x]=\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScratchFolder dir;
        const std::string path = dir / "r.reg";
        RegKey key(path);
        ASSERT_TRUE(key.OpenKey(kConn, true));
        key.WriteString("Name \"q\" \\", c.value);
        // The line end is part of the search, so nothing may follow the closing quote.
        EXPECT_NE(ReadBytes(path).find("\"Name \\\"q\\\" \\\\\"=" + c.onDisk + "\n"),
                  std::string::npos)
            << ReadBytes(path);
        RegKey reader(path);
        ASSERT_TRUE(reader.OpenKeyReadOnly(kConn));
        EXPECT_EQ(reader.ReadString("Name \"q\" \\"), c.value);
    }
}

TEST(PlatformStore, MalformedFileIsAnErrorNamingFileAndLineAndIsNeverRewritten) {
    struct Case {
        const char* name;
        // A std::string because the binary case contains a NUL; its length is given as 14, 9 for
        // the header line and 5 for the rest.
        std::string content;
        int line;
    } cases[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\Software\\A]\n", 1},
        {"unclosed key", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\A\n", 3},
        {"unclosed string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"abc\n", 3},
        {"junk after string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"a\"b\"\n", 3},
        {"value before key", "REGEDIT4\n\"x\"=\"a\"\n", 2},
        {"stray text", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"x\"=\"a\"\nhello\n", 4},
        {"bad dword", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"n\"=dword:xyz\n", 3},
        {"binary junk", std::string("REGEDIT4\n\x01\x02\0\xFF\n", 14), 2},
        {"continuation at end", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"b\"=hex:01,\\\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const std::string path = dir / "r.reg";
        WriteBytes(path, c.content);
        RegKey key(path);
        try {
            // Asks for creation, the call with most reason to write: a damaged file must throw
            // here, not be taken for a store that merely lacks the key.
            key.OpenKey(kConn, true);
            ADD_FAILURE() << "no error";
        } catch (const StoreError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path), std::string::npos) << what;
            EXPECT_NE(what.find("line " + std::to_string(c.line)), std::string::npos) << what;
        }
        // Several of the contents do have this key, with its heading intact, yet the fault
        // elsewhere still stops a read-only open.
        EXPECT_THROW(key.OpenKeyReadOnly("Software\\A"), StoreError);
        EXPECT_FALSE(key.IsOpen());
        EXPECT_EQ(ReadBytes(path), c.content);
    }
}

// A write the store refuses leaves the file byte for byte as it was: through a key
// opened before the file was spoiled (reading through it fails too), or of a value
// whose line break would start a key of its own.
TEST(PlatformStore, RefusedWriteLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        std::string spoil;  // added to the file once the key is open
        std::string value;
    } cases[] = {
        {"file spoiled after the key was opened", "garbage line\r\n", "x"},
        {"line break in the value", "", "a\n[HKEY_LOCAL_MACHINE\\X]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        const std::string path = dir / "r.reg";
        WriteBytes(path, kSample);
        RegKey key(path);
        ASSERT_TRUE(key.OpenKey(kConn, false));
        const std::string before = kSample + c.spoil;
        if (!c.spoil.empty()) WriteBytes(path, before);
        EXPECT_THROW(key.WriteString("Data Source", c.value), StoreError);
        // The read fails because an open key goes back to the file rather than answering from what
        // it saw when it was opened.
        if (!c.spoil.empty()) EXPECT_THROW(key.ReadString("Data Source"), StoreError);
        EXPECT_EQ(ReadBytes(path), before);
    }
}

TEST(PlatformStore, UnwritableStoreRefusesFullAccess) {
    ScratchFolder dir;
    const std::string folder = dir / "etc";
    ::mkdir(folder.c_str(), 0777);
    const std::string path = folder + "/r.reg";
    WriteBytes(path, kSample);
    ::chmod(path.c_str(), 0444);
    const std::string absent = dir / "locked/sub/r.reg";
    ::mkdir((dir / "locked").c_str(), 0555);

    // 0: as expected; other codes say which check failed.
    const int rc = RunUnprivileged([&] {
        RegKey key(path);
        // Full access is refused at the open, before any write is tried, and as false rather than
        // an exception.
        if (key.OpenKey(kConn, false)) return 1;
        if (key.OpenKey("Software\\New", true)) return 2;
        // The same object can still fall back to reading after two refused opens.
        if (!key.OpenKeyReadOnly(kConn) || key.ReadString("Data Source") != "db01") return 3;
        try {
            key.WriteString("Data Source", "x");
            return 4;
        } catch (const StoreError&) {
        }
        RegKey inLockedFolder(absent);
        // The folder "sub" does not exist and cannot be made inside a 0555 folder, so creating the
        // store fails with false as well.
        if (inLockedFolder.OpenKey(kConn, true)) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(ReadBytes(path), kSample);
    EXPECT_FALSE(FileExists(absent));
}

// A store linked by another user to a file of theirs is read, but behaves like a store
// that cannot be written: no key opens for writing and the file stays as it was.
TEST(PlatformStore, LinkToAnotherUsersFileIsReadButNeverWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    ScratchFolder dir;
    const std::string theirs = dir / "theirs.reg", path = dir / "registry.reg";
    WriteBytes(theirs, kSample);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(theirs.c_str(), path.c_str()), 0);
    RegKey key(path);
    // Mode bits do not hold root back, so this refusal has to come from who owns the file.
    EXPECT_FALSE(key.OpenKey(kConn, true));
    EXPECT_FALSE(key.OpenKey("Software\\Corvane\\NewKey", true));
    ASSERT_TRUE(key.OpenKeyReadOnly(kConn));
    EXPECT_EQ(key.ReadString("Data Source"), "db01");
    EXPECT_THROW(key.WriteString("Data Source", "evil"), StoreError);
    EXPECT_EQ(ReadBytes(theirs), kSample);
}

}  // namespace
