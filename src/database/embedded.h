#pragma once
// Building the embedded database file from the project's SQL files.
#include <string>

namespace sql {

// The folder holding sqlite/ and sqlserver/: $CORVANE_SQL_DIR, then <exe dir>/sql, then
// <exe dir>/../share/corvane/sql, then the source tree's sql/. Throws sql::Error when
// none of them holds sqlite/schema.sql.
std::string FindSqlDir();

// Builds a fresh database at path: the schema, the stored procedures (their parameter
// lists and bodies) and, when withSample, the demo's sample data. The file is written
// beside path and then moved over it, so a connection open on the old file sees a
// replaced file and opens the new one. sqlDir empty means FindSqlDir().
void CreateEmbeddedDatabase(const std::string& path, bool withSample,
                            const std::string& sqlDir = {});

}  // namespace sql
