#pragma once
// The SQL Server back end: unixODBC with the FreeTDS driver.
#include <string>
#include <vector>

#include "database/database.h"

namespace sql {

// The driver used when the connection string names none ("Driver=..."); the environment
// variable CORVANE_ODBC_DRIVER overrides it.
inline constexpr const char* kDefaultOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";

// The DSN-less ODBC connection string for the card system's connection string: Data
// Source as "host", "host\instance", "host,port" (or "tcp:" in front), TDS 7.4, UTF-8
// on the client side, Windows authentication through Kerberos for "SSPI".
std::string OdbcConnectString(const ConnectionString& cs);

// ":Name" parameters outside string literals, quoted names and comments become "?";
// names receives, per "?" in order, the parameter's name ("" for a "?" of the text).
std::string RewriteParameters(const std::string& text, std::vector<std::string>& names);

}  // namespace sql
