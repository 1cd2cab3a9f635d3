#pragma once
// Where a SQL Server connection goes and how it logs in, decided from the connection
// string without talking to ODBC: the target, the private DSN that carries it, the
// connect string that names the application, and FreeTDS's share of the command
// time-out.
#include <string>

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

// FreeTDS's own time-out of a call. It sends the server an attention when its time-out
// expires and then waits as long again for the acknowledgement before it gives the
// connection up. A live server acknowledges at once, so that with a watchdog on the
// connection's socket (call_watchdog.h, which ends the wait for a silent one) FreeTDS
// gets the whole command time-out, and a slow server is waited for that long. Without
// one it gets half (at least one second), so that a command never holds the caller
// longer than the command time-out. 0 (no limit) stays 0.
int FreeTdsQueryTimeout(int commandTimeout, bool watched);

}  // namespace sql
