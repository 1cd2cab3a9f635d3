// The SQL Server script as a site's administrator runs it: sqlcmd reads a file in the
// Windows code page unless told otherwise, and on a Chinese Windows the script's Chinese
// texts (the procedure's error messages) would be stored as other characters. Every
// command the documents give for it says the file is UTF-8.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

TEST(SqlServerScript, EverySqlcmdCommandForItReadsItAsUtf8) {
    const std::string script = ReadFile(CORVANE_SOURCE_DIR "/sql/sqlserver/schema.sql");
    ASSERT_FALSE(script.empty());
    EXPECT_TRUE(ValidUtf8(script));
    EXPECT_NE(script.find("不存在或已经注销"), std::string::npos);
    size_t commands = 0;
    for (const char* doc : {"/README.md", "/sql/README.md", "/sql/sqlserver/schema.sql"}) {
        SCOPED_TRACE(doc);
        std::istringstream lines(ReadFile(std::string(CORVANE_SOURCE_DIR) + doc));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("sqlcmd ") == std::string::npos ||
                line.find("schema.sql") == std::string::npos)
                continue;
            ++commands;
            EXPECT_NE(line.find(" -f 65001 "), std::string::npos) << line;
        }
    }
    EXPECT_GE(commands, 3u);
}

}  // namespace
