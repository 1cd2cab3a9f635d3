#include "platform/text_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "scratch_folder.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody: owns nothing the tests use

// Everything in a folder tree as another user would see it: bytes, owner, mode, and
// where each link points.
struct Entry {
    std::string bytes, link;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Entry&) const = default;
};

std::map<std::string, Entry> Snapshot(const std::string& root) {
    std::map<std::string, Entry> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        Entry x;
        x.uid = st.st_uid;
        x.gid = st.st_gid;
        x.mode = st.st_mode;
        if (S_ISLNK(st.st_mode))
            x.link = std::filesystem::read_symlink(e.path()).string();
        else if (S_ISREG(st.st_mode))
            x.bytes = ReadBytes(e.path().string());
        out[e.path().lexically_relative(root).string()] = x;
    }
    return out;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

gid_t GroupOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_gid : 0;
}

// A copy of a system file that line endings would break.
const std::string kPasswdCopy =
    "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534::/:/bin/false\n";

// A file that the service rewrites (its log, settings or store) may be a link, but
// only the service user's own link to the service user's own file is written through;
// anything else would let another user choose what gets overwritten.
TEST(PlatformTextFile, WritesThroughALinkOnlyWhenLinkAndFileAreOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Case {
        const char* what;
        // Builds the world in dir; "svc.log" is the path written.
        std::function<void(const std::string& dir)> build;
        LinkRefusal refusal;
        const char* changed;  // the file that receives the data when allowed
    };
    auto file = [](const std::string& path, uid_t owner) {
        WriteBytes(path, kPasswdCopy);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    };
    auto link = [](const std::string& to, const std::string& at, uid_t owner) {
        ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0);
        ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
    };
    const Case cases[] = {
        {"our link to our file",
         [&](const std::string& d) {
             file(d + "/passwd", 0);
             link(d + "/passwd", d + "/svc.log", 0);
         },
         LinkRefusal::Allowed, "passwd"},
        {"our relative link, through our link, to our file",
         [&](const std::string& d) {
             ::mkdir((d + "/real").c_str(), 0755);
             file(d + "/real/passwd", 0);
             link("passwd", d + "/real/inner", 0);
             link("real/inner", d + "/svc.log", 0);
         },
         LinkRefusal::Allowed, "real/passwd"},
        {"our link to another user's file",
         [&](const std::string& d) {
             file(d + "/passwd", kOtherUser);
             link(d + "/passwd", d + "/svc.log", 0);
         },
         LinkRefusal::ForeignTarget, nullptr},
        {"another user's link to our file",
         [&](const std::string& d) {
             file(d + "/passwd", 0);
             link(d + "/passwd", d + "/svc.log", kOtherUser);
         },
         LinkRefusal::ForeignLink, nullptr},
        {"our link through another user's link to our file",
         [&](const std::string& d) {
             file(d + "/passwd", 0);
             link(d + "/passwd", d + "/theirs", kOtherUser);
             link(d + "/theirs", d + "/svc.log", 0);
         },
         LinkRefusal::ForeignLink, nullptr},
        {"our links to another user's file",
         [&](const std::string& d) {
             file(d + "/passwd", kOtherUser);
             link(d + "/passwd", d + "/ours", 0);
             link(d + "/ours", d + "/svc.log", 0);
         },
         LinkRefusal::ForeignTarget, nullptr},
        {"another user's link to nothing yet",
         [&](const std::string& d) { link(d + "/planted", d + "/svc.log", kOtherUser); },
         LinkRefusal::ForeignLink, nullptr},
        {"our link to nothing yet",
         [&](const std::string& d) { link(d + "/made", d + "/svc.log", 0); }, LinkRefusal::Allowed,
         "made"},
    };
    const std::string data = "[Error]\r\n20260101000000000=x\r\n";
    for (const FileAccess access :
         {FileAccess::AsFound, FileAccess::Private, FileAccess::NewPrivate}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", access " +
                         std::to_string(static_cast<int>(access)));
            ScratchFolder dir;
            c.build(dir.Path());
            const std::string path = dir / "svc.log";
            auto before = Snapshot(dir.Path());

            EXPECT_EQ(ResolveWriteTarget(path).refusal, c.refusal);
            errno = 0;
            const bool written = ReplaceFile(path, data, access);
            auto after = Snapshot(dir.Path());
            if (c.refusal != LinkRefusal::Allowed) {
                EXPECT_FALSE(written);
                EXPECT_EQ(errno, EPERM);
                EXPECT_TRUE(after == before) << "something was written, made or left behind";
                continue;
            }
            ASSERT_TRUE(written) << std::strerror(errno);
            EXPECT_EQ(ReadBytes(dir / c.changed), data);
            // The link stays a link, and nothing else in the folder changed.
            EXPECT_EQ(after.at("svc.log"), before.at("svc.log"));
            after.erase(c.changed);
            before.erase(c.changed);
            EXPECT_TRUE(after == before);
        }
    }
}

// The lock of a write through a link to somebody else's file is the lock file beside the
// link, not one in the folder their file stands in, which they could hold locked for ever
// and so stall every write of the service; nor is their folder itself locked.
TEST(PlatformTextFile, WriteThroughALinkToTheirFileDoesNotWaitForTheirFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    ScratchFolder dir;
    const std::string theirs = dir / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    WriteBytes(theirs + "/passwd", kPasswdCopy);
    ASSERT_EQ(::chown((theirs + "/passwd").c_str(), kOtherUser, kOtherUser), 0);
    const std::string path = dir / "svc.log";
    ASSERT_EQ(::symlink((theirs + "/passwd").c_str(), path.c_str()), 0);

    const int held = ::open(theirs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const int heldFile = ::open((theirs + "/passwd.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(heldFile, 0);
    ASSERT_EQ(::flock(heldFile, LOCK_EX), 0);
    EXPECT_EQ(LockFileOf(path), path + ".lock");
    auto write = std::async(std::launch::async, [&] {
        std::mutex inProcess;
        FileLock lock(inProcess, path);
        return lock.Held() && ReplaceFile(path, "x");
    });
    // Not a measure of speed: a write stuck behind their lock would never end.
    const bool ended = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::close(held);
    ::close(heldFile);
    EXPECT_TRUE(ended) << "the write waited for the other user's lock";
    EXPECT_FALSE(write.get());
    EXPECT_EQ(ReadBytes(theirs + "/passwd"), kPasswdCopy);
}

// Reading is not the problem: a linked file is read wherever it leads.
TEST(PlatformTextFile, ReadsThroughAnyLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    ScratchFolder dir;
    WriteBytes(dir / "passwd", kPasswdCopy);
    ASSERT_EQ(::chown((dir / "passwd").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::symlink((dir / "passwd").c_str(), (dir / "svc.ini").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "svc.ini").c_str(), kOtherUser, kOtherUser), 0);
    std::string text;
    ASSERT_EQ(ReadWholeFile(dir / "svc.ini", text), FileRead::Ok);
    EXPECT_EQ(text, kPasswdCopy);
}

// The files that hold a secret are their owner's only, or their owner's and the
// group's in a folder made to be shared by a group (set-group-ID, group-writable);
// never readable by everybody, whatever the umask, and an older, wider file is
// narrowed when it is next written. AsFound and NewPrivate leave an existing file's
// rights alone.
TEST(PlatformTextFile, ModesOfTheFilesWritten) {
    struct Case {
        const char* what;
        bool sharedFolder;
        int existingMode;  // -1: no file yet
        FileAccess access;
        mode_t expected;
    };
    const Case cases[] = {
        {"new private file", false, -1, FileAccess::Private, 0600},
        {"wider private file is narrowed", false, 0644, FileAccess::Private, 0600},
        {"group-readable private file is narrowed", false, 0640, FileAccess::Private, 0600},
        {"new private file in a shared folder", true, -1, FileAccess::Private, 0660},
        {"world-readable file in a shared folder", true, 0666, FileAccess::Private, 0660},
        {"owner-only file in a shared folder opens to the group", true, 0600, FileAccess::Private,
         0660},
        {"new log", false, -1, FileAccess::NewPrivate, 0600},
        {"new log in a shared folder", true, -1, FileAccess::NewPrivate, 0660},
        {"existing log keeps its rights", false, 0644, FileAccess::NewPrivate, 0644},
        {"existing file as found", false, 0640, FileAccess::AsFound, 0640},
    };
    const mode_t oldUmask = ::umask(0);  // nothing may rest on the umask
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder dir;
        const std::string folder = dir / "program";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        if (c.sharedFolder) {
            ASSERT_EQ(::chmod(folder.c_str(), 02775), 0);
            if (::geteuid() == 0) ASSERT_EQ(::chown(folder.c_str(), 0, 12345), 0);
        }
        const std::string path = folder + "/subsidy-service.ini";
        if (c.existingMode >= 0) {
            WriteBytes(path, "[Data Source]\r\nPassword=old\r\n");
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existingMode)), 0);
            // Made before the folder was shared, with a group anybody may be in.
            if (::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), 0, 100), 0);
        }
        EXPECT_EQ(PrivateFileMode(folder), c.sharedFolder ? 0660u : 0600u);
        ASSERT_TRUE(ReplaceFile(path, "[Data Source]\r\nPassword=new\r\n", c.access));
        EXPECT_EQ(ReadBytes(path), "[Data Source]\r\nPassword=new\r\n");
        EXPECT_EQ(ModeOf(path), c.expected);
        if (c.sharedFolder && ::geteuid() == 0)
            EXPECT_EQ(GroupOf(path), 12345u) << "the group is the shared folder's";
    }
    ::umask(oldUmask);

    // A new file as found follows the umask, as any program's would.
    ScratchFolder dir;
    const mode_t saved = ::umask(027);
    ASSERT_TRUE(ReplaceFile(dir / "plain", "x", FileAccess::AsFound));
    ::umask(saved);
    EXPECT_EQ(ModeOf(dir / "plain"), 0640u);
}

// An append that makes its file (the event log) gives it the mode its access asks for,
// never whatever the creating call happened to hold.
TEST(PlatformTextFile, AppendMakesItsFileWithTheModeAskedFor) {
    const mode_t oldUmask = ::umask(0);
    ScratchFolder dir;
    ASSERT_TRUE(AppendToFile(dir / "new.log", "x", nullptr, FileAccess::NewPrivate, false));
    ASSERT_TRUE(AppendToFile(dir / "plain.log", "x", nullptr, FileAccess::AsFound, false));
    ::umask(oldUmask);
    EXPECT_EQ(ModeOf(dir / "new.log"), 0600u);
    EXPECT_EQ(ModeOf(dir / "plain.log"), 0666u);
}

}  // namespace
