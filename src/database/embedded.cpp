/*
 * Builds an SQLite database file from a folder of SQL scripts. The folder is looked up in a fixed
 * order unless the caller names one. Schema, procedure list, procedure bodies and optional sample
 * data go into a ".new" file within one transaction, and that file is renamed over the target only
 * when complete. A failure while building deletes the temporary files and passes the error on.
 */
#include "database/embedded.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "database/database.h"

namespace sql {
namespace {

bool FileExists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExeDir() {
    std::vector<char> buf(4096);
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    std::string p(buf.data(), static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns the handle. As a local of the try block it is closed before the catch handler deletes the
// files. SQLite usually gives a handle even when opening fails, and that one is closed here too.
struct Db {
    sqlite3* h = nullptr;
    ~Db() {
        if (h) sqlite3_close_v2(h);
    }
    void Exec(const std::string& sql, const std::string& what) {
        char* err = nullptr;
        if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // Copied before sqlite3_free releases the text.
            std::string msg = err ? err : sqlite3_errmsg(h);
            sqlite3_free(err);
            throw Error(what + ": " + msg);
        }
    }
};

}  // namespace

std::string FindSqlDir() {
    std::vector<std::string> candidates;
    if (const char* env = std::getenv("CORVANE_SQL_DIR"); env && *env) candidates.emplace_back(env);
    const std::string exe = ExeDir();
    if (!exe.empty()) {
        candidates.push_back(exe + "/sql");
        candidates.push_back(exe + "/../share/corvane/sql");
    }
#ifdef CORVANE_SQL_SOURCE_DIR
    candidates.emplace_back(CORVANE_SQL_SOURCE_DIR);
#endif
    // The first folder that holds the schema wins, so the environment variable overrides an
    // installed copy.
    for (const auto& c : candidates)
        if (FileExists(c + "/sqlite/schema.sql")) return c;
    std::string tried;
    for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
    throw Error("The database scripts (sqlite/schema.sql) were not found in: " + tried);
}

void CreateEmbeddedDatabase(const std::string& path, bool withSample, const std::string& sqlDir) {
    const std::string dir = (sqlDir.empty() ? FindSqlDir() : sqlDir) + "/sqlite/";
    const std::string tmp = path + ".new";
    // Leftovers of an interrupted run would otherwise be opened as an existing database.
    std::remove(tmp.c_str());
    std::remove((tmp + "-journal").c_str());
    std::remove((tmp + "-wal").c_str());
    std::remove((tmp + "-shm").c_str());
    try {
        Db db;
        if (sqlite3_open_v2(tmp.c_str(), &db.h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw Error("Cannot create " + tmp + ": " +
                        (db.h ? sqlite3_errmsg(db.h) : "out of memory"));
        // The scripts run inside this transaction, so they cannot contain a BEGIN of their own.
        db.Exec("BEGIN", "begin");
        db.Exec(ReadFile(dir + "schema.sql"), "schema.sql");
        db.Exec(ReadFile(dir + "procedures.sql"), "procedures.sql");

        // Each procedure's body is the file proc_<name>.sql.
        std::vector<std::string> names;
        {
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db.h, "SELECT procName FROM sysProcedure ORDER BY procName", -1, &s,
                               nullptr);
            // The names are collected first, so that the reading statement is finished before the
            // table is updated.
            while (s && sqlite3_step(s) == SQLITE_ROW)
                names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
            sqlite3_finalize(s);
        }
        for (const auto& n : names) {
            const std::string body = ReadFile(dir + "proc_" + n + ".sql");
            sqlite3_stmt* s = nullptr;
            sqlite3_prepare_v2(db.h, "UPDATE sysProcedure SET procBody = ?1 WHERE procName = ?2",
                               -1, &s, nullptr);
            sqlite3_bind_text(s, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(s, 2, n.c_str(), -1, SQLITE_TRANSIENT);
            // If the prepare failed, s is null and the step returns something other than
            // SQLITE_DONE, which leads to the throw below.
            const int rc = sqlite3_step(s);
            sqlite3_finalize(s);
            if (rc != SQLITE_DONE) throw Error("Storing the body of " + n + " failed");
        }
        if (withSample) db.Exec(ReadFile(dir + "sample.sql"), "sample.sql");
        db.Exec("COMMIT", "commit");
        // WAL lets the service read while another program of the card system writes.
        db.Exec("PRAGMA journal_mode = WAL", "journal mode");
    } catch (...) {
        std::remove(tmp.c_str());
        std::remove((tmp + "-journal").c_str());
        std::remove((tmp + "-wal").c_str());
        std::remove((tmp + "-shm").c_str());
        throw;
    }
    // A write-ahead log left by the old file must never be applied to the new one.
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
    // Both names lie in the same folder, so the rename replaces the old file in one step. db has
    // gone out of scope by now and the new file is closed.
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw Error("Cannot move the new database to " + path);
}

}  // namespace sql
