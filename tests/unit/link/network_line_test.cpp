// The store values of network lines: which are addresses, which are device paths, and
// why a malformed address is refused.
#include "link/network_line.h"

#include <gtest/gtest.h>

namespace {

using kmline::LineKind;

// The cases include both ends of the port range, 1 and 65535. A device path leaves the host empty
// and the port 0, and an IPv6 host is stored without its brackets.
TEST(LineAddress, WellFormedValuesAreReadIntoKindHostAndPort) {
    const struct {
        const char* text;
        LineKind kind;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"/dev/ttyUSB0", LineKind::device, "", 0},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", LineKind::device, "", 0},
        {"tcp://192.168.1.20:4001", LineKind::tcp, "192.168.1.20", 4001},
        {"rfc2217://ser2net.canteen.lan:2217", LineKind::rfc2217, "ser2net.canteen.lan", 2217},
        {"TCP://server-1:1", LineKind::tcp, "server-1", 1},
        {"rfc2217://[fe80::1]:65535", LineKind::rfc2217, "fe80::1", 65535},
        {"tcp://[::1]:7000", LineKind::tcp, "::1", 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kmline::LineAddress a;
        std::string why;
        ASSERT_TRUE(kmline::ParseLineAddress(c.text, a, why)) << why;
        EXPECT_EQ(a.kind, c.kind);
        // The text is kept exactly as given, even where the scheme is in capitals and still
        // recognised.
        EXPECT_EQ(a.text, c.text);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(kmline::IsNetworkAddress(c.text), c.kind != LineKind::device);
    }
}

// The port is everything after the colon that ends the host, so "4001/line1" fails as a whole. A
// host of digits and dots is judged as IPv4 and not as a name, which is why a last part of 256 is
// refused. Several colons without brackets are reported as an IPv6 address lacking them.
TEST(LineAddress, MalformedAddressesAreRefusedWithTheReason) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"udp://10.0.0.1:4001",
         "unknown kind of line \"udp://\" (tcp://HOST:PORT or "
         "rfc2217://HOST:PORT)"},
        {"tcp://10.0.0.1", "no port after the host (HOST:PORT)"},
        {"tcp://:4001", "no host before the port"},
        {"tcp://10.0.0.1:", "the port \"\" is not a number from 1 to 65535"},
        {"tcp://10.0.0.1:0", "the port \"0\" is not a number from 1 to 65535"},
        {"tcp://10.0.0.1:65536", "the port \"65536\" is not a number from 1 to 65535"},
        {"tcp://10.0.0.1:40x1", "the port \"40x1\" is not a number from 1 to 65535"},
        {"tcp://10.0.0.1:4001/line1", "the port \"4001/line1\" is not a number from 1 to 65535"},
        {"tcp://10.0.0.256:4001", "\"10.0.0.256\" is no IPv4 address"},
        {"tcp://fe80::1:4001", "an IPv6 address goes in brackets ([ADDRESS]:PORT)"},
        {"tcp://[fe80::1:4001", "no closing bracket after the IPv6 address"},
        {"tcp://[fe80::1]4001", "no port after the address (HOST:PORT)"},
        {"tcp://[10.0.0.1]:4001", "\"10.0.0.1\" is no IPv6 address"},
        {"tcp://bad_name:4001", "\"bad_name\" is no host name"},
        {"tcp://-server:4001", "\"-server\" is no host name"},
        {"tcp://a..b:4001", "\"a..b\" is no host name"},
        {"tcp://user@host:4001", "\"user@host\" is no host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kmline::LineAddress a;
        std::string why;
        EXPECT_FALSE(kmline::ParseLineAddress(c.text, a, why));
        // The whole reason is compared, so any change of wording has to be made here too.
        EXPECT_EQ(why, c.why);
        EXPECT_TRUE(kmline::IsNetworkAddress(c.text));
    }
}

}  // namespace
