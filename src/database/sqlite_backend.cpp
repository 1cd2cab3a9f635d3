// The embedded back end: one SQLite database file. Stored procedures are rows of the
// tables sysProcedure and sysProcedureParam; a body is a list of SQL statements run in
// one transaction with the parameters bound by name ("@CardID"), and its outputs are
// the columns of the last row that the body returns.
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <mutex>

#include "database/backend.h"
#include "database/datetime_text.h"

namespace sql {
namespace {

using Clock = std::chrono::steady_clock;

// Tells whether the text from p to its terminating NUL holds no SQL. " -- done" gives true, while
// ";" gives false, so a lone semicolon still goes to sqlite3_prepare_v2. A block comment that is
// never closed counts as blank up to the end. RunScript and Procedure use this to end their loops.
bool IsBlankTail(const char* p) {
    // What sqlite3_prepare leaves after the last statement may still hold comments.
    while (*p) {
        // The cast matters where char is signed: the bytes of UTF-8 text above 127 would be
        // negative there and pass for blanks.
        if (static_cast<unsigned char>(*p) <= 32) {
            ++p;
        } else if (p[0] == '-' && p[1] == '-') {
            while (*p && *p != '\n') ++p;
        } else if (p[0] == '/' && p[1] == '*') {
            p += 2;
            while (*p && !(p[0] == '*' && p[1] == '/')) ++p;
            // At an unclosed comment p already stands on the NUL, and two more steps would leave
            // the string.
            if (*p) p += 2;
        } else {
            return false;
        }
    }
    return true;
}

// The SQL function raise_error(text), with which a procedure body refuses a call. The statement
// fails with the given text, Drain throws it as an Error and RunBody undoes the transaction. A
// NULL argument gives the fixed message.
void RaiseError(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const char* msg =
        argc > 0 ? reinterpret_cast<const char*>(sqlite3_value_text(argv[0])) : nullptr;
    sqlite3_result_error(ctx, msg ? msg : "error raised by the procedure", -1);
}

// Errors after which the open handle is of no more use: the file went away, was
// replaced, or cannot be read. The next use opens the database again.
bool IsConnectionLost(int rc) {
    // With extended codes on, the low byte holds the primary code: 266, a read error, gives 10,
    // which is SQLITE_IOERR. A plain SQLITE_READONLY keeps the handle, and only three of its
    // extended forms are named as losses.
    switch (rc & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
            return true;
        default:
            return rc == SQLITE_READONLY_DBMOVED || rc == SQLITE_READONLY_RECOVERY ||
                   rc == SQLITE_READONLY_CANTINIT;
    }
}

// Guards Fault(), which is one hook for the whole process and not one per back end. Both are local
// statics, so they are built at first use.
std::mutex& FaultMutex() {
    static std::mutex m;
    return m;
}
AfterCommitFault& Fault() {
    static AfterCommitFault f;
    return f;
}

// Asks the hook whether the answer of a committed call is to be reported as lost; without a hook
// it says no. The hook runs with the mutex held, so it must not call SetSqliteAfterCommitFault,
// which takes the same mutex.
std::optional<ErrorKind> FaultAfterCommit(const std::string& procedure,
                                          const std::map<std::string, Value>& inputs) {
    std::lock_guard lock(FaultMutex());
    return Fault() ? Fault()(procedure, inputs) : std::nullopt;
}

// Sole owner of a prepared statement. Declaring the moves rules out copies, which would finalize
// one statement twice. A moved-from or empty object holds null, which sqlite3_finalize accepts
// without effect.
class Stmt {
  public:
    Stmt() = default;
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept {
        if (this != &o) {
            sqlite3_finalize(s_);
            s_ = o.s_;
            o.s_ = nullptr;
        }
        return *this;
    }
    ~Stmt() { sqlite3_finalize(s_); }
    sqlite3_stmt* get() const { return s_; }

  private:
    sqlite3_stmt* s_ = nullptr;
};

// Maps the dataType text of sysProcedureParam, in either case; BindInputs and CollectOutputs pass
// the result to the value conversion. A type not listed becomes Other and is no error.
ParamType TypeFromText(const std::string& t) {
    const std::string l = LowerAscii(t);
    if (l == "int" || l == "integer") return ParamType::Integer;
    if (l == "float" || l == "real" || l == "money") return ParamType::Float;
    if (l == "text" || l == "varchar") return ParamType::Text;
    if (l == "datetime") return ParamType::DateTime;
    return ParamType::Other;
}

// Text other than these three, "in" included, means an input, so CollectOutputs gives no value
// back for it.
ParamDir DirFromText(const std::string& t) {
    const std::string l = LowerAscii(t);
    if (l == "out") return ParamDir::Output;
    if (l == "inout") return ParamDir::InputOutput;
    if (l == "return") return ParamDir::ReturnValue;
    return ParamDir::Input;
}

// Brings parameter and column names to one form for comparison: ":CardID", "@cardid" and "CardID"
// all become "cardid". One prefix character at most is removed. SQLite gives a null name for a
// plain "?", which becomes the empty string.
std::string StripPrefix(const char* name) {
    if (!name) return {};
    std::string s(name);
    if (!s.empty() && (s[0] == ':' || s[0] == '@' || s[0] == '$')) s.erase(0, 1);
    return LowerAscii(s);
}

// Holds one connection at a time together with the procedures prepared on it. Each public command
// calls StartCommand first, which sets the deadline that Progress checks while the statements run.
// An error that makes the handle useless sets dead_, and IsOpen and NeedsReopen report that until
// the handle is closed.
class SqliteBackend final : public Backend {
  public:
    ~SqliteBackend() override { CloseHandle(); }

    // Closes what was open before, so one object can be opened again and again. If it throws, no
    // handle is left and IsOpen is false.
    void Open(const ConnectionString& cs, int connectTimeout, int commandTimeout) override {
        CloseHandle();
        path_ = cs.Get("Data Source");
        if (path_.empty())
            throw Error("The connection string names no database file (Data Source)");
        // Never create the file: a wrong path must be reported, not answered with an
        // empty database.
        int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
        if (rc != SQLITE_OK) {
            // A failed open can still leave a handle, which holds the message and must be closed.
            // The message is therefore copied before CloseHandle.
            std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            CloseHandle();
            throw Error(msg + ": " + path_);
        }
        struct stat st {};
        // The device and inode identify the file that was opened. NeedsReopen compares them later,
        // since a path can come to name another file.
        if (stat(path_.c_str(), &st) == 0) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
        // IsConnectionLost needs the extended codes to tell the read-only errors apart.
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_create_function_v2(db_, "raise_error", 1, SQLITE_UTF8, nullptr, RaiseError, nullptr,
                                   nullptr, nullptr);
        // SQLite calls Progress about every 1000 steps of its virtual machine and passes this
        // object's address, so the object must stay in place while the handle is open.
        sqlite3_progress_handler(db_, 1000, &SqliteBackend::Progress, this);
        try {
            // While the connection is being set up, waiting for a lock is bounded by the connect
            // time-out. The last line of Open replaces it with that of commands.
            sqlite3_busy_timeout(db_, BusyMillis(connectTimeout));
            // Reading the schema proves that the file is a database and that it is readable.
            Exec("SELECT count(*) FROM sqlite_master");
            Exec("PRAGMA foreign_keys = ON");
            // A payment acknowledged to a terminal must survive a power cut.
            Exec("PRAGMA synchronous = FULL");
        } catch (...) {
            CloseHandle();
            throw;
        }
        SetCommandTimeout(commandTimeout);
    }

    bool IsOpen() const override { return db_ != nullptr && !dead_; }
    Dialect GetDialect() const override { return Dialect::SQLite; }

    // True as well when the file was deleted or another was put in its place: the open handle
    // would go on working on the old file, which the path no longer names.
    bool NeedsReopen() override {
        if (!db_ || dead_) return true;
        struct stat st {};
        if (stat(path_.c_str(), &st) != 0) return true;
        return st.st_dev != dev_ || st.st_ino != ino_;
    }

    // The seconds bound two things apart. The busy time-out limits each wait for another
    // connection's lock, and the deadline set by StartCommand limits the running of statements.
    void SetCommandTimeout(int seconds) override {
        commandTimeout_ = seconds;
        if (db_) sqlite3_busy_timeout(db_, BusyMillis(seconds));
    }

    // Runs every statement of the text, also those after the first result. A SELECT without rows
    // still counts as a result and gives its column names; a text without any result gives an
    // empty ResultSet.
    ResultSet Query(const std::string& text, const Params& params) override {
        StartCommand();
        ResultSet result;
        bool haveResult = false;
        RunScript(text, params, [&](sqlite3_stmt* s) {
            const int n = sqlite3_column_count(s);
            if (n == 0) {
                Drain(s, nullptr);
                return;
            }
            ResultSet rs;
            for (int i = 0; i < n; ++i) rs.columns.emplace_back(sqlite3_column_name(s, i));
            Drain(s, &rs);
            // The first result, as a server's client library hands out.
            if (!haveResult) result = std::move(rs);
            haveResult = true;
        });
        return result;
    }

    // Returns the count that SQLite holds after the last statement, not a sum: an UPDATE of 5 rows
    // followed by a DELETE of 2 gives 2. Rows that a statement returns are dropped.
    int64_t Execute(const std::string& text, const Params& params) override {
        StartCommand();
        int64_t changed = 0;
        RunScript(text, params, [&](sqlite3_stmt* s) {
            Drain(s, nullptr);
            changed = sqlite3_changes(db_);
        });
        return changed;
    }

    std::vector<ParamInfo> DescribeProcedure(const std::string& name) override {
        StartCommand();
        return Procedure(name).params;
    }

    // Looks up the procedure, converts the inputs, runs the body and reads the outputs from its
    // last row. A list given by the caller takes precedence over the stored one. The keys of
    // inputs must be lower case and carry the "@", as BindInputs searches for them in that form.
    std::map<std::string, Value> ExecuteProcedure(
        const std::string& name, const std::vector<ParamInfo>& params,
        const std::map<std::string, Value>& inputs) override {
        StartCommand();
        CachedProc& proc = Procedure(name);
        const std::vector<ParamInfo>& list = params.empty() ? proc.params : params;
        std::map<std::string, Value> bound = BindInputs(list, inputs);

        // Autocommit is on when no transaction is open, so this call then begins and commits its
        // own. Inside the caller's transaction nothing is committed yet, and the hook for lost
        // answers is not asked.
        const bool outer = sqlite3_get_autocommit(db_) != 0;
        const ResultRow last = RunBody(proc, bound, outer);
        if (outer)
            if (auto kind = FaultAfterCommit(proc.name, inputs)) {
                // Makes the next NeedsReopen answer true, as after a real loss of the connection.
                // The body's changes are committed by now and stay.
                if (*kind == ErrorKind::ConnectionLost) dead_ = true;
                throw Error("The answer of " + proc.name + " was lost after its commit", *kind);
            }
        return CollectOutputs(list, bound, last);
    }

  private:
    struct CachedProc;
    // The last row that a statement of a procedure's body returned, with its columns.
    struct ResultRow {
        std::vector<std::string> columns;
        std::vector<Value> values;
    };

    // The values of the parameters by lower-case name without "@", in their declared
    // types; outputs and parameters not given are NULL.
    static std::map<std::string, Value> BindInputs(const std::vector<ParamInfo>& list,
                                                   const std::map<std::string, Value>& inputs) {
        // For "@CardID" the value is sought under "@cardid" and stored under "cardid", the form in
        // which RunBody looks up the names used in the body. Each parameter of the list gets an
        // entry, so a missing one in RunBody means that the list does not know the name.
        std::map<std::string, Value> bound;
        for (const auto& p : list) {
            std::string key = StripPrefix(p.name.c_str());
            auto it = inputs.find(LowerAscii(p.name));
            if (it != inputs.end() && p.dir != ParamDir::Output && p.dir != ParamDir::ReturnValue)
                bound[key] = ConvertForParameter(it->second, p.type, p.name);
            else
                bound[key] = Value();
        }
        return bound;
    }

    // Runs the body's statements in one transaction (a savepoint inside the caller's),
    // and gives the last row any of them returned: the outputs are read from it.
    ResultRow RunBody(CachedProc& proc, const std::map<std::string, Value>& bound, bool outer) {
        // IMMEDIATE: a body that reads and then writes must not meet a busy upgrade that
        // the busy handler cannot wait out.
        Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT corvane_proc");
        // The BEGIN or SAVEPOINT stands before the try block: if it fails there is nothing to roll
        // back. The COMMIT stands inside, so a commit that fails is rolled back.
        ResultRow last;
        try {
            for (auto& st : proc.body) {
                sqlite3_stmt* s = st.get();
                // The statements are cached and used again for each call. SQLite refuses to bind
                // to one that was stepped and not reset, and clearing drops the values of the
                // previous call.
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
                const int np = sqlite3_bind_parameter_count(s);
                for (int i = 1; i <= np; ++i) {
                    const char* pn = sqlite3_bind_parameter_name(s, i);
                    auto it = bound.find(StripPrefix(pn));
                    // A plain "?" has no name and is refused too, since a body gets its values by
                    // name alone.
                    if (!pn || it == bound.end())
                        throw Error("Procedure " + proc.name + " uses " + (pn ? pn : "?") +
                                    ", which is not in its parameter list");
                    Bind(s, i, it->second);
                }
                ResultSet rs;
                const int nc = sqlite3_column_count(s);
                for (int i = 0; i < nc; ++i) rs.columns.emplace_back(sqlite3_column_name(s, i));
                Drain(s, nc ? &rs : nullptr);
                sqlite3_reset(s);
                // A statement that returns no rows leaves the earlier row in place. With "SELECT 0
                // AS Result" followed by an UPDATE, the outputs still come from the SELECT.
                if (!rs.rows.empty()) {
                    last.columns = std::move(rs.columns);
                    last.values = std::move(rs.rows.back());
                }
            }
            Exec(outer ? "COMMIT" : "RELEASE corvane_proc");
        } catch (...) {
            // Resets the statement that was interrupted, so that none is left active when the
            // rollback runs.
            for (auto& st : proc.body) sqlite3_reset(st.get());
            if (db_) {
                // Called directly and not through Exec, so that a failing rollback cannot replace
                // the error being reported; SQLite has already rolled back by itself after some
                // errors. ROLLBACK TO leaves the savepoint open, hence the RELEASE after it.
                if (outer)
                    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                else
                    sqlite3_exec(db_, "ROLLBACK TO corvane_proc; RELEASE corvane_proc", nullptr,
                                 nullptr, nullptr);
            }
            throw;
        }
        return last;
    }

    // Each output by its name as the list gives it: the column of the last row that
    // bears its name; else an input-output keeps what went in and the return value is 0.
    static std::map<std::string, Value> CollectOutputs(const std::vector<ParamInfo>& list,
                                                       std::map<std::string, Value>& bound,
                                                       const ResultRow& last) {
        std::map<std::string, Value> out;
        for (const auto& p : list) {
            if (p.dir == ParamDir::Input) continue;
            const std::string key = StripPrefix(p.name.c_str());
            Value v;
            bool found = false;
            // The search does not stop at a match, so of two columns with the same name the later
            // one counts. A NULL column counts as found and keeps the defaults below from
            // applying.
            for (size_t i = 0; i < last.columns.size(); ++i)
                if (StripPrefix(last.columns[i].c_str()) == key) {
                    v = ConvertForParameter(last.values[i], p.type, p.name);
                    found = true;
                }
            // A plain output without a column of its name stays NULL.
            if (!found) {
                if (p.dir == ParamDir::InputOutput)
                    v = bound[key];
                else if (p.dir == ParamDir::ReturnValue)
                    v = Value(0);
            }
            out[p.name] = v;
        }
        return out;
    }

    // A procedure as read from the tables, with its body already prepared. It is kept until the
    // handle is closed, so a change to its rows in the tables takes effect only after the database
    // is opened again.
    struct CachedProc {
        std::string name;
        std::vector<ParamInfo> params;
        std::vector<Stmt> body;
    };

    // 30 gives 30000. Above 2147483 seconds the product would overflow an int, so such values also
    // get the longest wait.
    static int BusyMillis(int seconds) {
        // 0 is "no limit"; SQLite's own 0 would mean "never wait".
        if (seconds <= 0 || seconds > INT_MAX / 1000) return INT_MAX;
        return seconds * 1000;
    }

    // A result other than 0 makes SQLite stop the statement with SQLITE_INTERRUPT, which Fail
    // reports as an expired time-out.
    static int Progress(void* self) {
        auto* b = static_cast<SqliteBackend*>(self);
        return b->deadlineSet_ && Clock::now() > b->deadline_ ? 1 : 0;
    }

    // The deadline is set once per command and shared by all its statements, so a script of ten
    // statements has no more time than one. A time-out of 0 or less sets none.
    void StartCommand() {
        deadlineSet_ = commandTimeout_ > 0;
        if (deadlineSet_) deadline_ = Clock::now() + std::chrono::seconds(commandTimeout_);
    }

    // The cached statements go first, because sqlite3_close_v2 keeps a connection alive as long as
    // it has unfinalized statements. Clearing dead_ gives the next handle a fresh start.
    void CloseHandle() {
        procs_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        dead_ = false;
    }

    // Must be called before any other SQLite call on the handle, as sqlite3_errmsg describes the
    // most recent one.
    [[noreturn]] void Fail(int rc) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        if ((rc & 0xff) == SQLITE_INTERRUPT) msg = "The command time-out expired (" + msg + ")";
        if (IsConnectionLost(rc)) dead_ = true;
        throw Error(msg);
    }

    // For fixed texts without parameters or wanted rows. SQLite allocates the message, so it is
    // copied and then released with sqlite3_free.
    void Exec(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            if (IsConnectionLost(rc)) dead_ = true;
            throw Error(msg);
        }
    }

    // Parameter indexes start at 1. Dates are bound as text in the stored form, which Column turns
    // back into dates. SQLITE_TRANSIENT makes SQLite copy the text; the formatted date is a local
    // that is gone before the statement runs.
    void Bind(sqlite3_stmt* s, int i, const Value& v) {
        int rc = SQLITE_OK;
        const auto& raw = v.Raw();
        if (v.IsNull())
            rc = sqlite3_bind_null(s, i);
        else if (auto p = std::get_if<int64_t>(&raw))
            rc = sqlite3_bind_int64(s, i, *p);
        else if (auto p = std::get_if<double>(&raw))
            rc = sqlite3_bind_double(s, i, *p);
        else if (auto p = std::get_if<std::string>(&raw))
            rc = sqlite3_bind_text(s, i, p->data(), static_cast<int>(p->size()), SQLITE_TRANSIENT);
        else if (auto p = std::get_if<DateTime>(&raw)) {
            std::string t = FormatDateTimeStored(*p);
            rc = sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) Fail(rc);
    }

    // Binds named values (":A" or "A") and positional ones ("?", in order).
    void BindParams(sqlite3_stmt* s, const Params& params) {
        const int np = sqlite3_bind_parameter_count(s);
        // One entry more than there are parameters, because SQLite counts them from 1.
        std::vector<bool> done(static_cast<size_t>(np) + 1, false);
        int nextPositional = 1;
        for (const auto& [name, value] : params) {
            int index = 0;
            if (name.empty()) {
                // Named parameters take up numbers too and are stepped over: in "?, :A, ?" the
                // unnamed values go to 1 and 3.
                while (nextPositional <= np && sqlite3_bind_parameter_name(s, nextPositional))
                    ++nextPositional;
                if (nextPositional > np) continue;  // meant for another statement of the script
                index = nextPositional++;
            } else {
                const std::string key = StripPrefix(name.c_str());
                for (int i = 1; i <= np; ++i)
                    if (StripPrefix(sqlite3_bind_parameter_name(s, i)) == key) {
                        index = i;
                        break;
                    }
                // Not an error here, as another statement of the script may use the name;
                // RunScript checks that over the whole text.
                if (index == 0) continue;
            }
            Bind(s, index, value);
            done[static_cast<size_t>(index)] = true;
        }
        // SQLite would take a parameter without a value as NULL and run the statement, so it is
        // refused first. For ":CardID" in the text and ":CradID" given, the message names both.
        for (int i = 1; i <= np; ++i)
            if (!done[static_cast<size_t>(i)]) {
                const char* pn = sqlite3_bind_parameter_name(s, i);
                std::string msg = std::string("No value given for parameter ") + (pn ? pn : "?");
                // Most often the value was given under a misspelt name: say which.
                for (const auto& [name, value] : params) {
                    if (name.empty()) continue;
                    bool matched = false;
                    for (int k = 1; k <= np; ++k)
                        if (StripPrefix(sqlite3_bind_parameter_name(s, k)) ==
                            StripPrefix(name.c_str()))
                            matched = true;
                    if (!matched) msg += "; parameter " + name + " is not in the command text";
                }
                throw Error(msg);
            }
    }

    template <class F>
    void RunScript(const std::string& text, const Params& params, F&& each) {
        // Every named parameter must be used by some statement of the text.
        std::vector<bool> used(params.size(), false);
        const char* p = text.c_str();
        const char* end = p + text.size();
        while (p < end && !IsBlankTail(p)) {
            sqlite3_stmt* raw = nullptr;
            const char* tail = nullptr;
            // Each statement is prepared only after the one before it has run, so a script can
            // create a table and then use it.
            int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
            if (rc != SQLITE_OK) Fail(rc);
            Stmt s(raw);
            p = tail;
            // Happens for an empty statement such as a lone ";". The position has already moved
            // on, so the loop still advances.
            if (!raw) continue;
            const int np = sqlite3_bind_parameter_count(raw);
            for (size_t k = 0; k < params.size(); ++k) {
                if (params[k].first.empty()) continue;
                const std::string key = StripPrefix(params[k].first.c_str());
                for (int i = 1; i <= np; ++i)
                    if (StripPrefix(sqlite3_bind_parameter_name(raw, i)) == key) used[k] = true;
            }
            BindParams(raw, params);
            each(raw);
        }
        for (size_t k = 0; k < params.size(); ++k)
            if (!params[k].first.empty() && !used[k])
                throw Error("Parameter " + params[k].first + " not found in the command text");
    }

    // Converts by the type of the stored value, not by that of the column. SQLite has no date
    // type, so text becomes a DateTime only if the column's declared type contains "date" or
    // "time" and the text parses as one; otherwise it stays text.
    Value Column(sqlite3_stmt* s, int i) {
        switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER:
                return Value(static_cast<int64_t>(sqlite3_column_int64(s, i)));
            case SQLITE_FLOAT:
                return Value(sqlite3_column_double(s, i));
            case SQLITE_NULL:
                return Value();
            default: {
                // The text is fetched before its length, since fetching may convert the value and
                // change the number of bytes.
                const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                std::string text(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
                // Null for an expression: max() over a date column comes back as plain text.
                if (const char* decl = sqlite3_column_decltype(s, i)) {
                    const std::string d = LowerAscii(decl);
                    DateTime dt;
                    if ((d.find("date") != std::string::npos ||
                         d.find("time") != std::string::npos) &&
                        ParseDateTimeText(text, dt))
                        return Value(dt);
                }
                return Value(std::move(text));
            }
        }
    }

    // Steps the statement to its end even when rs is null and the rows are dropped, because a
    // statement left halfway has not done all its work.
    void Drain(sqlite3_stmt* s, ResultSet* rs) {
        for (;;) {
            int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) return;
            if (rc != SQLITE_ROW) {
                // The statement's own error code carries the extended code.
                sqlite3_reset(s);
                Fail(rc);
            }
            if (rs) {
                std::vector<Value> row;
                const int n = sqlite3_column_count(s);
                row.reserve(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) row.push_back(Column(s, i));
                rs->rows.push_back(std::move(row));
            }
        }
    }

    // Returns the cached procedure or reads and prepares it. The reference stays valid when others
    // are added, as a std::map does not move its entries; CloseHandle ends it.
    CachedProc& Procedure(const std::string& name) {
        const std::string bare = BareProcedureName(name);
        const std::string key = LowerAscii(bare);
        auto it = procs_.find(key);
        if (it != procs_.end()) return it->second;

        CachedProc proc;
        std::string body;
        {
            sqlite3_stmt* raw = nullptr;
            int rc = sqlite3_prepare_v2(
                db_, "SELECT procName, procBody FROM sysProcedure WHERE procName = ?1", -1, &raw,
                nullptr);
            // Takes ownership before the checks, so each throw below finalizes the statement. The
            // block ends its read of the table before the next step.
            Stmt s(raw);
            if (rc != SQLITE_OK) {
                // A database without the table sysProcedure also fails to prepare; that is
                // reported as a procedure not found, and only a lost connection is passed on as
                // such.
                if (IsConnectionLost(rc)) Fail(rc);
                throw Error("Could not find stored procedure '" + bare + "' (" +
                            sqlite3_errmsg(db_) + ")");
            }
            sqlite3_bind_text(raw, 1, bare.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(raw);
            if (rc == SQLITE_DONE) throw Error("Could not find stored procedure '" + bare + "'.");
            if (rc != SQLITE_ROW) Fail(rc);
            proc.name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
            const unsigned char* b = sqlite3_column_text(raw, 1);
            body = b ? reinterpret_cast<const char*>(b) : "";
        }
        {
            sqlite3_stmt* raw = nullptr;
            int rc = sqlite3_prepare_v2(db_,
                                        "SELECT paramName, direction, dataType, size FROM "
                                        "sysProcedureParam WHERE procName = ?1 ORDER BY ordinal",
                                        -1, &raw, nullptr);
            Stmt s(raw);
            if (rc != SQLITE_OK) Fail(rc);
            sqlite3_bind_text(raw, 1, bare.c_str(), -1, SQLITE_TRANSIENT);
            while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
                ParamInfo p;
                p.name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
                // The names get their "@" here if the table leaves it out, because inputs are
                // looked up with it.
                if (p.name.empty() || p.name[0] != '@') p.name = "@" + p.name;
                p.dir = DirFromText(reinterpret_cast<const char*>(sqlite3_column_text(raw, 1)));
                p.type = TypeFromText(reinterpret_cast<const char*>(sqlite3_column_text(raw, 2)));
                p.size = sqlite3_column_int(raw, 3);
                proc.params.push_back(std::move(p));
            }
            if (rc != SQLITE_DONE) Fail(rc);
        }
        if (IsBlankTail(body.c_str())) throw Error("Stored procedure '" + bare + "' has no body");
        const char* p = body.c_str();
        const char* end = p + body.size();
        while (p < end && !IsBlankTail(p)) {
            sqlite3_stmt* raw = nullptr;
            const char* tail = nullptr;
            // The whole body is prepared before any of it runs, so an error in its last statement
            // shows before data is changed. For the same reason a body cannot use a table that it
            // creates itself.
            int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
            if (rc != SQLITE_OK)
                throw Error("Stored procedure '" + bare + "': " + sqlite3_errmsg(db_));
            p = tail;
            if (raw) proc.body.emplace_back(raw);
        }
        // Reached only when every statement was prepared, so a procedure that failed is read
        // afresh at the next call.
        return procs_.emplace(key, std::move(proc)).first->second;
    }

    sqlite3* db_ = nullptr;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    // Set when the handle still exists but is of no more use; only CloseHandle clears it.
    bool dead_ = false;
    int commandTimeout_ = 30;
    bool deadlineSet_ = false;
    Clock::time_point deadline_{};
    std::map<std::string, CachedProc> procs_;
};

}  // namespace

// The object returned has no connection until Open is called.
std::unique_ptr<Backend> MakeSqliteBackend() { return std::make_unique<SqliteBackend>(); }

// Replaces the hook for all SQLite back ends of the process; an empty function switches it off.
void SetSqliteAfterCommitFault(AfterCommitFault fault) {
    std::lock_guard lock(FaultMutex());
    Fault() = std::move(fault);
}

}  // namespace sql
