// The SQL Server back end up to the connection: the ODBC connect string, the parameter
// rewriting, and the failures of a connect with FreeTDS when no server answers. No SQL
// Server is available on the build machines.
#include "database/odbc_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "database/database.h"

namespace {

using sql::ConnectionString;

std::string Cs(const std::string& dataSource, const std::string& auth = "",
               const std::string& password = "pw") {
    return "Provider=SQLOLEDB.1;Integrated Security=" + auth +
           ";Persist Security Info=False;Data Source=" + dataSource +
           ";Initial Catalog=Corvane;User ID=sa;Password=" + password;
}

TEST(OdbcConnectString, Cases) {
    const std::string driver = "DRIVER={" + std::string(sql::kDefaultOdbcDriver) + "}";
    const std::string tail = ";TDS_Version=7.4;ClientCharset=UTF-8;APP=subsidy-service";
    struct Case {
        std::string cs;
        std::string expected;
    } cases[] = {
        {Cs("dbhost"), driver + ";SERVER=dbhost;PORT=1433;DATABASE=Corvane;UID=sa;PWD=pw" + tail},
        {Cs("dbhost\\SQLEXPRESS"),
         driver + ";SERVER=dbhost\\SQLEXPRESS;DATABASE=Corvane;UID=sa;PWD=pw" + tail},
        {Cs("10.0.0.5,1500"),
         driver + ";SERVER=10.0.0.5;PORT=1500;DATABASE=Corvane;UID=sa;PWD=pw" + tail},
        {Cs("tcp:dbhost\\INST, 2000"),
         driver + ";SERVER=dbhost;PORT=2000;DATABASE=Corvane;UID=sa;PWD=pw" + tail},
        {Cs("(local)"),
         driver + ";SERVER=127.0.0.1;PORT=1433;DATABASE=Corvane;UID=sa;PWD=pw" + tail},
        {Cs("dbhost", "SSPI"),
         driver + ";SERVER=dbhost;PORT=1433;DATABASE=Corvane;Trusted_Connection=Yes" + tail},
        {"Provider=X;Data Source=h;User ID=sa;Password=\"a;b}c\"",
         driver + ";SERVER=h;PORT=1433;UID=sa;PWD={a;b}}c}" + tail},
        {"Provider=X;Data Source=h;User ID=sa;Password=\" x\"",
         driver + ";SERVER=h;PORT=1433;UID=sa;PWD={ x}" + tail},
        {"Provider=X;Data Source=h;Driver=/opt/tds.so;User ID=;Password=",
         "DRIVER={/opt/tds.so};SERVER=h;PORT=1433;UID=;PWD=" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cs);
        EXPECT_EQ(sql::OdbcConnectString(ConnectionString::Parse(c.cs)), c.expected);
    }
    for (const char* bad : {"h,", "h,abc", "h,70000", "h,0"})
        EXPECT_THROW(sql::OdbcConnectString(ConnectionString::Parse(Cs(bad))), sql::Error) << bad;
}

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
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Connects and expects a clear error; a connect that does not come back is a hang.
std::string ConnectError(const std::string& cs, int timeout) {
    auto result = std::async(std::launch::async, [cs, timeout] {
        sql::Connection c;
        c.SetConnectionString(cs);
        c.SetConnectTimeout(timeout);
        try {
            c.Open();
        } catch (const sql::Error& e) {
            if (c.Connected()) return std::string("connected after an error");
            // The next use tries again and fails the same way.
            try {
                c.Query({"select 1", ""});
                return std::string("query succeeded");
            } catch (const sql::Error&) {
            }
            return std::string(e.what());
        }
        return std::string("connected");
    });
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "connect hangs";
        std::abort();  // the hung connect cannot be joined
    }
    return result.get();
}

TEST(OdbcConnect, NoServerOnThePort) {
    const std::string msg = ConnectError(Cs("127.0.0.1," + std::to_string(UnusedPort())), 3);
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
    ASSERT_EQ(listen(s, 4), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string msg = ConnectError(Cs("127.0.0.1," + std::to_string(ntohs(a.sin_port))), 2);
    close(s);
    EXPECT_NE(msg.find("Cannot connect to SQL Server"), std::string::npos) << msg;
}

TEST(OdbcConnect, WindowsAuthenticationFailureSaysWhatItNeeds) {
    const std::string msg =
        ConnectError(Cs("127.0.0.1," + std::to_string(UnusedPort()), "SSPI"), 3);
    EXPECT_NE(msg.find("Kerberos"), std::string::npos) << msg;
}

TEST(OdbcConnect, MissingDriverIsNamed) {
    const std::string msg = ConnectError(
        "Provider=SQLOLEDB.1;Driver=/nonexistent/libtdsodbc.so;Data Source=h;User ID=sa;Password=",
        3);
    EXPECT_NE(msg.find("/nonexistent/libtdsodbc.so"), std::string::npos) << msg;
}

}  // namespace
