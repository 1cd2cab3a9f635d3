/*
 * Checks the path helpers against fixed inputs: giving a file name a new extension, cutting a path
 * down to its directory, and finding the running program.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app_paths.h"

namespace {

// Dots in directory names don't count, so /opt/a.b/svc gains .ini at its end. A bare final dot is
// an empty extension and is replaced.
TEST(ShellAppPaths, ChangeFileExtReplacesOnlyTheLastExtensionOfTheName) {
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

TEST(ShellAppPaths, ExtractFilePathKeepsTheTrailingSlash) {
    EXPECT_EQ(ExtractFilePath("/opt/a/svc"), "/opt/a/");
    EXPECT_EQ(ExtractFilePath("/svc"), "/");
    EXPECT_EQ(ExtractFilePath("svc"), "");
}

TEST(ShellAppPaths, ExecutablePathIsThisTestProgram) {
    const std::string exe = ExecutablePath();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    // Depends on the binary's file name, so renaming the test target breaks it.
    EXPECT_EQ(exe.substr(ExtractFilePath(exe).size()), "shell_app_paths_test");
}

}  // namespace
