#pragma once
// What the SQL Server back end decides without talking to ODBC: where the connection
// goes, the private DSN that carries it, the parameter markers, the type of a column,
// what a SQLSTATE says about the connection, and FreeTDS's share of the command time-out.
#include <string>
#include <vector>

#include "database/database.h"

namespace sql {

// The driver used when the connection string names none ("Driver=..."); the environment
// variable CORVANE_ODBC_DRIVER overrides it.
inline constexpr const char* kDefaultOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// Where one connection goes and who logs in. The database name never passes through a
// connection-string parser, and the credentials only in braces where that carries them
// unchanged: FreeTDS ends a braced value at the first "}" followed by ";" and does not
// undo a doubled "}", so that some passwords could not be written at all. Those travel
// as SQLConnect's arguments; the database name as the current-catalog attribute.
struct OdbcTarget {
    std::string driver;
    std::string server;  // host, or host\instance when no port is given
    std::string port;    // empty: found through the server's browser service
    std::string database;
    bool windowsAuth = false;
    std::string user;
    std::string password;
    std::string encryption;  // FreeTDS's "off", "request" or "require"
};

// From the card system's connection string: Data Source as "host", "host\instance",
// "host,port" (or "tcp:" in front); Encrypt "off", "request" (the default) or "require".
// Throws sql::Error for a port that is no port, or a server or driver name that a DSN
// file cannot hold.
OdbcTarget OdbcTargetOf(const ConnectionString& cs);

// The section of an odbc.ini file that describes the target as data source dsnName: no
// credentials and no database in it.
std::string OdbcDsnSection(const OdbcTarget& target, const std::string& dsnName);

// The login's application name, by which a database administrator tells the service's
// sessions among the server's.
inline constexpr const char* kApplicationName = "subsidy-service";

// The connect string that gives the login its application name, which FreeTDS takes
// from a connect string only: the data source dsnName, the name, and the login name and
// password each in braces. Empty when the login name or password holds a "}" (FreeTDS
// ends a braced value at "};" and keeps "}}" as it is, so that no writing carries it
// unchanged) or a NUL: such a login goes as SQLConnect's arguments, without the name.
std::string ApplicationConnectString(const OdbcTarget& target, const std::string& dsnName);

// ":Name" parameters outside string literals, quoted names and comments become "?";
// names receives, per "?" in order, the parameter's name ("" for a "?" of the text).
std::string RewriteParameters(const std::string& text, std::vector<std::string>& names);

// Texts of ODBC's wide calls. The service connects through the wide calls, so that the
// driver manager takes every call as wide: a narrow one would be converted in the
// process's locale, which need not be UTF-8. Data (bound parameters, fetched columns)
// stays UTF-8, as FreeTDS converts it itself.
std::u16string Utf16(const std::string& utf8);
std::string Utf8FromUtf16(const std::u16string& utf16);

// The value kind of an ODBC SQL type (SQL_INTEGER, SQL_VARCHAR, ...).
ParamType ParamTypeOfSqlType(int sqlType);

// What a SQLSTATE says: 08xxx (and the communication-link failure 08S01) is a lost
// connection; HYT00 and HYT01 are time-outs.
ErrorKind ErrorKindOfSqlState(const std::string& state);

// FreeTDS's own time-out of a call. It sends the server an attention when its time-out
// expires and then waits as long again for the acknowledgement before it gives the
// connection up. A live server acknowledges at once, so that with a watchdog on the
// connection's socket (call_watchdog.h, which ends the wait for a silent one) FreeTDS
// gets the whole command time-out, and a slow server is waited for that long. Without
// one it gets half (at least one second), so that a command never holds the caller
// longer than the command time-out. 0 (no limit) stays 0.
int FreeTdsQueryTimeout(int commandTimeout, bool watched);

}  // namespace sql
