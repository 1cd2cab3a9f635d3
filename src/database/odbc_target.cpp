#include "database/odbc_target.h"

#include <cstdlib>

#include "database/backend.h"
#include "platform/trim.h"

namespace sql {
namespace {

bool IsWindowsAuth(const std::string& v) {
    const std::string l = LowerAscii(TrimControl(v));
    return l == "sspi" || l == "true" || l == "yes";
}

std::string DriverPath(const ConnectionString& cs) {
    std::string d = TrimControl(cs.Get("Driver"));
    if (d.empty())
        if (const char* env = std::getenv("CORVANE_ODBC_DRIVER"); env && *env) d = env;
    if (d.empty()) d = kDefaultOdbcDriver;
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
    for (unsigned char c : v)
        if (c < 32 || c == 127 || c == '[' || c == ']')
            throw Error(std::string(what) + ": \"" + v + "\" cannot be used");
    if (!v.empty() && (v.front() == ';' || v.front() == '#' || v.front() == ' ' || v.back() == ' '))
        throw Error(std::string(what) + ": \"" + v + "\" cannot be used");
}

}  // namespace

OdbcTarget OdbcTargetOf(const ConnectionString& cs) {
    OdbcTarget t;
    std::string server = TrimControl(cs.Get("Data Source"));
    if (LowerAscii(server.substr(0, 4)) == "tcp:") server = TrimControl(server.substr(4));
    if (size_t comma = server.find(','); comma != std::string::npos) {
        t.port = TrimControl(server.substr(comma + 1));
        server = TrimControl(server.substr(0, comma));
        const std::string& p = t.port;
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
    if (t.port.empty() && instance.empty()) t.port = "1433";
    t.driver = DriverPath(cs);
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

std::string ApplicationConnectString(const OdbcTarget& t, const std::string& dsnName) {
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

int FreeTdsQueryTimeout(int commandTimeout, bool watched) {
    if (commandTimeout <= 0) return 0;
    if (watched) return commandTimeout;
    return commandTimeout < 2 ? 1 : commandTimeout / 2;
}

}  // namespace sql
