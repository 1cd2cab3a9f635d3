#pragma once
// A database of the test's own: an embedded database built from the project's SQL
// files in the folder of a TestWorld, and a connection to it.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "database/database.h"
#include "database/embedded.h"
#include "scratch_folder.h"
#include "test_world.h"

namespace sqltest {

using TempDir = ScratchFolder;

inline std::string SqlDir() { return std::string(CORVANE_SOURCE_DIR) + "/sql"; }

inline std::string SqliteConnectionString(const std::string& file) {
    return "Provider=SQLite;Integrated Security=;Persist Security Info=False;Data Source=" + file +
           ";Initial Catalog=Corvane;User ID=sa;Password=";
}

// A database file in its own folder, with or without the demo's sample data, and a
// connection to it.
struct TestDb {
    explicit TestDb(bool withSample = false) : file(world.MakeDatabase("corvane.db", withSample)) {
        conn.SetConnectionString(SqliteConnectionString(file));
        conn.Open();
    }
    void Exec(const std::string& script) { conn.Execute({script, script}); }
    sql::ResultSet Query(const std::string& text, const sql::Params& p = {}) {
        return conn.Query({text, text}, p);
    }

    TestWorld world;
    std::string file;
    sql::Connection conn;
};

}  // namespace sqltest
