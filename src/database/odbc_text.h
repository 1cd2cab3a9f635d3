#pragma once
// The texts the SQL Server back end hands ODBC: a query's ":Name" parameters as the
// markers ODBC takes, and UTF-16 for the wide calls.
#include <string>
#include <vector>

namespace sql {

// ":Name" parameters outside string literals, quoted names and comments become "?";
// names receives, per "?" in order, the parameter's name ("" for a "?" of the text).
std::string RewriteParameters(const std::string& text, std::vector<std::string>& names);

// Texts of ODBC's wide calls. The service connects through the wide calls, so that the
// driver manager takes every call as wide: a narrow one would be converted in the
// process's locale, which need not be UTF-8. Data (bound parameters, fetched columns)
// stays UTF-8, as FreeTDS converts it itself.
std::u16string Utf16(const std::string& utf8);
std::string Utf8FromUtf16(const std::u16string& utf16);

}  // namespace sql
