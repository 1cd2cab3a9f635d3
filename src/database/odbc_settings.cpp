/*
 * Turns a parsed connection string into what unixODBC and FreeTDS need, and converts statement
 * text, strings and codes on the way to and from them. OdbcTargetOf runs first: it splits,
 * defaults and checks the settings. Its result then feeds OdbcDsnSection, which writes the
 * server's side as a DSN section, and ApplicationConnectString, which adds the login; both must be
 * given the same DSN name. The remaining functions keep no state and can be called in any order.
 */
#include "database/odbc_settings.h"

#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "database/backend.h"
#include "platform/trim.h"

namespace sql {
namespace {

// Any other value, the empty one included, means a login with user name and password.
bool IsWindowsAuth(const std::string& v) {
    const std::string l = LowerAscii(TrimControl(v));
    return l == "sspi" || l == "true" || l == "yes";
}

// The connection string wins over the environment variable, and that over the built-in default; a
// variable set to nothing counts as unset.
std::string DriverPath(const ConnectionString& cs) {
    std::string d = TrimControl(cs.Get("Driver"));
    if (d.empty())
        if (const char* env = std::getenv("CORVANE_ODBC_DRIVER"); env && *env) d = env;
    if (d.empty()) d = kDefaultOdbcDriver;
    // Braces are connection-string quoting, not part of the path: "{/opt/a.so}" becomes
    // "/opt/a.so".
    if (d.size() > 1 && d.front() == '{' && d.back() == '}') d = d.substr(1, d.size() - 2);
    return d;
}

// The encryption FreeTDS is asked for. "request" is what FreeTDS itself does when told
// nothing, and so what a connection without the setting gets: TLS whenever the server
// offers it, the clear only with a server that has none. A value it does not know is
// taken as "require", the safe side, as FreeTDS does with its own setting.
std::string Encryption(const ConnectionString& cs) {
    const std::string v = LowerAscii(TrimControl(cs.Get("Encrypt")));
    if (v.empty() || v == "request") return "request";
    if (v == "off" || v == "no" || v == "false") return "off";
    return "require";
}

// A DSN file holds one value per line, trimmed, with ";" and "#" starting comments at
// the beginning of a line: a server or driver name must survive that unchanged.
void CheckDsnValue(const char* what, const std::string& v) {
    // A line break would begin another setting and a bracket could begin another section. The
    // bytes are read as unsigned so that UTF-8 above 0x7F is not mistaken for control characters.
    for (unsigned char c : v)
        if (c < 32 || c == 127 || c == '[' || c == ']')
            throw Error(std::string(what) + ": \"" + v + "\" cannot be used");
    if (!v.empty() && (v.front() == ';' || v.front() == '#' || v.front() == ' ' || v.back() == ' '))
        throw Error(std::string(what) + ": \"" + v + "\" cannot be used");
}

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name whole. The cast is needed because
// isalnum is undefined for negative values.
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Examples: "db1" gives server "db1" and port 1433; "db1\A" keeps "db1\A" with no port;
// "tcp:db1\A,1500" gives "db1" and port 1500, the instance being dropped. Throws Error on a bad
// port, server or driver.
OdbcTarget OdbcTargetOf(const ConnectionString& cs) {
    OdbcTarget t;
    std::string server = TrimControl(cs.Get("Data Source"));
    if (LowerAscii(server.substr(0, 4)) == "tcp:") server = TrimControl(server.substr(4));
    if (size_t comma = server.find(','); comma != std::string::npos) {
        t.port = TrimControl(server.substr(comma + 1));
        server = TrimControl(server.substr(0, comma));
        const std::string& p = t.port;
        // The digit and length tests come before atoi, so it sees at most 99999 and cannot
        // overflow.
        if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5 ||
            std::atoi(p.c_str()) == 0 || std::atoi(p.c_str()) > 65535)
            throw Error("Data Source: \"" + p + "\" is not a port number");
    }
    std::string host = server, instance;
    if (size_t bs = server.find('\\'); bs != std::string::npos) {
        host = server.substr(0, bs);
        instance = server.substr(bs + 1);
    }
    // The names by which a Windows client means its own machine.
    const std::string lh = LowerAscii(host);
    if (host.empty() || lh == "." || lh == "(local)" || lh == "(localdb)") host = "127.0.0.1";
    // A named instance is found through the server's browser service unless a port is given.
    t.server = instance.empty() || !t.port.empty() ? host : host + "\\" + instance;
    // With an instance the port stays empty, and OdbcDsnSection then leaves out its Port line.
    if (t.port.empty() && instance.empty()) t.port = "1433";
    t.driver = DriverPath(cs);
    // OdbcDsnSection writes these two as they are, so they must be checked here. The port is
    // already known to be digits and the encryption is one of three fixed words.
    CheckDsnValue("Data Source", t.server);
    CheckDsnValue("Driver", t.driver);
    t.database = cs.Get("Initial Catalog");
    t.windowsAuth = IsWindowsAuth(cs.Get("Integrated Security"));
    if (!t.windowsAuth) {
        t.user = cs.Get("User ID");
        t.password = cs.Get("Password");
    }
    t.encryption = Encryption(cs);
    return t;
}

// Holds neither user name nor password; ApplicationConnectString carries those.
std::string OdbcDsnSection(const OdbcTarget& t, const std::string& dsnName) {
    std::string s = "[" + dsnName + "]\n";
    s += "Driver = " + t.driver + "\n";
    s += "Server = " + t.server + "\n";
    if (!t.port.empty()) s += "Port = " + t.port + "\n";
    s += "TDS_Version = 7.4\n";
    s += "ClientCharset = UTF-8\n";
    s += "Encryption = " + t.encryption + "\n";
    if (t.windowsAuth) s += "Trusted_Connection = Yes\n";
    return s;
}

// Returns an empty string when a value cannot be carried, so the caller must test for that before
// connecting.
std::string ApplicationConnectString(const OdbcTarget& t, const std::string& dsnName) {
    // Inside braces ";" and "=" are plain text, so password "a;b=c" travels as "PWD={a;b=c};". A
    // "}" would end the value early, and a zero byte would end the text for anything reading it as
    // a C string.
    auto carried = [](const std::string& v) {
        return v.find('}') == std::string::npos && v.find('\0') == std::string::npos;
    };
    if (!carried(t.user) || !carried(t.password) || !carried(dsnName)) return {};
    // Every braced value is followed by ";": FreeTDS takes a "}" at the very end of the
    // text as part of the value.
    std::string s = "DSN={" + dsnName + "};APP={" + kApplicationName + "};";
    if (!t.windowsAuth) s += "UID={" + t.user + "};PWD={" + t.password + "};";
    return s;
}

// Example: "a = :Id AND b = ':x' AND c = ?" becomes "a = ? AND b = ':x' AND c = ?" with names "Id"
// and "". A name used twice is listed twice, since binding goes by position.
std::string RewriteParameters(const std::string& text, std::vector<std::string>& names) {
    names.clear();
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    // For quoted parts i must already be past the opening mark, or that mark would be taken for
    // the closing one.
    auto copyUntil = [&](const char* close) {
        // Copies a quoted part or comment whole, up to and including its end mark.
        const size_t len = std::strlen(close);
        size_t end = text.find(close, i);
        if (len == 1 && close[0] != ']') {
            // '' and "" inside stand for one quote and do not end the part.
            end = i;
            while (true) {
                // In 'it''s' the search stops at the first inner quote, sees its twin, skips both
                // and ends at the last quote.
                end = text.find(close[0], end);
                if (end == std::string::npos || end + 1 >= n || text[end + 1] != close[0]) break;
                end += 2;
            }
        } else if (close[0] == ']') {
            end = i;
            while (true) {
                end = text.find(']', end);
                // "]]" is a bracket within the name, so [a]]b] is copied as one name.
                if (end == std::string::npos || end + 1 >= n || text[end + 1] != ']') break;
                end += 2;
            }
        }
        // Without an end mark the rest of the text is copied, which also ends the main loop.
        size_t stop = end == std::string::npos ? n : end + len;
        out.append(text, i, stop - i);
        i = stop;
    };
    while (i < n) {
        const char c = text[i];
        if (c == '\'') {
            out += c;
            ++i;
            copyUntil("'");
        } else if (c == '"') {
            out += c;
            ++i;
            copyUntil("\"");
        } else if (c == '[') {
            out += c;
            ++i;
            copyUntil("]");
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            copyUntil("\n");
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            out += "/*";
            i += 2;
            copyUntil("*/");
        } else if (c == ':' && i + 1 < n && IsIdentChar(text[i + 1]) &&
                   (i == 0 || text[i - 1] != ':')) {
            // A digit may begin a name, so ":1" is a parameter too; a colon followed by a space is
            // copied unchanged.
            size_t j = i + 1;
            while (j < n && IsIdentChar(text[j])) ++j;
            names.push_back(text.substr(i + 1, j - i - 1));
            out += '?';
            i = j;
        } else if (c == ':' && i + 1 < n && text[i + 1] == ':') {
            out += "::";  // scope qualifier of Transact-SQL
            // Both colons are passed together, so "geometry::Parse" does not yield a parameter
            // named Parse.
            i += 2;
        } else if (c == '?') {
            // The empty entry keeps names in step with the "?" marks.
            names.emplace_back();
            out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A byte that is no UTF-8 stands for itself.
std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The sequence length from the lead byte; 0 marks a continuation byte or one that cannot
        // start a sequence.
        const int n = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
        char32_t cp = c;
        // A sequence cut off by the end of the string fails here, before its missing bytes are
        // read.
        bool ok = n > 0 && i + n <= s.size();
        if (ok && n > 1) {
            // Keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
            // gives U+00E9.
            cp = c & (0x7F >> n);
            for (int k = 1; k < n; ++k) {
                const unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d >> 6) != 2) ok = false;
                cp = (cp << 6) | (d & 0x3F);
            }
        }
        if (!ok) {
            // Just one byte is consumed, so the bytes after it are examined afresh.
            out += static_cast<char16_t>(c);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<size_t>(n);
    }
    return out;
}

std::string Utf8FromUtf16(const std::u16string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        char32_t cp = w[i];
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600, and the extra ++i skips the second
        // half. A surrogate without its partner takes the three-byte branch below, and Utf16 turns
        // that back into the same unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
            w[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            // U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

ParamType ParamTypeOfSqlType(int t) {
    switch (t) {
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_TINYINT:
        case SQL_BIGINT:
        case SQL_BIT:
            return ParamType::Integer;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            return ParamType::Float;
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
            return ParamType::Text;
        // Both the ODBC 3 codes and the older SQL_TIMESTAMP are accepted, as the code reported
        // depends on the ODBC version in use.
        case SQL_TYPE_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_DATETIME:
        case SQL_TIMESTAMP:
            return ParamType::DateTime;
        default:
            return ParamType::Other;
    }
}

ErrorKind ErrorKindOfSqlState(const std::string& state) {
    if (state.rfind("08", 0) == 0) return ErrorKind::ConnectionLost;
    if (state == "HYT00" || state == "HYT01") return ErrorKind::Timeout;
    return ErrorKind::Other;
}

// Zero or less gives 0, which ODBC takes as no time limit. An unwatched command gets half its
// time, so 30 becomes 15.
int FreeTdsQueryTimeout(int commandTimeout, bool watched) {
    if (commandTimeout <= 0) return 0;
    if (watched) return commandTimeout;
    // Plain halving would turn 1 into 0 and so remove the limit; the result is therefore at least
    // 1.
    return commandTimeout < 2 ? 1 : commandTimeout / 2;
}

}  // namespace sql
