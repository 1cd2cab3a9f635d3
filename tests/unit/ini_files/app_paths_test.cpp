/*
 * Checks the path helpers on plain strings and on the running program, whose own path is cut up
 * with the same helper that the string cases cover.
 */
#include "ini_files/app_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A dot counts only after the last slash, so "/opt/a.b/svc" gains ".ini". A trailing dot is an
// empty extension and is replaced.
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
    EXPECT_EQ(ExtractFilePath("svc"), "");
}

TEST(AppPaths, ExecutablePathIsThisTestProgram) {
    const std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    // Dropping the folder part leaves the file name, so renaming the test binary breaks this.
    EXPECT_EQ(exe.substr(ExtractFilePath(exe).size()), "app_paths_test");
}

}  // namespace
