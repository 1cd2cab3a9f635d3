/*
 * Checks how the service derives its file names from the path of its executable. ChangeFileExt
 * swaps the extension, ExtractFilePath gives the folder, and ServiceFilePath yields a path beside
 * the executable or in the folder set by SetServiceFilesFolder. That folder setting lasts between
 * calls, so a test that changes it must put it back.
 */
#include "service_files/app_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A dot counts only after the last slash: /opt/a.b/svc has no extension and gains one, while the
// bare dot ending "svc." is replaced.
TEST(AppPaths, ChangeFileExtReplacesOnlyTheLastExtensionOfTheName) {
    struct Case {
        const char* path;
        const char* ext;
        const char* expected;
    } cases[] = {
        {"/opt/a/svc", ".ini", "/opt/a/svc.ini"},
        {"/opt/a/svc.exe", ".log", "/opt/a/svc.log"},
        {"/opt/a/svc.tar.gz", ".ini", "/opt/a/svc.tar.ini"},
        {"/opt/a.b/svc", ".ini", "/opt/a.b/svc.ini"},
        {"/opt/a.b/svc.x", ".ini", "/opt/a.b/svc.ini"},
        {"svc", ".log", "svc.log"},
        {"/opt/a/svc.", ".ini", "/opt/a/svc.ini"},
    };
    for (const Case& c : cases) EXPECT_EQ(ChangeFileExt(c.path, c.ext), c.expected) << c.path;
}

TEST(AppPaths, ExtractFilePathKeepsTheTrailingSlash) {
    EXPECT_EQ(ExtractFilePath("/opt/a/svc"), "/opt/a/");
    EXPECT_EQ(ExtractFilePath("/svc"), "/");
    // Without a slash the folder is empty, so folder plus name still gives back the original path.
    EXPECT_EQ(ExtractFilePath("svc"), "");
}

// The event log and the settings file follow the executable's name, beside it or in the
// folder built into the installed service.
TEST(AppPaths, ServiceFilesFollowTheNameIntoTheFilesFolder) {
    struct Case {
        const char* folder;
        const char* exe;
        const char* log;
    } cases[] = {
        {"", "/opt/a/svc", "/opt/a/svc.log"},
        {"", "/opt/a.b/svc.x", "/opt/a.b/svc.log"},
        {"/var/opt/a", "/opt/a/svc", "/var/opt/a/svc.log"},
        {"/var/opt/a/", "/opt/a/svc.bin", "/var/opt/a/svc.log"},
        {"/var/opt/a", "/home/op/copy-of-svc", "/var/opt/a/copy-of-svc.log"},
        {"/", "/opt/a/svc", "/svc.log"},
    };
    for (const Case& c : cases) {
        SetServiceFilesFolder(c.folder);
        EXPECT_EQ(ServiceFilePath(c.exe, ".log"), c.log) << c.folder << " " << c.exe;
    }
    // An empty folder means "beside the executable" again for whatever runs next.
    SetServiceFilesFolder("");
}

TEST(AppPaths, ExecutablePathIsThisTestProgram) {
    const std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    // Cutting off the folder leaves the bare name, so renaming the test program breaks this check.
    EXPECT_EQ(exe.substr(ExtractFilePath(exe).size()), "app_paths_test");
}

}  // namespace
