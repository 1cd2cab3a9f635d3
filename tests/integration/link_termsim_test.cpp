// The port objects against the simulated terminals over a real pseudo-terminal:
// what each terminal state looks like on the wire, the payment and record cycle,
// the ledger, and every fault the simulator can put on the line.
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "link/port_objects.h"
#include "link_fixture.h"
#include "termsim_process.h"

namespace {

// Drives a port object from the global port table against a termsim child process and checks both
// the bytes that come back and the simulator's own account of them. A test calls Start, steers the
// terminals with text commands, then sends polls (B1) and issues (B2) through one shared Exchange
// helper. Results are read in three places: the returned payload, the port's error fields after a
// failure, and the ledger or state that termsim reports as JSON. Start must come before any poll,
// because it creates the port the helpers use. Two tests at the end run termsim without the
// fixture.
constexpr const char* kBadHead = "接收协议头错误！";

// Multi-byte fields travel low byte first: E2 2B 00 reads as 0x2BE2, which is 11234. The caller
// must make sure the bytes up to at + 2 exist.
uint32_t Get24(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16); }
uint32_t Get16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }

class LinkTermsimTest : public LinkTest {
  protected:
    // The port table goes first, while the simulator's device still exists, and the base class
    // cleans up last. The port_ pointer must not be used after this.
    void TearDown() override {
        ReleasePortTable();
        sim_.reset();
        LinkTest::TearDown();
    }

    // Returns void because ASSERT_TRUE can only be used in such a function. Pass openPort as false
    // when something has to happen on the line before the port opens it.
    void Start(std::vector<std::string> args, bool openPort = true) {
        ledger_ = dir_ + "/ledger.jsonl";
        args.insert(args.end(), {"--ledger", ledger_});
        // The simulator has to be running before the settings are written, since its device path
        // is the value COM1 needs.
        sim_ = std::make_unique<TermsimProcess>(args);
        SetPortValue("COM1", sim_->DevicePath());
        // termsim fills the reply's header and check bytes: the checked path runs here.
        SetPortValue("COM1Check", "strict");
        // Generous: machines running the suite in parallel are slow to answer.
        SetPortValue("ReplyTimeout", "500");
        CreatePortTable();
        port_ = CommPorts[0].get();
        // Must match the ten-byte head buffer that Exchange hands to the port.
        port_->HeadLen = 10;
        if (openPort) {
            ASSERT_TRUE(port_->OpenPort()) << port_->ErrorText;
        }
    }

    // One request and its reply. The value m is the payload length expected back, 21 for a poll
    // and 10 for an issue, without header and check bytes. On failure the result is empty and the
    // reason stays in ErrorCode and ErrorText of port_ until the caller looks at it.
    std::optional<Bytes> Exchange(uint16_t address, uint16_t station, uint8_t command,
                                  const Bytes& payload, uint16_t m) {
        port_->BusAddress = address;
        port_->Station = station;
        port_->Command = command;
        uint8_t head[10];
        Bytes reply(m);
        if (!port_->Exchange(payload.data(), static_cast<uint16_t>(payload.size()), head,
                             reply.data(), m, 0))
            return std::nullopt;
        EXPECT_EQ(head[0], 0xA5);
        return reply;
    }

    // The record address acknowledges a saved record, low byte first: 0x10 goes out as 10 00 00.
    // The default 0xFFFFFF acknowledges nothing, so a pending record stays pending.
    std::optional<Bytes> Poll(uint16_t address, uint16_t station, uint32_t record = 0xFFFFFF) {
        Bytes p = {uint8_t(record), uint8_t(record >> 8), uint8_t(record >> 16), 0, 0};
        return Exchange(address, station, 0xB1, p, 21);
    }

    // The tag argument is the card number in its low 16 bits with the card's tag in the third
    // byte, so card 0x1234 with tag 5 is 0x51234 and is sent as 34 12 05. An amount of 1234 is
    // sent as D2 04 00.
    std::optional<Bytes> Issue(uint16_t address, uint16_t station, uint8_t status, uint32_t tag,
                               uint32_t amount, uint8_t month) {
        Bytes p = {status,          uint8_t(tag),         uint8_t(tag >> 8),     uint8_t(tag >> 16),
                   uint8_t(amount), uint8_t(amount >> 8), uint8_t(amount >> 16), month};
        return Exchange(address, station, 0xB2, p, 10);
    }

    std::vector<std::string> Ledger() { return TermsimProcess::ReadLedger(ledger_); }
    static long long Int(const std::string& json, const char* key) {
        return TermsimProcess::JsonInt(json, key);
    }

    std::unique_ptr<TermsimProcess> sim_;
    std::string ledger_;
    // Borrowed from CommPorts[0], which owns the object; null until Start has run.
    TCvComm* port_ = nullptr;
};

// Byte 0 is the state, 0 for idle, and byte 1 the sub-code set by the status command.
TEST_F(LinkTermsimTest, IdleTerminalAnswersWithItsSubCode) {
    Start({"--terminal", "1:5"});
    for (int code : {0, 1, 2, 8, 3}) {
        ASSERT_TRUE(sim_->CommandSync("status 1 " + std::to_string(code)));
        auto r = Poll(1, 5);
        ASSERT_TRUE(r) << port_->ErrorText;
        EXPECT_EQ((*r)[0], 0);
        EXPECT_EQ((*r)[1], code);
    }
}

TEST_F(LinkTermsimTest, CardIsPaidAndItsRecordSentUntilAcknowledged) {
    Start({"--terminal", "1:5"});
    sim_->CommandSync("card 1 0x1234 --tag 5 --balance 10000 --count 3 --month 11");

    // The reported bytes are state 1, a zero, card 34 12, tag 05, balance 10 27 00 (10000), count
    // 03 00 and month 11.
    auto report = Poll(1, 5);
    ASSERT_TRUE(report) << port_->ErrorText;
    EXPECT_EQ(Bytes(report->begin(), report->begin() + 11),
              (Bytes{1, 0, 0x34, 0x12, 0x05, 0x10, 0x27, 0x00, 0x03, 0x00, 11}));
    // Until the issue comes the card is reported again.
    EXPECT_EQ(Poll(1, 5), report);

    // The issue must name the card and tag just reported; it pays 1234 and sets the month to 3.
    ASSERT_TRUE(Issue(1, 5, 0xEE, 0x51234, 1234, 3));
    auto upload = Poll(1, 5);
    ASSERT_TRUE(upload);
    EXPECT_EQ((*upload)[0], 2);
    EXPECT_EQ(Get24(*upload, 2), 0x10u);
    EXPECT_EQ(Get16(*upload, 5), 0x1234u);
    // The upload carries the values after payment: 10000 + 1234 = 11234, and the count goes from 3
    // to 4.
    EXPECT_EQ(Get24(*upload, 7), 11234u);
    EXPECT_EQ(Get24(*upload, 10), 1234u);
    EXPECT_EQ(Get16(*upload, 13), 4u);

    // 0xFFFFFF (a failed save) and a wrong address both ask for the record again.
    EXPECT_EQ(Poll(1, 5, 0xFFFFFF), upload);
    EXPECT_EQ(Poll(1, 5, 0x11), upload);
    // Only the record's own address, 0x10, releases it, and the same exchange already answers
    // idle.
    auto idle = Poll(1, 5, 0x10);
    ASSERT_TRUE(idle);
    EXPECT_EQ((*idle)[0], 0);

    auto lines = Ledger();
    // The repeated uploads add nothing to the ledger: one payment and one acknowledgement,
    // whatever the number of polls.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(TermsimProcess::JsonString(lines[0], "event"), "payment");
    EXPECT_EQ(TermsimProcess::JsonString(lines[1], "event"), "ack");
    for (const auto& l : lines) {
        EXPECT_EQ(Int(l, "address"), 1);
        EXPECT_EQ(Int(l, "station"), 5);
        EXPECT_EQ(Int(l, "card"), 0x1234);
        EXPECT_EQ(Int(l, "amount"), 1234);
        EXPECT_EQ(Int(l, "balance"), 11234);
        EXPECT_EQ(Int(l, "count"), 4);
        // The month from the issue, 3, has replaced the 11 the card was presented with.
        EXPECT_EQ(Int(l, "card_month"), 3);
        EXPECT_EQ(Int(l, "record"), 0x10);
        EXPECT_FALSE(TermsimProcess::JsonString(l, "time").empty());
    }
    // The record's time on the wire is the payment's time in the ledger.
    EXPECT_EQ(Int(lines[0], "minute"), Get16(*upload, 15));
    EXPECT_EQ(Int(lines[0], "month"), (*upload)[17]);
    const long long minute = Int(lines[0], "minute");
    // The minute counts from day times 1440, so the 1st at 00:00 is 1440 and the 31st at 23:59 is
    // 46079, one below 32 * 1440.
    EXPECT_GE(minute, 1440);
    EXPECT_LT(minute, 32 * 1440);
}

struct DeclineCase {
    const char* name;
    uint8_t status;
    uint32_t amount;
};
// GoogleTest finds this by overload and prints the case name in a failure instead of the raw bytes
// of the struct.
void PrintTo(const DeclineCase& c, std::ostream* os) { *os << c.name; }

class LinkTermsimDeclineTest : public LinkTermsimTest,
                               public ::testing::WithParamInterface<DeclineCase> {};

// A declined card leaves a single ledger line with the status and the unchanged balance, and no
// record to acknowledge, so the next poll is idle at once.
TEST_P(LinkTermsimDeclineTest, NoPaymentAndBackToIdle) {
    Start({"--terminal", "1:5"});
    sim_->CommandSync("card 1 77 --balance 500");
    ASSERT_TRUE(Poll(1, 5));
    ASSERT_TRUE(Issue(1, 5, GetParam().status, 77, GetParam().amount, 4));
    auto r = Poll(1, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], 0);
    auto lines = Ledger();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(TermsimProcess::JsonString(lines[0], "event"), "declined");
    EXPECT_EQ(Int(lines[0], "status"), GetParam().status);
    EXPECT_EQ(Int(lines[0], "balance"), 500);
}

// The first three cases carry an amount of 1000, so the status alone has to stop the payment. The
// last has the paying status 0xEE and is stopped by its zero amount.
INSTANTIATE_TEST_SUITE_P(Statuses, LinkTermsimDeclineTest,
                         ::testing::Values(DeclineCase{"AlreadySubsidised", 0x33, 1000},
                                           DeclineCase{"Lost", 0x55, 1000},
                                           DeclineCase{"LookupFailed", 0xAA, 1000},
                                           DeclineCase{"NothingDue", 0xEE, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTermsimTest, SecondCardWaitsForThePendingRecord) {
    Start({"--terminal", "1:5"});
    sim_->CommandSync("card 1 100");
    ASSERT_TRUE(Poll(1, 5));
    ASSERT_TRUE(Issue(1, 5, 0xEE, 100, 50, 6));
    // Presented while the record of card 100 is still unacknowledged, so the next poll must return
    // that record and not the new card.
    ASSERT_TRUE(sim_->CommandSync("card 1 200"));
    auto r = Poll(1, 5);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], 2);
    EXPECT_EQ(Get16(*r, 5), 100u);
    // Acknowledges with the address taken from the upload itself. The reply to this same poll
    // already reports card 200; the card number sits at byte 2 in a report and at byte 5 in an
    // upload.
    r = Poll(1, 5, Get24(*r, 2));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0], 1);
    EXPECT_EQ(Get16(*r, 2), 200u);
}

TEST_F(LinkTermsimTest, OnlyTheAddressedTerminalWithItsStationAnswers) {
    // Address 300 does not fit in one byte, so both address bytes of the request matter in telling
    // the terminals apart.
    Start({"--terminal", "1:5", "--terminal", "300:6"});
    sim_->CommandSync("status 300 2");
    EXPECT_FALSE(Poll(7, 5));  // no terminal at bus address 7
    EXPECT_EQ(port_->ErrorCode, kmTimeout);
    EXPECT_FALSE(Poll(1, 6));  // terminal 1 is station 5, not 6
    EXPECT_EQ(port_->ErrorCode, kmTimeout);
    auto r = Poll(300, 6);
    ASSERT_TRUE(r) << port_->ErrorText;
    EXPECT_EQ((*r)[1], 2);
}

// The code is compared only when text is set; with a null text the test asks no more than that the
// exchange fails.
struct FaultCase {
    const char* name;
    const char* fault;
    uint16_t code;     // ErrorCode after the failed exchange
    const char* text;  // start of ErrorText; nullptr: any
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class LinkTermsimFaultTest : public LinkTermsimTest,
                             public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LinkTermsimFaultTest, FaultFailsTheExchangeAndLeavesBuffersAlone) {
    const FaultCase& c = GetParam();
    Start({"--terminal", "1:5", "--terminal", "2:9"});
    // The fault covers one reply of terminal 1 only, so terminal 2 and the final poll see a normal
    // line.
    ASSERT_TRUE(sim_->CommandSync(std::string("fault 1 ") + c.fault + " --times 1"));

    port_->BusAddress = 1;
    port_->Station = 5;
    port_->Command = 0xB1;
    const uint8_t poll[5] = {0xFF, 0xFF, 0xFF, 0, 0};
    uint8_t head[10], payload[21];
    // Two different fill values show that a failed exchange wrote into neither buffer.
    std::memset(head, 0x5C, sizeof head);
    std::memset(payload, 0x5D, sizeof payload);
    EXPECT_FALSE(port_->Exchange(poll, 5, head, payload, 21, 0));
    if (c.text) {
        EXPECT_EQ(port_->ErrorCode, c.code);
        // A search limited to position 0 makes this a prefix test, so the message may go on after
        // the expected text.
        EXPECT_EQ(std::string(port_->ErrorText).rfind(c.text, 0), 0u) << port_->ErrorText;
    }
    EXPECT_EQ(Bytes(head, head + 10), Bytes(10, 0x5C));
    EXPECT_EQ(Bytes(payload, payload + 21), Bytes(21, 0x5D));
    EXPECT_TRUE(Poll(2, 9)) << "the other terminal is unaffected: " << port_->ErrorText;

    // The fault was for one reply only; whatever it left on the line is discarded.
    ASSERT_TRUE(sim_->WaitForState("1", [](const std::string& s) {
        return TermsimProcess::JsonString(s, "fault") == "none";
    }));
    // A late reply may still be waiting inside the simulator after the port has given up: 900
    // against a time-out of 500. Polling terminal 1 before it is out could mix it with the new
    // reply.
    ASSERT_TRUE(sim_->WaitForState("", [](const std::string& s) {
        return TermsimProcess::JsonInt(s, "pending_output") == 0;
    }));
    EXPECT_TRUE(Poll(1, 5)) << port_->ErrorText;
}

// A full poll reply is 10 header bytes, 21 payload bytes and 2 check bytes, hence 20 of 33 for the
// truncated one. A wrong first byte leaves the code at 0 and is told apart by its text.
INSTANTIATE_TEST_SUITE_P(
    Faults, LinkTermsimFaultTest,
    ::testing::Values(FaultCase{"Silent", "silent", kmTimeout, "reply time-out"},
                      FaultCase{"Truncated", "truncate 20", kmShortReply, "short reply: 20 of 33"},
                      FaultCase{"WrongFirstByte", "badhead", 0, kBadHead},
                      FaultCase{"Garbage", "garbage", 0, nullptr},
                      FaultCase{"LateReply", "late 900", kmTimeout, "reply time-out"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTermsimTest, DeviceClosingAndComingBack) {
    // A fixed link name lets the port find the device again under the same path after it is
    // plugged back in.
    std::string link = dir_ + "/ttyBus";
    Start({"--terminal", "1:5", "--link", link});
    ASSERT_EQ(sim_->DevicePath(), link);
    ASSERT_TRUE(Poll(1, 5)) << port_->ErrorText;

    sim_->CommandSync("unplug");
    ASSERT_TRUE(sim_->WaitForState(
        "", [](const std::string& s) { return TermsimProcess::JsonString(s, "device").empty(); }));
    // The first poll finds the open device lost; the second finds nothing at the path. The two
    // error codes keep these cases apart.
    EXPECT_FALSE(Poll(1, 5));
    EXPECT_EQ(port_->ErrorCode, kmDeviceGone);
    EXPECT_FALSE(Poll(1, 5));
    EXPECT_EQ(port_->ErrorCode, kmNoDevice);
    EXPECT_EQ(std::string(port_->ErrorText), "no such device: " + link);

    sim_->CommandSync("plug");
    ASSERT_TRUE(sim_->WaitForState(
        "", [](const std::string& s) { return !TermsimProcess::JsonString(s, "device").empty(); }));
    // No OpenPort call here: the exchange itself has to open the returned device again.
    auto r = Poll(1, 5);
    ASSERT_TRUE(r) << port_->ErrorText;
    EXPECT_EQ((*r)[0], 0);
}

TEST_F(LinkTermsimTest, BusGoneFaultComesBackByItself) {
    std::string link = dir_ + "/ttyBus";
    Start({"--terminal", "1:5", "--link", link});
    ASSERT_TRUE(Poll(1, 5));
    ASSERT_TRUE(sim_->CommandSync("fault all gone 300"));
    EXPECT_FALSE(Poll(1, 5));
    bool back = false;
    // Failed polls are repeated with 20 ms pauses, at least 2 s in total, well beyond the 300
    // asked of the fault. The loop ends at the first success.
    for (int i = 0; i < 100 && !back; ++i) {
        back = Poll(1, 5).has_value();
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(back) << port_->ErrorText;
}

TEST_F(LinkTermsimTest, HalfDuplexEchoIsSkippedOnlyWhenConfigured) {
    Start({"--terminal", "1:5", "--echo"});
    // Unconfigured, the echo and the reply behind it are more than one reply: refused.
    EXPECT_FALSE(Poll(1, 5));
    // The 17-byte request echoed in front of the 33-byte reply gives 50 bytes where 33 are
    // expected.
    EXPECT_EQ(port_->ErrorCode, kmReplyOverrun);

    SetPortValue("COM1Echo", "1");
    // The echo setting takes effect when the port is opened, so it is opened again after the
    // change.
    ASSERT_TRUE(port_->OpenPort());
    auto r = Poll(1, 5);
    EXPECT_TRUE(r) << port_->ErrorText;
}

TEST_F(LinkTermsimTest, GarbageOnTheLineBeforeARequestIsSkipped) {
    Start({"--terminal", "1:5"}, false);
    {
        // A torn frame and noise, as a line picks up when a device is plugged in.
        int fd = open(sim_->DevicePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        const Bytes noise = {0x00, 0xFF, 0xAA, 0x01, 0x00, 0xAA,
                             0xB1, 0xF0, 0x00, 0x01, 0x00, 0xAA};
        // Written through a separate descriptor before the port opens, so the noise lies ahead of
        // the first request.
        ASSERT_EQ(write(fd, noise.data(), noise.size()), ssize_t(noise.size()));
        close(fd);
    }
    ASSERT_TRUE(port_->OpenPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the line falls quiet
    auto r = Poll(1, 5);
    EXPECT_TRUE(r) << port_->ErrorText;
}

TEST_F(LinkTermsimTest, ScriptRunsBeforeStandardInputAndEndOfInputEndsTheSimulator) {
    std::string script = dir_ + "/script.txt";
    std::ofstream(script) << "status 1 8\nsleep 100\ncard 1 42\n";
    Start({"--terminal", "1:5", "--script", script});
    // Card 42 is the last line of the script, so once it shows, the status line before it has run
    // and the sub-code can be checked without a further wait.
    ASSERT_TRUE(sim_->WaitForState("1", [](const std::string& s) {
        return TermsimProcess::JsonInt(s, "presented_card") == 42;
    }));
    EXPECT_EQ(TermsimProcess::JsonInt(sim_->State("1"), "subcode"), 8);
    sim_->CloseInput();
    EXPECT_EQ(sim_->WaitExit(5000), 0);
    struct stat st;
    EXPECT_NE(stat(sim_->DevicePath().c_str(), &st), 0) << "the pseudo-terminal is gone";
}

// --device: termsim serves a line it is given; here the far end of a pty that the
// test drives byte by byte, as a client on a real serial line would.
TEST(LinkTermsimDevice, ServesAGivenDeviceAndReopensTheSamePath) {
    // Declared before the simulator so that it is destroyed after it and the line outlasts its
    // user.
    PtyPeer line;
    TermsimProcess sim({"--terminal", "258:5", "--device", line.SlavePath()});
    EXPECT_EQ(sim.DevicePath(), line.SlavePath());
    // Address 258 goes low byte first as 02 01. The length 0F 00 counts from AA: 10 bytes and 5 of
    // payload make 15, or 17 with the address.
    const Bytes request = {0x02, 0x01, 0xAA, 0xB1, 0x0F, 0x00, 0x05, 0x00, 0x00,
                           0x00, 0x10, 0x80, 0xFF, 0xFF, 0xFF, 0x03, 0x00};
    auto ask = [&] {
        line.Write(request);
        return line.Read(33, 3000);
    };
    Bytes reply = ask();
    ASSERT_EQ(reply.size(), 33u);
    EXPECT_EQ(reply[0], 0xA5);
    EXPECT_EQ(reply[1], 0xB1);
    EXPECT_EQ(reply[10], 0);  // idle

    ASSERT_TRUE(sim.CommandSync("unplug"));
    ASSERT_TRUE(sim.CommandSync("plug"));
    // With a given device, plugging in returns to the same path, and the same request must be
    // answered again.
    EXPECT_EQ(TermsimProcess::JsonString(sim.State(), "device"), line.SlavePath());
    reply = ask();
    EXPECT_EQ(reply.size(), 33u);
}

TEST_F(LinkTermsimTest, BadCommandsAreRefusedAndTheBusServesOn) {
    Start({"--terminal", "1:5"});
    for (const char* bad :
         {"card", "card 1", "card 1 70000", "card 1 5 --tag 16", "card 1 5 --balance", "card 9 5",
          "fault 1 nonsense", "fault 1 gone", "fault 1 late --times 0", "status 1 256",
          "status 1 -1", "sleep -5", "sleep 0x", "nextrecord 1 0xFFFFFF", "clear", "frobnicate",
          "\x01\xff\xfe"}) {
        // A true result means only that the line was delivered; that it was refused shows in the
        // state read afterwards.
        ASSERT_TRUE(sim_->Command(bad)) << bad;
    }
    // An overlong line must be dropped like the others, without stopping the simulator.
    ASSERT_TRUE(sim_->Command(std::string(10000, 'x')));
    EXPECT_EQ(sim_->State("77"), "{}");  // no such terminal
    const std::string state = sim_->State("1");
    // The value -1 means no card is presented: card 70000, past the 16-bit limit of 65535, was not
    // cut down to a smaller number and accepted.
    EXPECT_EQ(TermsimProcess::JsonInt(state, "presented_card"), -1) << state;
    EXPECT_EQ(TermsimProcess::JsonString(state, "fault"), "none");
    EXPECT_EQ(TermsimProcess::JsonInt(state, "subcode"), 0);
    auto r = Poll(1, 5);
    ASSERT_TRUE(r) << port_->ErrorText;
    EXPECT_EQ((*r)[0], 0);
}

TEST(LinkTermsimArguments, BadCommandLineEndsWithoutServing) {
    // One case each for a missing station, a repeated address, a refused baud rate, an address
    // past 65535, an option without its value and an unknown option.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--terminal", "1"},
                                               {"--terminal", "1:5", "--terminal", "1:6"},
                                               {"--baud", "12345"},
                                               {"--terminal", "65536:1"},
                                               {"--script"},
                                               {"--bogus"}}) {
        // The constructor reports a simulator that did not come up by throwing, so no object
        // exists to be cleaned up here.
        EXPECT_THROW(TermsimProcess sim(args), std::runtime_error) << args[0];
    }
}

}  // namespace
