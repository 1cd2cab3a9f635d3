// The SQL Server back end's own decisions (where the connection goes, the private DSN,
// the parameter rewriting, what an error says, the time-out) and the failures of a
// connect with FreeTDS when no server answers. Against a server: tds_backend_test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "database/database.h"
#include "database/odbc_codes.h"
#include "database/odbc_target.h"
#include "database/odbc_text.h"

namespace {

using sql::ConnectionString;

// Values go in unquoted, so arguments must not need quoting. With no auth given, the Integrated
// Security key is present but empty, which means a login by user and password.
std::string Cs(const std::string& dataSource, const std::string& auth = "",
               const std::string& password = "pw") {
    return "Provider=SQLOLEDB.1;Integrated Security=" + auth +
           ";Persist Security Info=False;Data Source=" + dataSource +
           ";Initial Catalog=Corvane;User ID=sa;Password=" + password;
}

// An explicit port wins over an instance name, so "tcp:dbhost\INST, 2000" becomes host dbhost and
// port 2000. An instance without a port leaves the port empty, and a plain host gets 1433. Both
// local spellings become 127.0.0.1.
TEST(OdbcTarget, WhereTheConnectionGoes) {
    struct Case {
        std::string cs;
        std::string server, port;
    } cases[] = {
        {Cs("dbhost"), "dbhost", "1433"},
        {Cs("dbhost\\SQLEXPRESS"), "dbhost\\SQLEXPRESS", ""},  // through the browser service
        {Cs("10.0.0.5,1500"), "10.0.0.5", "1500"},
        {Cs("tcp:dbhost\\INST, 2000"), "dbhost", "2000"},
        {Cs("(local)"), "127.0.0.1", "1433"},
        {Cs(" . "), "127.0.0.1", "1433"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cs);
        const auto t = sql::OdbcTargetOf(ConnectionString::Parse(c.cs));
        EXPECT_EQ(t.server, c.server);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.database, "Corvane");
        EXPECT_EQ(t.driver, sql::kDefaultOdbcDriver);
    }
    // A port must be a number from 1 to 65535, so 0 and 70000 are refused along with empty and
    // non-numeric ones. A line break or brackets in the host would change the structure of the DSN
    // text, which is made of lines under a bracketed section name.
    for (const char* bad : {"h,", "h,abc", "h,70000", "h,0", "h\nPort=1", "[h]"})
        EXPECT_THROW(sql::OdbcTargetOf(ConnectionString::Parse(Cs(bad))), sql::Error) << bad;
}

TEST(OdbcTarget, CredentialsStayAsTheyAreAndOutOfTheDsn) {
    // The outer quotes are removed by the parser, while the blanks, semicolons and braces inside
    // must reach the target unchanged. No escaping for ODBC is applied at this stage.
    const auto t =
        sql::OdbcTargetOf(ConnectionString::Parse("Provider=X;Data Source=h;Initial Catalog=\" "
                                                  "库;{x}\";User ID=\"u};\";Password=' a\"b}; '"));
    EXPECT_EQ(t.user, "u};");
    EXPECT_EQ(t.password, " a\"b}; ");
    EXPECT_EQ(t.database, " 库;{x}");
    const std::string dsn = sql::OdbcDsnSection(t, "corvane-1");
    // The whole section is compared, so an added line such as a user, password or database would
    // fail the test.
    EXPECT_EQ(dsn, "[corvane-1]\nDriver = " + std::string(sql::kDefaultOdbcDriver) +
                       "\nServer = h\nPort = 1433\nTDS_Version = 7.4\nClientCharset = UTF-8\n"
                       "Encryption = request\n");
    EXPECT_EQ(dsn.find("a\"b"), std::string::npos);

    // The string still carries a user and password, but Windows authentication must drop both and
    // ask for a trusted connection in the DSN.
    const auto w = sql::OdbcTargetOf(ConnectionString::Parse(Cs("h", "SSPI")));
    EXPECT_TRUE(w.windowsAuth);
    EXPECT_TRUE(w.user.empty() && w.password.empty());
    EXPECT_NE(sql::OdbcDsnSection(w, "d").find("Trusted_Connection = Yes\n"), std::string::npos);
}

TEST(OdbcTarget, Encryption) {
    struct Case {
        const char* stored;
        const char* freetds;
    } cases[] = {
        {"", "request"},  {"request", "request"}, {"off", "off"},         {"OFF", "off"},
        {"no", "off"},    {"require", "require"}, {"Require", "require"}, {"yes", "require"},
        {"x", "require"},  // a value it does not know: the safe side
    };
    for (const auto& c : cases) {
        // The key is added only for a non-empty value, so the first row tests a string with no
        // Encrypt key at all. Such a string gives "request", while an unknown value gives the
        // stricter "require".
        const std::string cs = Cs("h") + (*c.stored ? std::string(";Encrypt=") + c.stored : "");
        EXPECT_EQ(sql::OdbcTargetOf(ConnectionString::Parse(cs)).encryption, c.freetds) << c.stored;
    }
}

TEST(OdbcErrors, WhatASqlStateSaysAboutTheConnection) {
    using sql::ErrorKind;
    struct Case {
        const char* state;
        ErrorKind kind;
    } cases[] = {{"08S01", ErrorKind::ConnectionLost},
                 {"08001", ErrorKind::ConnectionLost},
                 {"HYT00", ErrorKind::Timeout},
                 {"HYT01", ErrorKind::Timeout},
                 {"HY000", ErrorKind::Other},
                 {"42000", ErrorKind::Other},
                 {"", ErrorKind::Other}};
    // The kind is chosen from the five-character state alone. An empty state, as when no
    // diagnostic is available, falls into Other like any unlisted one.
    for (const auto& c : cases) EXPECT_EQ(sql::ErrorKindOfSqlState(c.state), c.kind) << c.state;
}

TEST(OdbcText, WideCallsCarryEveryCharacter) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"pw", u"pw"},
        {"补助 }", u"补助 }"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},  // beyond the BMP: a surrogate pair
    };
    // Each text is converted both ways, so the pair of functions must agree. The last row turns
    // four UTF-8 bytes into two UTF-16 units.
    for (const auto& c : cases) {
        EXPECT_EQ(sql::Utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(sql::Utf8FromUtf16(c.utf16), c.utf8) << c.utf8;
    }
    // A byte that is no UTF-8 is kept as the character of that number, not dropped.
    EXPECT_EQ(sql::Utf16("a\xFF"
                         "b"),
              std::u16string(u"a\u00FFb"));
}

TEST(OdbcTimeout, FreeTdsGetsTheWholeCommandTimeoutWhereTheWatchdogEndsTheCancelsWait) {
    // FreeTDS waits its own time-out twice: for the answer, then for the cancel. The
    // watchdog ends the second wait; without it FreeTDS gets half.
    for (auto [command, freetds] : {std::pair{0, 0}, {1, 1}, {2, 1}, {3, 1}, {30, 15}, {31, 15}}) {
        EXPECT_EQ(sql::FreeTdsQueryTimeout(command, false), freetds) << command;
        EXPECT_EQ(sql::FreeTdsQueryTimeout(command, true), command) << command;
    }
}

// Each :name outside quotes, brackets and comments becomes a question mark, and its name is listed
// in order of appearance, which is the order in which values must be bound. A question mark
// already in the text adds an empty name, so "x like :Pattern and y = ?" lists "Pattern" and "".
// The double colon of geography::Point is not a parameter, and an unclosed literal runs to the end
// of the text.
TEST(OdbcParameters, RewrittenOutsideLiteralsOnly) {
    struct Case {
        const char* text;
        const char* expected;
        std::vector<std::string> names;
    } cases[] = {
        {"select ClientNo from ComClient Where ClientName =:A ",
         "select ClientNo from ComClient Where ClientName =? ",
         {"A"}},
        {"x like :Pattern and y = ?", "x like ? and y = ?", {"Pattern", ""}},
        {"select ':A', 'it''s :B', \":C\", [a:D] from t where a = :E",
         "select ':A', 'it''s :B', \":C\", [a:D] from t where a = ?",
         {"E"}},
        {"select 1 -- :A\nwhere b = :B /* :C */", "select 1 -- :A\nwhere b = ? /* :C */", {"B"}},
        {"select geography::Point(1, 2, 4326), '10:00'",
         "select geography::Point(1, 2, 4326), '10:00'",
         {}},
        {"select ':unterminated", "select ':unterminated", {}},
        {"a=:名字", "a=?", {"名字"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> names;
        EXPECT_EQ(sql::RewriteParameters(c.text, names), c.expected);
        EXPECT_EQ(names, c.names);
    }
}

// A port on this machine that nothing listens on.
int UnusedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the initialiser, which makes the system pick a free one.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Only now is the chosen port known; it comes back in network byte order, hence the ntohs
    // below.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket never listened and is closed before the port is used, so a connect there is
    // refused.
    close(s);
    return ntohs(a.sin_port);
}

// Connects and expects a clear error; a connect that does not come back is a hang.
std::string ConnectError(const std::string& cs, int timeout) {
    // The connect runs on its own thread so that the wait below can be limited. The arguments are
    // captured by value, so the thread does not depend on the caller's variables.
    auto result = std::async(std::launch::async, [cs, timeout] {
        sql::Connection c;
        c.SetConnectionString(cs);
        c.SetConnectTimeout(timeout);
        try {
            c.Open();
        } catch (const sql::Error& e) {
            // Unexpected outcomes are returned as ordinary text, which then fails the caller's
            // search for the expected message.
            if (c.Connected()) return std::string("connected after an error");
            // The next use tries again and fails the same way.
            try {
                c.Query({"select 1", ""});
                return std::string("query succeeded");
            } catch (const sql::Error&) {
            }
            // The text returned is from the first failure; the second attempt only has to fail
            // too.
            return std::string(e.what());
        }
        return std::string("connected");
    });
    // The limit is far above the 2 or 3 seconds the callers ask for, so a slow machine is not
    // mistaken for a hang. Returning is no way out of a real one, because the destructor of a
    // future from std::async waits for its thread.
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "connect hangs";
        std::abort();  // the hung connect cannot be joined
    }
    return result.get();
}

TEST(OdbcConnect, NoServerOnThePort) {
    const std::string msg = ConnectError(Cs("127.0.0.1," + std::to_string(UnusedPort())), 3);
    // The comma is part of the search, so the message must give the server together with a port.
    EXPECT_NE(msg.find("Cannot connect to SQL Server 127.0.0.1,"), std::string::npos) << msg;
    EXPECT_NE(msg.find("[08"), std::string::npos) << msg;  // the driver's own SQLSTATE
    EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;   // never the password
}

TEST(OdbcConnect, ServerThatAcceptsAndNeverAnswers) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes TCP connections for a listening socket even though accept is never
    // called. The client therefore gets a connection and then waits for a login reply that never
    // comes, which only the time-out of 2 seconds can end.
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string msg = ConnectError(Cs("127.0.0.1," + std::to_string(ntohs(a.sin_port))), 2);
    // The listener stays open until the connect has returned; closing it sooner would turn the
    // silence under test into a refused or broken connection.
    close(s);
    EXPECT_NE(msg.find("Cannot connect to SQL Server"), std::string::npos) << msg;
}

TEST(OdbcConnect, WindowsAuthenticationFailureSaysWhatItNeeds) {
    const std::string msg =
        ConnectError(Cs("127.0.0.1," + std::to_string(UnusedPort()), "SSPI"), 3);
    EXPECT_NE(msg.find("Kerberos"), std::string::npos) << msg;
}

TEST(OdbcConnect, MissingDriverIsNamed) {
    // The Driver key replaces the default driver, and the message must repeat the path so that a
    // wrong setting can be recognised.
    const std::string msg = ConnectError(
        "Provider=SQLOLEDB.1;Driver=/nonexistent/libtdsodbc.so;Data Source=h;User ID=sa;Password=",
        3);
    EXPECT_NE(msg.find("/nonexistent/libtdsodbc.so"), std::string::npos) << msg;
}

}  // namespace
