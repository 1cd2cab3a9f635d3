#pragma once
// The embedded database's file reached directly with SQLite, beside the service's own
// connection: to read what the service stored, and to stand in its way.
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A direct handle on a database file, beside the service's own connection.
class SqliteFile {
  public:
    explicit SqliteFile(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path);
        sqlite3_busy_timeout(db_, 10000);
    }
    ~SqliteFile() { sqlite3_close(db_); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    bool Exec(const std::string& sql, std::string* error = nullptr) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
        if (rc != SQLITE_OK && error) *error = msg ? msg : sqlite3_errstr(rc);
        sqlite3_free(msg);
        return rc == SQLITE_OK;
    }
    void MustExec(const std::string& sql) {
        std::string e;
        if (!Exec(sql, &e)) throw std::runtime_error(e + " in: " + sql);
    }
    std::vector<std::vector<int64_t>> Rows(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        std::vector<std::vector<int64_t>> out;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<int64_t> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                row.push_back(sqlite3_column_int64(st, i));
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
        return out;
    }
    int64_t Int(const std::string& sql) {
        auto r = Rows(sql);
        return r.empty() || r[0].empty() ? -1 : r[0][0];
    }

  private:
    sqlite3* db_ = nullptr;
};

// Another writer holds the database's write lock while this lives: the engine's
// saves wait for it and then fail when their time-out runs out.
class WriterLock {
  public:
    explicit WriterLock(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot lock " + path);
    }
    ~WriterLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

  private:
    sqlite3* db_ = nullptr;
};
