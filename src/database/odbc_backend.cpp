// SQL Server through unixODBC and FreeTDS: the ODBC calls. What is decided without them
// stands in odbc_target, odbc_text and odbc_codes. FreeTDS maps procedure parameters by position,
// so every parameter of the fetched list is bound, in the list's order; text outputs get their
// declared size; outputs are read only after every result has been consumed.
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "database/backend.h"
#include "database/call_watchdog.h"
#include "database/odbc_codes.h"
#include "database/odbc_target.h"
#include "database/odbc_text.h"
#include "database/tds_prelogin.h"
#include "platform/trim.h"

namespace sql {

namespace {

// The pointer is valid only while s lives and keeps its size. The string's own terminator lets
// callers pass SQL_NTS as the length.
SQLWCHAR* Wide(std::u16string& s) {
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// n counts UTF-16 units, not bytes; a caller holding a byte length divides it first.
std::string Utf8(const SQLWCHAR* w, size_t n) {
    return Utf8FromUtf16(std::u16string(reinterpret_cast<const char16_t*>(w), n));
}

struct Diagnostics {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
};

// Joins the handle's diagnostic records, at most 19, into one message and one kind. A Timeout
// record wins over ConnectionLost in either order, and ConnectionLost wins over Other. Must run
// before the handle is freed or used for another call, since either discards the records.
Diagnostics Diag(SQLSMALLINT type, SQLHANDLE h) {
    Diagnostics d;
    for (SQLSMALLINT rec = 1; rec < 20; ++rec) {
        SQLWCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLWCHAR msg[2048];
        SQLSMALLINT len = 0;
        SQLRETURN r = SQLGetDiagRecW(type, h, rec, state, &native, msg, 2048, &len);
        if (!SQL_SUCCEEDED(r)) break;
        const std::string st = Utf8(state, 5);
        // A time-out is never taken for a lost connection, even when FreeTDS gave the
        // connection up after it: the call has already used its time.
        const ErrorKind k = ErrorKindOfSqlState(st);
        if (k == ErrorKind::Timeout ||
            (k == ErrorKind::ConnectionLost && d.kind == ErrorKind::Other))
            d.kind = k;
        if (!d.message.empty()) d.message += "; ";
        // len is the full length of the message, which can exceed the buffer when the text was
        // cut. The clamp to 2047 keeps the read inside msg and leaves out the terminator.
        d.message +=
            "[" + st + "] " + Utf8(msg, std::min<size_t>(std::max<SQLSMALLINT>(len, 0), 2047));
    }
    if (d.message.empty()) d.message = "The ODBC driver reported an error without a message";
    return d;
}

// Owns one statement and frees it on every way out of a call, exceptions included. The constructor
// does not throw: a failed allocation leaves a null handle, which Alive turns into an error before
// the handle is used.
class StmtHandle {
  public:
    explicit StmtHandle(SQLHDBC dbc) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h_))) h_ = SQL_NULL_HSTMT;
    }
    ~StmtHandle() {
        if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
    }
    StmtHandle(const StmtHandle&) = delete;
    StmtHandle& operator=(const StmtHandle&) = delete;
    SQLHSTMT get() const { return h_; }

  private:
    SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// Storage of one bound parameter; it must stay in place until the results are read.
struct Slot {
    // Length or null indicator, read by the driver at execution and, for outputs, written by it as
    // the results are consumed.
    SQLLEN ind = 0;
    int64_t i = 0;
    double d = 0;
    SQL_TIMESTAMP_STRUCT ts{};
    std::vector<char> text;
};

SQL_TIMESTAMP_STRUCT ToTimestamp(const DateTime& dt) {
    SQL_TIMESTAMP_STRUCT ts{};
    ts.year = static_cast<SQLSMALLINT>(dt.Year);
    ts.month = static_cast<SQLUSMALLINT>(dt.Month);
    ts.day = static_cast<SQLUSMALLINT>(dt.Day);
    ts.hour = static_cast<SQLUSMALLINT>(dt.Hour);
    ts.minute = static_cast<SQLUSMALLINT>(dt.Minute);
    ts.second = static_cast<SQLUSMALLINT>(dt.Second);
    // ODBC counts the fraction in nanoseconds: 123 ms becomes 123000000.
    ts.fraction = static_cast<SQLUINTEGER>(dt.Millisecond) * 1000000u;
    return ts;
}

DateTime FromTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
    DateTime dt;
    dt.Year = ts.year;
    dt.Month = ts.month;
    dt.Day = ts.day;
    dt.Hour = ts.hour;
    dt.Minute = ts.minute;
    dt.Second = ts.second;
    // Anything finer than a millisecond is dropped, not rounded: 123900000 ns gives 123.
    dt.Millisecond = static_cast<int>(ts.fraction / 1000000u);
    return dt;
}

// The connection's settings travel in a DSN file of the process's own, so that the
// credentials can be SQLConnect's arguments, which no parser reads. The file holds no
// secret: server, port, TDS version, character set, encryption. unixODBC and FreeTDS
// find it through ODBCINI, set once, before the first connection; each connection
// writes a section of a new name, so that no cached read of an earlier one is used.
class PrivateDsn {
  public:
    // socket receives FreeTDS's socket of the new connection, when it can be told.
    static SQLRETURN Connect(SQLHDBC dbc, const OdbcTarget& target, SocketId& socket) {
        // Created on the first connect and shared by every connection of the process. If its
        // folder could not be made, file_ stays empty and each connect reports it.
        static PrivateDsn dsn;
        std::lock_guard lock(dsn.mutex_);
        if (dsn.file_.empty()) throw Error("No private folder for the ODBC data source");
        const std::string name =
            "corvane-" + std::to_string(getpid()) + "-" + std::to_string(++dsn.serial_);
        {
            // Truncating leaves only the newest section in the file. The block ends before the
            // connect, so the stream is flushed and closed by the time the driver manager reads
            // it.
            std::ofstream f(dsn.file_, std::ios::trunc);
            f << OdbcDsnSection(target, name);
            if (!f) throw Error("Cannot write the ODBC data source " + dsn.file_);
        }
        // The wide calls: FreeTDS reads narrow arguments given before the connection in
        // Latin-1, and would turn a Chinese password into another one.
        std::u16string dsnName = Utf16(name), user = Utf16(target.user),
                       password = Utf16(target.password);
        // Connections are made one at a time under this lock: the one TCP socket that
        // is new afterwards, to the server's port, is this connection's.
        const std::vector<SocketId> before = ConnectedTcpSockets();
        // An empty text selects SQLConnectW, with user and password as separate arguments. Any
        // other text goes to SQLDriverConnectW and carries the whole request.
        std::string text = ApplicationConnectString(target, name);
        std::u16string connect = Utf16(text);
        std::fill(text.begin(), text.end(), '\0');
        SQLRETURN r;
        if (!connect.empty())
            r = SQLDriverConnectW(dbc, nullptr, Wide(connect), SQL_NTS, nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT);
        else
            r = SQLConnectW(dbc, Wide(dsnName), SQL_NTS, Wide(user),
                            static_cast<SQLSMALLINT>(user.size()), Wide(password),
                            static_cast<SQLSMALLINT>(password.size()));
        // Both wide copies are overwritten as soon as the driver has returned, whether or not it
        // connected.
        std::fill(connect.begin(), connect.end(), u'\0');
        std::fill(password.begin(), password.end(), u'\0');
        // Compares the sockets before and after the connect. A failed connect gives an empty
        // SocketId, so no older socket can be taken for this connection's.
        socket = SQL_SUCCEEDED(r)
                     ? NewSocket(before, ConnectedTcpSockets(), std::atoi(target.port.c_str()))
                     : SocketId{};
        return r;
    }

  private:
    // Takes the user's runtime folder when it is set and writable, else the temporary folder.
    // Failure is not thrown here: file_ stays empty and Connect checks it. ODBCINI is set for the
    // whole process, so other ODBC use in it reads the same file.
    PrivateDsn() {
        std::error_code ec;
        std::string base;
        if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && access(run, W_OK) == 0)
            base = run;
        else
            base = std::filesystem::temp_directory_path(ec).string();
        std::string tmpl = base + "/corvane-odbc-XXXXXX";
        // Replaces the X's in tmpl in place, so tmpl holds the real folder name afterwards.
        if (!mkdtemp(tmpl.data())) return;  // mode 0700
        folder_ = tmpl;
        file_ = folder_ + "/odbc.ini";
        setenv("ODBCINI", file_.c_str(), 1);
    }
    ~PrivateDsn() {
        if (folder_.empty()) return;
        // The file goes first because rmdir removes only an empty folder.
        std::remove(file_.c_str());
        rmdir(folder_.c_str());
    }

    // Held for a whole Connect. It guards the file and serial_, and makes the before-and-after
    // socket comparison meaningful. A Connection's own mutex would not do, as two Connections can
    // connect at the same time.
    std::mutex mutex_;
    std::string folder_, file_;
    unsigned serial_ = 0;
};

// One SQL Server connection. A call arms the watchdog, allocates a statement, sets its time-out,
// binds, executes and consumes every result; errors leave through Fail, which also decides whether
// the connection is still usable. The class takes no lock of its own and relies on Connection's
// mutex to keep calls apart.
class OdbcBackend final : public Backend {
  public:
    ~OdbcBackend() override { Disconnect(); }

    void Open(const ConnectionString& cs, int connectTimeout, int commandTimeout) override {
        // Makes Open repeatable: handles of an earlier or failed attempt are released and both
        // state flags are cleared.
        Disconnect();
        const OdbcTarget target = OdbcTargetOf(cs);
        struct stat st {};
        // Tested first so that a missing driver is reported by its path and package, not by the
        // driver manager's general message.
        if (stat(target.driver.c_str(), &st) != 0)
            throw Error("The SQL Server ODBC driver " + target.driver +
                        " is not installed (Debian package tdsodbc)");

        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_)))
            throw Error("Cannot allocate an ODBC environment");
        // ODBC requires the version on the environment before a connection handle can be allocated
        // from it.
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_))) {
            Disconnect();
            throw Error("Cannot allocate an ODBC connection");
        }
        // Always a login time-out: a server that accepts the connection and never
        // answers would otherwise hold the connect for ever.
        const SQLULEN login = static_cast<SQLULEN>(connectTimeout > 0 ? connectTimeout : 15);
        SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login), 0);
        // Also bounds the database change made right after the login; it is lifted at the end of
        // Open.
        SQLSetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(login),
                          0);
        // The database name as it is, never through a connection-string parser. An ASCII
        // name goes into the login, as it always did. The driver manager hands an
        // attribute set before the connection to FreeTDS as Latin-1, so any other name is
        // set once connected, which FreeTDS sends as USE with the name bracketed.
        const bool asciiDatabase =
            std::all_of(target.database.begin(), target.database.end(),
                        [](char c) { return c > 32 && static_cast<unsigned char>(c) < 127; });
        // The ASCII test also rejects blanks and control characters, so a name such as "My Db"
        // takes the later route. An empty name takes neither, and the login's default database
        // stays.
        if (!target.database.empty() && asciiDatabase)
            SQLSetConnectAttr(dbc_, SQL_ATTR_CURRENT_CATALOG,
                              const_cast<char*>(target.database.c_str()), SQL_NTS);
        SocketId socket;
        SQLRETURN r = PrivateDsn::Connect(dbc_, target, socket);
        if (SQL_SUCCEEDED(r) && !target.database.empty() && !asciiDatabase) {
            // Set already here because the login has succeeded: if changing the database fails,
            // Disconnect must call SQLDisconnect before it frees the handle.
            open_ = true;
            std::u16string db = Utf16(target.database);
            // Attribute lengths are in bytes, unlike the character counts given to SQLConnectW: a
            // name of 4 UTF-16 units passes 8.
            r = SQLSetConnectAttrW(dbc_, SQL_ATTR_CURRENT_CATALOG, Wide(db),
                                   static_cast<SQLINTEGER>(db.size() * sizeof(SQLWCHAR)));
        }
        if (!SQL_SUCCEEDED(r)) {
            // FreeTDS's messages never hold the password; nothing here adds it.
            std::string msg = Diag(SQL_HANDLE_DBC, dbc_).message;
            Disconnect();
            std::string reason;
            // FreeTDS tells only that it could not connect; the server itself tells why.
            if (target.encryption == "require" && !target.port.empty() &&
                ServerEncryptionOffer(target.server, target.port, static_cast<int>(login)) ==
                    kEncryptNotSupported) {
                // The bare reason travels separately as the Error's Reason(), without connection
                // details; the message keeps the driver's text in brackets.
                reason = kEncryptionNotOffered;
                msg = reason + " (" + msg + ")";
            }
            if (target.windowsAuth)
                msg +=
                    " (Windows authentication goes through Kerberos here: the user needs a "
                    "ticket for the server's domain, from kinit, and the server a service "
                    "principal name; or use a SQL Server login instead)";
            // Kind Other marks this as a failed connect, not as a connection lost during a call.
            throw Error(
                "Cannot connect to SQL Server " + TrimControl(cs.Get("Data Source")) + ": " + msg,
                ErrorKind::Other, reason);
        }
        // Once connected, a request that gets no answer is ended by the command time-out.
        SQLSetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
        open_ = true;
        commandTimeout_ = commandTimeout;
        // The socket can be empty when the new one could not be told apart. SetTimeout takes that
        // into account through Watching().
        watchdog_.Watch(socket);
    }

    // Looks only at the flags and does not ask the driver, so a drop that no call has noticed
    // still counts as open.
    bool IsOpen() const override { return open_ && !dead_; }
    Dialect GetDialect() const override { return Dialect::TSql; }

    // Connection::Ready asks this before each use and discards the back end on true. The driver
    // reports its last known state, so false does not prove that the server is still there; Fail
    // asks again when a call goes wrong. Once set, dead_ stays set until Disconnect.
    bool NeedsReopen() override {
        if (!open_ || dead_) return true;
        SQLUINTEGER isDead = SQL_CD_FALSE;
        if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &isDead, 0, nullptr)) &&
            isDead == SQL_CD_TRUE)
            dead_ = true;
        return dead_;
    }

    // Takes effect with the next call, because the watchdog and the statement time-out both read
    // the field when a call starts.
    void SetCommandTimeout(int seconds) override { commandTimeout_ = seconds; }

    // Returns the first result that has columns and reads the others only to discard them. A batch
    // giving a row count, then 3 rows, then 1 row returns the 3 rows. If nothing has columns, the
    // ResultSet is empty.
    ResultSet Query(const std::string& text, const Params& params) override {
        // Declared first and so destroyed last: the statement is freed while the watchdog is still
        // armed, and Fail can still see whether it fired.
        Watched watched(*this);
        StmtHandle st(dbc_);
        // A deque, because the driver keeps pointers into the slots. Adding to its end does not
        // move existing elements, as a growing vector would.
        std::deque<Slot> slots;
        Run(st, text, params, slots);
        ResultSet result;
        bool have = false;
        for (;;) {
            SQLSMALLINT cols = 0;
            Check(SQLNumResultCols(st.get(), &cols), st.get());
            if (cols > 0) {
                ResultSet rs = Read(st.get(), cols);
                if (!have) {
                    result = std::move(rs);
                    have = true;
                }
            }
            // Errors of later statements in a batch surface here, so stopping after the first
            // result would hide them.
            SQLRETURN r = SQLMoreResults(st.get());
            if (r == SQL_NO_DATA) break;
            Check(r, st.get());
        }
        return result;
    }

    // Returns the last row count the server reported: a batch that changes 5 rows and then 2
    // returns 2. Negative counts mean that none is known and are skipped; if no count comes, the
    // result is 0.
    int64_t Execute(const std::string& text, const Params& params) override {
        Watched watched(*this);
        StmtHandle st(dbc_);
        std::deque<Slot> slots;
        Run(st, text, params, slots);
        int64_t changed = 0;
        for (;;) {
            SQLLEN n = -1;
            if (SQL_SUCCEEDED(SQLRowCount(st.get(), &n)) && n >= 0) changed = n;
            SQLSMALLINT cols = 0;
            Check(SQLNumResultCols(st.get(), &cols), st.get());
            // Rows are fetched and dropped to reach the results behind them.
            if (cols > 0) Read(st.get(), cols);
            SQLRETURN r = SQLMoreResults(st.get());
            if (r == SQL_NO_DATA) break;
            Check(r, st.get());
        }
        return changed;
    }

    // Reads the parameter list from the ODBC catalogue, keeps the rows of this procedure, skips
    // result columns and returns the rest in ordinal order. ExecuteProcedure binds by this order.
    std::vector<ParamInfo> DescribeProcedure(const std::string& name) override {
        Watched watched(*this);
        std::string bare = BareProcedureName(name);
        std::string schema;
        // "dbo.GetCard;1" has already lost its ";1" and splits into schema "dbo" and name
        // "GetCard".
        if (size_t dot = bare.rfind('.'); dot != std::string::npos) {
            schema = bare.substr(0, dot);
            bare = bare.substr(dot + 1);
        }
        // The procedure name is a search pattern: its "_" and "%" must match themselves.
        SQLWCHAR esc[8] = {0};
        SQLSMALLINT escLen = 0;
        // The length comes back in bytes, hence the division below. If the driver names no escape,
        // the pattern stays unescaped and the name comparison in the fetch loop drops what matched
        // too widely.
        SQLGetInfoW(dbc_, SQL_SEARCH_PATTERN_ESCAPE, esc, sizeof esc, &escLen);
        const std::string escape =
            Utf8(esc, static_cast<size_t>(std::max<SQLSMALLINT>(escLen, 0)) / sizeof(SQLWCHAR));
        std::string pattern;
        for (char c : bare) {
            if ((c == '_' || c == '%') && !escape.empty()) pattern += escape;
            pattern += c;
        }
        StmtHandle st(dbc_);
        Alive(st);
        SetTimeout(st.get());
        std::u16string wideSchema = Utf16(schema), widePattern = Utf16(pattern);
        // A null schema sets no restriction, so a name without a prefix is looked for in every
        // schema.
        Check(SQLProcedureColumnsW(
                  st.get(), nullptr, 0, schema.empty() ? nullptr : Wide(wideSchema),
                  schema.empty() ? 0 : SQL_NTS, Wide(widePattern), SQL_NTS, nullptr, 0),
              st.get());
        std::vector<ParamInfo> list;
        std::vector<int> ordinals;
        for (;;) {
            SQLRETURN r = SQLFetch(st.get());
            if (r == SQL_NO_DATA) break;
            Check(r, st.get());
            // Numbers are the columns of the ODBC catalogue result: procedure, parameter name,
            // direction, data type, size and ordinal. They are read in rising order, since a
            // driver need not support going back.
            std::string proc = Text(st.get(), 3), col = Text(st.get(), 4);
            SQLSMALLINT colType = 0, dataType = 0;
            SQLINTEGER size = 0, ordinal = 0;
            SQLLEN ind = 0;
            SQLGetData(st.get(), 5, SQL_C_SSHORT, &colType, 0, &ind);
            SQLGetData(st.get(), 6, SQL_C_SSHORT, &dataType, 0, &ind);
            SQLGetData(st.get(), 8, SQL_C_SLONG, &size, 0, &ind);
            // ind belongs to the latest SQLGetData, so this test must directly follow the size. A
            // null size becomes 0, which BindTyped treats as undeclared.
            if (ind == SQL_NULL_DATA) size = 0;
            SQLGetData(st.get(), 18, SQL_C_SLONG, &ordinal, 0, &ind);
            // The catalogue may give the name with its ";1", so both sides are compared bare and
            // without regard to case.
            if (LowerAscii(BareProcedureName(proc)) != LowerAscii(bare)) continue;
            ParamInfo p;
            p.name = col;
            switch (colType) {
                case SQL_PARAM_INPUT:
                    p.dir = ParamDir::Input;
                    break;
                case SQL_PARAM_INPUT_OUTPUT:
                    p.dir = ParamDir::InputOutput;
                    break;
                case SQL_PARAM_OUTPUT:
                    p.dir = ParamDir::Output;
                    break;
                case SQL_RETURN_VALUE:
                    p.dir = ParamDir::ReturnValue;
                    break;
                default:
                    continue;  // result columns
            }
            p.type = ParamTypeOfSqlType(dataType);
            p.size = size;
            list.push_back(std::move(p));
            ordinals.push_back(ordinal);
        }
        // SQL Server lists a return value even for a procedure without parameters, so an empty
        // list means that nothing matched.
        if (list.empty()) throw Error("Could not find stored procedure '" + bare + "'.");
        // Bound by position: the list must be in the procedure's own order.
        std::vector<size_t> idx(list.size());
        // Positions are sorted instead of entries, because list and ordinals run in parallel.
        // Ordinals 2, 0, 1 give the order 1, 2, 0.
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t a, size_t b) { return ordinals[a] < ordinals[b]; });
        std::vector<ParamInfo> sorted;
        for (size_t i : idx) sorted.push_back(list[i]);
        return sorted;
    }

    // Binds every entry of the list, executes the call, consumes all results and only then reads
    // the outputs. The result is keyed by the names as declared; input keys must be in lower case
    // with their "@", as Connection::ExecuteProcedure makes them.
    std::map<std::string, Value> ExecuteProcedure(
        const std::string& name, const std::vector<ParamInfo>& params,
        const std::map<std::string, Value>& inputs) override {
        // Stands before the Watched object because DescribeProcedure arms and disarms the same
        // watchdog itself.
        const std::vector<ParamInfo> list = params.empty() ? DescribeProcedure(name) : params;
        Watched watched(*this);
        std::string call = "{";
        size_t first = 0;
        // A return value followed by two parameters gives "{? = call Name(?,?)}"; an empty list
        // would give "{call Name()}". The return value has its marker in front, so the loop below
        // starts after it.
        if (!list.empty() && list[0].dir == ParamDir::ReturnValue) {
            call += "? = ";
            first = 1;
        }
        call += "call " + BareProcedureName(name) + "(";
        for (size_t i = first; i < list.size(); ++i) call += i > first ? ",?" : "?";
        call += ")}";

        StmtHandle st(dbc_);
        Alive(st);
        SetTimeout(st.get());
        std::deque<Slot> slots;
        // One slot for each entry, outputs included, so that slots[i] belongs to list[i] when the
        // outputs are read. ODBC counts markers from 1, hence i + 1.
        for (size_t i = 0; i < list.size(); ++i) {
            const ParamInfo& p = list[i];
            Value v;
            auto it = inputs.find(LowerAscii(p.name));
            // A value given for a pure output or the return value is ignored. A parameter without
            // a value keeps the null v and is sent as null.
            if (it != inputs.end() && p.dir != ParamDir::Output && p.dir != ParamDir::ReturnValue)
                v = it->second;
            SQLSMALLINT io = p.dir == ParamDir::Input         ? SQL_PARAM_INPUT
                             : p.dir == ParamDir::InputOutput ? SQL_PARAM_INPUT_OUTPUT
                                                              : SQL_PARAM_OUTPUT;
            BindTyped(st.get(), static_cast<SQLUSMALLINT>(i + 1), io, p, v, slots.emplace_back());
        }
        std::u16string wideCall = Utf16(call);
        Check(SQLExecDirectW(st.get(), Wide(wideCall), SQL_NTS), st.get());
        // Output parameters arrive after the last result.
        for (;;) {
            SQLSMALLINT cols = 0;
            Check(SQLNumResultCols(st.get(), &cols), st.get());
            if (cols > 0) {
                // The rows themselves are not returned, but they must be fetched before the driver
                // goes on to the next result.
                SQLRETURN r;
                while ((r = SQLFetch(st.get())) != SQL_NO_DATA) Check(r, st.get());
            }
            SQLRETURN r = SQLMoreResults(st.get());
            if (r == SQL_NO_DATA) break;
            Check(r, st.get());
        }
        std::map<std::string, Value> out;
        for (size_t i = 0; i < list.size(); ++i) {
            const ParamInfo& p = list[i];
            if (p.dir == ParamDir::Input) continue;
            const Slot& s = slots[i];
            Value v;
            // A null output stays an empty Value. Otherwise the slot member is chosen by the same
            // declared type that BindTyped used for binding.
            if (s.ind != SQL_NULL_DATA) {
                switch (p.type) {
                    case ParamType::Integer:
                        v = Value(s.i);
                        break;
                    case ParamType::Float:
                        v = Value(s.d);
                        break;
                    case ParamType::DateTime:
                        v = Value(FromTimestamp(s.ts));
                        break;
                    default: {
                        // The indicator can exceed the buffer when the text was cut, and is
                        // negative when the driver gives no total. The length is therefore held
                        // between 0 and the buffer without its terminator.
                        size_t len = s.ind >= 0 ? static_cast<size_t>(s.ind) : 0;
                        len = std::min(len, s.text.empty() ? 0 : s.text.size() - 1);
                        v = Value(std::string(s.text.data(), len));
                    }
                }
            }
            out[p.name] = v;
        }
        return out;
    }

  private:
    // One call under the watchdog. A call that the watchdog ended leaves the connection
    // dead, however FreeTDS reported it.
    class Watched {
      public:
        // The limit is read here, so a change of the command time-out does not affect a call
        // already running.
        explicit Watched(OdbcBackend& b) : b_(b) { b_.watchdog_.Arm(b_.commandTimeout_); }
        ~Watched() {
            // Applies even when the call itself seemed to succeed: the next NeedsReopen then
            // returns true and Connection opens a new connection.
            if (b_.watchdog_.Disarm()) b_.dead_ = true;
        }
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;

      private:
        OdbcBackend& b_;
    };

    // Works from any half-built state, since each handle is tested and reset. ODBC wants this
    // order: disconnect, free the connection, then free the environment it was allocated from.
    void Disconnect() {
        // FreeTDS closes its socket here: the watchdog must no longer know it.
        watchdog_.Watch({});
        if (dbc_ != SQL_NULL_HDBC) {
            if (open_) SQLDisconnect(dbc_);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        }
        if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
        dbc_ = SQL_NULL_HDBC;
        env_ = SQL_NULL_HENV;
        open_ = false;
        dead_ = false;
    }

    // A failed statement allocation leaves its records on the connection handle, so they are read
    // there. Must come before the first use of st, because Check would look for them on a null
    // statement.
    void Alive(const StmtHandle& st) {
        if (st.get() == SQL_NULL_HSTMT) Fail(Diag(SQL_HANDLE_DBC, dbc_));
    }

    // Applies to this statement only and must come before it executes. The seconds given to
    // FreeTDS depend on whether the watchdog has a socket to watch.
    void SetTimeout(SQLHSTMT st) {
        const int seconds = FreeTdsQueryTimeout(commandTimeout_, watchdog_.Watching());
        SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    }

    // SQL_NO_DATA passes as well: a statement that changed no rows can return it, and the fetch
    // loops use it as their end. Anything else that is no success ends in Fail.
    void Check(SQLRETURN r, SQLHSTMT st) {
        if (SQL_SUCCEEDED(r) || r == SQL_NO_DATA) return;
        Fail(Diag(SQL_HANDLE_STMT, st));
    }

    // A connection that the server closed while it was idle fails its next call with
    // HY000 "Unknown error", not 08xxx: FreeTDS's own verdict on the connection tells
    // that the call never reached a live server.
    [[noreturn]] void Fail(Diagnostics d) {
        // Comes first and overrides the driver's kind. A call ended by the watchdog may look like
        // a lost connection, and Connection would run that again and wait a second time-out.
        if (watchdog_.Fired()) {
            d.kind = ErrorKind::Timeout;
            d.message =
                "Timeout expired: the server answered neither the call nor its cancel "
                "within the command time-out (" +
                d.message + ")";
        }
        // The driver is asked only when the records did not already settle the kind.
        if (d.kind == ErrorKind::Other) {
            SQLUINTEGER isDead = SQL_CD_FALSE;
            if (SQL_SUCCEEDED(
                    SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &isDead, 0, nullptr)) &&
                isDead == SQL_CD_TRUE)
                d.kind = ErrorKind::ConnectionLost;
        }
        // After a time-out the connection is given up too, since its state is unknown; the next
        // call opens a new one. Ordinary errors, such as a violated constraint, leave the
        // connection in use.
        if (d.kind != ErrorKind::Other) dead_ = true;
        throw Error(d.message, d.kind);
    }

    // For short catalogue names only: text beyond 511 bytes is cut. A null or a failed read gives
    // an empty string.
    std::string Text(SQLHSTMT st, SQLUSMALLINT col) {
        char buf[512];
        SQLLEN ind = 0;
        if (!SQL_SUCCEEDED(SQLGetData(st, col, SQL_C_CHAR, buf, sizeof buf, &ind)) ||
            ind == SQL_NULL_DATA)
            return {};
        return buf;
    }

    // Chooses the SQL type from the value, because a plain command text declares none. The driver
    // reads the slot at execution, so s must outlive that.
    void BindValue(SQLHSTMT st, SQLUSMALLINT n, const Value& v, Slot& s) {
        const auto& raw = v.Raw();
        SQLRETURN r;
        if (auto p = std::get_if<int64_t>(&raw)) {
            s.i = *p;
            r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &s.i, 0,
                                 &s.ind);
        } else if (auto p = std::get_if<double>(&raw)) {
            s.d = *p;
            r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &s.d, 0,
                                 &s.ind);
        } else if (auto p = std::get_if<DateTime>(&raw)) {
            s.ts = ToTimestamp(*p);
            // 23 is the length of "YYYY-MM-DD HH:NN:SS.ZZZ" and 3 the number of its fraction
            // digits.
            r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP,
                                 23, 3, &s.ts, 0, &s.ind);
        } else {
            const std::string t = v.AsString();
            s.text.assign(t.begin(), t.end());
            s.text.push_back('\0');
            // Null is bound in this branch too, as text with a null indicator. The length leaves
            // out the terminator added above.
            s.ind = v.IsNull() ? SQL_NULL_DATA : static_cast<SQLLEN>(t.size());
            // The declared size is at least 1 because a VARCHAR of size 0 is not valid; an empty
            // string is told by its indicator of 0.
            r = SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                 std::max<SQLULEN>(t.size(), 1), 0, s.text.data(),
                                 static_cast<SQLLEN>(s.text.size()), &s.ind);
        }
        Check(r, st);
    }

    // Unlike BindValue, it takes the SQL type from the parameter's declaration, so a null carries
    // the right type as well. The same slot serves as input and as output buffer, and is read
    // again after the last result.
    void BindTyped(SQLHSTMT st, SQLUSMALLINT n, SQLSMALLINT io, const ParamInfo& p,
                   const Value& given, Slot& s) {
        const Value v = ConvertForParameter(given, p.type, p.name);
        // 0 is enough for the fixed-size types; text replaces it with its real length below.
        s.ind = v.IsNull() ? SQL_NULL_DATA : 0;
        SQLRETURN r;
        switch (p.type) {
            case ParamType::Integer:
                if (!v.IsNull()) s.i = v.AsInteger();
                r = SQLBindParameter(st, n, io, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &s.i, 0, &s.ind);
                break;
            case ParamType::Float:
                if (!v.IsNull()) s.d = v.AsFloat();
                r = SQLBindParameter(st, n, io, SQL_C_DOUBLE, SQL_FLOAT, 15, 0, &s.d, 0, &s.ind);
                break;
            case ParamType::DateTime:
                if (!v.IsNull()) s.ts = ToTimestamp(v.AsDateTime());
                r = SQLBindParameter(st, n, io, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3,
                                     &s.ts, 0, &s.ind);
                break;
            default: {
                // A text output needs its declared size, or the server fills one character;
                // the buffer leaves room for the UTF-8 form of every character.
                const std::string t = v.AsString();
                // A text output declared with 20 characters gets size 20 and a buffer of 20 * 4 +
                // 1 = 81 bytes. The input "AB" for the same declaration keeps size 20 but needs
                // only 3 bytes. Without a declared size the value's own length counts.
                const SQLULEN size =
                    std::max<SQLULEN>(p.size > 0 ? static_cast<SQLULEN>(p.size) : t.size(), 1);
                const size_t cap = io == SQL_PARAM_INPUT
                                       ? t.size() + 1
                                       : std::max<size_t>(size * 4 + 1, t.size() + 1);
                s.text.assign(cap, '\0');
                std::memcpy(s.text.data(), t.data(), t.size());
                if (!v.IsNull()) s.ind = static_cast<SQLLEN>(t.size());
                r = SQLBindParameter(st, n, io, SQL_C_CHAR, SQL_VARCHAR, size, 0, s.text.data(),
                                     static_cast<SQLLEN>(cap), &s.ind);
            }
        }
        Check(r, st);
    }

    // Turns the command text's parameters into ODBC markers, finds a value for each, binds them in
    // marker order and executes. names has one entry per marker, empty for a positional one; a
    // name used twice is bound twice from the same value.
    void Run(StmtHandle& st, const std::string& text, const Params& params,
             std::deque<Slot>& slots) {
        Alive(st);
        SetTimeout(st.get());
        std::vector<std::string> names;
        std::string sqlText = RewriteParameters(text, names);
        std::vector<bool> used(params.size(), false);
        size_t nextPositional = 0;
        for (size_t k = 0; k < names.size(); ++k) {
            const Value* v = nullptr;
            if (names[k].empty()) {
                // Positional markers pass over named values. With the values A = 1 and an unnamed
                // 2, the text "x = ? AND y = :A" binds 2 first and then 1.
                while (nextPositional < params.size() && !params[nextPositional].first.empty())
                    ++nextPositional;
                if (nextPositional < params.size()) {
                    used[nextPositional] = true;
                    v = &params[nextPositional++].second;
                }
            } else {
                const std::string key = LowerAscii(names[k]);
                for (size_t j = 0; j < params.size(); ++j) {
                    std::string pn = params[j].first;
                    // One leading ":" or "@" is dropped, so "A", ":a" and "@A" all match the
                    // marker :A. With duplicate names the first one is taken.
                    if (!pn.empty() && (pn[0] == ':' || pn[0] == '@')) pn.erase(0, 1);
                    if (!pn.empty() && LowerAscii(pn) == key) {
                        used[j] = true;
                        v = &params[j].second;
                        break;
                    }
                }
            }
            if (!v)
                throw Error("No value given for parameter " +
                            (names[k].empty() ? std::string("?") : ":" + names[k]));
            BindValue(st.get(), static_cast<SQLUSMALLINT>(k + 1), *v, slots.emplace_back());
        }
        // A named value that no marker used is most likely misspelt, so it is refused before
        // anything is sent.
        for (size_t j = 0; j < params.size(); ++j)
            if (!params[j].first.empty() && !used[j])
                throw Error("Parameter " + params[j].first + " not found in the command text");
        std::u16string wide = Utf16(sqlText);
        Check(SQLExecDirectW(st.get(), Wide(wide), SQL_NTS), st.get());
    }

    // Reads the current result to its end. The columns are described first, because their types
    // decide how Cell fetches each value. A result without rows still returns its column names.
    ResultSet Read(SQLHSTMT st, SQLSMALLINT cols) {
        ResultSet rs;
        std::vector<SQLSMALLINT> types(static_cast<size_t>(cols));
        for (SQLSMALLINT c = 1; c <= cols; ++c) {
            SQLWCHAR name[256];
            SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            Check(SQLDescribeColW(st, static_cast<SQLUSMALLINT>(c), name, 256, &nameLen, &type,
                                  &size, &digits, &nullable),
                  st);
            // nameLen is the full length even when the name was cut, so it is held to the 255
            // characters that fit.
            rs.columns.push_back(
                Utf8(name, std::min<size_t>(std::max<SQLSMALLINT>(nameLen, 0), 255)));
            types[static_cast<size_t>(c - 1)] = type;
        }
        for (;;) {
            SQLRETURN r = SQLFetch(st);
            if (r == SQL_NO_DATA) break;
            Check(r, st);
            // Cells are fetched from left to right, the order that any driver's SQLGetData
            // supports.
            std::vector<Value> row;
            for (SQLSMALLINT c = 1; c <= cols; ++c)
                row.push_back(Cell(st, static_cast<SQLUSMALLINT>(c), types[c - 1]));
            rs.rows.push_back(std::move(row));
        }
        return rs;
    }

    // Fetches one cell in the C type that suits its column, with null as an empty Value. Types
    // other than integer, float and date-time arrive as bytes in a string, read in pieces of the
    // buffer's size.
    Value Cell(SQLHSTMT st, SQLUSMALLINT c, SQLSMALLINT type) {
        SQLLEN ind = 0;
        switch (ParamTypeOfSqlType(type)) {
            case ParamType::Integer: {
                int64_t v = 0;
                Check(SQLGetData(st, c, SQL_C_SBIGINT, &v, 0, &ind), st);
                return ind == SQL_NULL_DATA ? Value() : Value(v);
            }
            case ParamType::Float: {
                double v = 0;
                Check(SQLGetData(st, c, SQL_C_DOUBLE, &v, 0, &ind), st);
                return ind == SQL_NULL_DATA ? Value() : Value(v);
            }
            case ParamType::DateTime: {
                SQL_TIMESTAMP_STRUCT ts{};
                Check(SQLGetData(st, c, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind), st);
                return ind == SQL_NULL_DATA ? Value() : Value(FromTimestamp(ts));
            }
            default: {
                const bool binary =
                    type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
                std::string out;
                char buf[4096];
                for (;;) {
                    // Each call continues where the last one stopped, and ind holds what was left
                    // before it. A text of 10000 bytes arrives as 4095, 4095 and 1810.
                    SQLRETURN r = SQLGetData(st, c, binary ? SQL_C_BINARY : SQL_C_CHAR, buf,
                                             sizeof buf, &ind);
                    if (r == SQL_NO_DATA) break;
                    Check(r, st);
                    if (ind == SQL_NULL_DATA) return Value();
                    // The driver ends each piece of text with a terminator, which takes one byte;
                    // binary pieces have none and fill the buffer.
                    const size_t room = binary ? sizeof buf : sizeof buf - 1;
                    const size_t got = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > room)
                                           ? room
                                           : static_cast<size_t>(ind);
                    out.append(buf, got);
                    // Plain success marks the last piece; a cut piece returns
                    // SQL_SUCCESS_WITH_INFO and the loop goes on.
                    if (r == SQL_SUCCESS) break;
                }
                return Value(std::move(out));
            }
        }
    }

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    bool open_ = false;
    // Set by a lost connection, a time-out or the driver's own verdict, and cleared only in
    // Disconnect.
    bool dead_ = false;
    int commandTimeout_ = 30;
    CallWatchdog watchdog_;
};

}  // namespace

// Returned unopened. Connection::Open keeps it only after its Open succeeded.
std::unique_ptr<Backend> MakeOdbcBackend() { return std::make_unique<OdbcBackend>(); }

}  // namespace sql
