// The frame trace over a real pseudo-terminal: what each outcome of an exchange writes,
// the switch read from the store while the writer runs, and the bound of its files.
#include "link/frame_trace.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "hex_text.h"
#include "link/port_objects.h"
#include "link_fixture.h"

namespace {

// Regular expression text for a time stamp such as 2026-01-02 03:04:05.006; the tests join it with
// the rest of a line before matching.
constexpr const char* kTime = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// The newline at the end of the file yields no extra empty line, so the sizes compared below are
// true line counts.
std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadBytes(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of exchanges, without the notes of switches.
std::vector<std::string> RecordLines(const std::string& path) {
    std::vector<std::string> out;
    for (const std::string& l : FileLines(path))
        if (l.find(" station=") != std::string::npos) out.push_back(l);
    return out;
}

// An idle poll reply that passes the strict check for this station.
Bytes GoodPollReply(uint16_t station) {
    // 33 bytes are a header of 10, a payload of 21 and two check bytes. Bytes left at zero include
    // the high halves of length and station, so the station must stay below 256.
    Bytes r(33, 0);
    r[0] = kRecvHead;
    r[1] = cmdPoll;
    r[2] = 33;
    r[4] = static_cast<uint8_t>(station);
    for (size_t i = 10; i < 31; ++i) r[i] = static_cast<uint8_t>(0x40 + i);
    // Set after the loop, which has put 0x4A here.
    r[10] = stateIdle;
    // The sum covers the first 31 bytes, so it comes after all of them are filled; it is stored
    // low byte first.
    const uint16_t sum = ReplyCheckSum(r.data(), 31);
    r[31] = static_cast<uint8_t>(sum & 0xFF);
    r[32] = static_cast<uint8_t>(sum >> 8);
    return r;
}

// Opens nothing itself: each test sets further store values, then opens the port. TearDown stops
// the trace before the peer and the port table go away.
class FrameTraceTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        SetPortValue("COM1", peer_.SlavePath());
        SetPortValue("ReplyTimeout", "10000");
        CreatePortTable();
        port_ = CommPorts[0].get();
        port_->HeadLen = kHeadLen;
        port_->Command = cmdPoll;
        port_->Station = 3;
        port_->BusAddress = 7;
    }
    void TearDown() override {
        StopFrameTrace();
        peer_.Close();
        ReleasePortTable();
        LinkTest::TearDown();
    }

    PtyPeer peer_;
    TCvComm* port_ = nullptr;
    // Initialised while the fixture is constructed, so dir_ must already have its value then, not
    // first in SetUp.
    const std::string trace_ = dir_ + "/service.trace";
};

// The outcome becomes part of a regular expression, so literal parentheses in it are escaped. A
// case with bytesShown needs a reply of at least 33 bytes, as that many are compared.
struct OutcomeCase {
    const char* name;
    bool strict;
    std::function<Bytes()> reply;
    std::string outcome;  // what the reply's line says after "<- "
    bool bytesShown;      // the reply's bytes follow it
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class FrameTraceOutcomeTest : public FrameTraceTest,
                              public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(FrameTraceOutcomeTest, RequestAndReplyAreOneLineEachWithTheirBytes) {
    const OutcomeCase& c = GetParam();
    const Bytes reply = c.reply();
    // An empty reply means a silent terminal; the short limit spares the test the fixture's ten
    // seconds.
    if (reply.empty()) SetPortValue("ReplyTimeout", "150");
    SetPortValue("COM1Check", c.strict ? "strict" : "none");
    peer_.Serve([&](const Bytes&) { return reply; });
    ASSERT_TRUE(port_->OpenPort());
    StartFrameTrace(trace_);
    SetFrameTrace(0, true);

    const uint8_t poll[kPollRequestLen] = {0x11, 0x22, 0x33, 0x04, 0x00};
    uint8_t head[kHeadLen], payload[kPollReplyLen];
    // The result is ignored because several cases fail on purpose; only the trace is judged here.
    port_->Exchange(poll, kPollRequestLen, head, payload, kPollReplyLen, 0);
    // Lines are written by a separate writer, so the file is complete only after the flush.
    FlushFrameTrace();

    const auto lines = RecordLines(trace_);
    ASSERT_EQ(lines.size(), 2u) << ReadBytes(trace_);
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The frame contains random bytes, so the expected text is built from what the peer received.
    // The first two bytes are the bus address, which the trace shows as a group of its own.
    const Bytes& wire = requests[0];
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(std::string(kTime) + " COM1 station=3 address=7 -> sent \\| " +
                   HexText(wire.data(), 2) + " \\| " + HexText(wire.data() + 2, wire.size() - 2))))
        << lines[0];
    std::string expected = std::string(kTime) + " COM1 station=3 address=7 <- " + c.outcome;
    if (c.bytesShown) expected += " \\| " + HexText(reply.data(), 33);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(expected))) << lines[1];
}

// Flips one bit in the high check byte and leaves the header intact, so the check sum is the only
// fault.
Bytes BadSum() {
    Bytes r = GoodPollReply(3);
    r[32] ^= 0x01;
    return r;
}

// The same bad sum appears with both settings: without the strict check the reply is taken and the
// fault only noted, with it the reply is refused. A wrong first byte is refused even without the
// strict check. Failed exchanges get their code and reason but no bytes.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FrameTraceOutcomeTest,
    ::testing::Values(
        OutcomeCase{"Taken", true, [] { return GoodPollReply(3); }, "taken", true},
        OutcomeCase{
            "TakenButFailingTheUncheckedStrictCheck", false, BadSum,
            std::string("taken \\(strict check: ") + ReplyFaultName(ReplyFault::checkSum) + "\\)",
            true},
        OutcomeCase{"RefusedByTheStrictCheck", true, BadSum,
                    std::string("refused strict ") + ReplyFaultName(ReplyFault::checkSum), true},
        OutcomeCase{"WrongStation", true, [] { return GoodPollReply(4); },
                    std::string("refused strict ") + ReplyFaultName(ReplyFault::station), true},
        OutcomeCase{"WrongFirstByte", false,
                    [] {
                        Bytes r = GoodPollReply(3);
                        r[0] = kSendHead;
                        return r;
                    },
                    "refused first byte", true},
        OutcomeCase{"Missed", false, [] { return Bytes{}; }, "failed km7 time-out", false},
        OutcomeCase{"Short", false,
                    [] {
                        Bytes r = GoodPollReply(3);
                        r.resize(20);
                        return r;
                    },
                    "failed km8 short reply", false},
        OutcomeCase{"Overrun", false,
                    [] {
                        Bytes r = GoodPollReply(3);
                        r.insert(r.end(), {0x5A, 0x5B});
                        return r;
                    },
                    "failed km13 overrun", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTraceTest, StoreSwitchesAPortWhileTheWriterRunsAndOffWritesNothing) {
    peer_.Serve([](const Bytes&) { return GoodPollReply(3); });
    ASSERT_TRUE(port_->OpenPort());
    StartFrameTrace(trace_);
    const uint8_t poll[kPollRequestLen] = {0xFF, 0xFF, 0xFF, 0, 0};
    uint8_t head[kHeadLen], payload[kPollReplyLen];
    // An ASSERT in here leaves only the lambda, so the test itself goes on after a failed
    // exchange.
    const auto exchange = [&] {
        ASSERT_TRUE(port_->Exchange(poll, kPollRequestLen, head, payload, kPollReplyLen, 0))
            << port_->ErrorText;
        FlushFrameTrace();
    };
    // The running trace picks up a store value some time after it is set, hence the polling. The
    // final read decides, so a switch seen right at the deadline still counts.
    const auto waitFor = [&](uint16_t port, bool on) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (FrameTraceOn(port) != on && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return FrameTraceOn(port) == on;
    };

    exchange();
    EXPECT_TRUE(RecordLines(trace_).empty()) << "off until the store says on";

    // Upper case shows that the value is compared without regard to case.
    SetPortValue("COM1Trace", "ON");
    ASSERT_TRUE(waitFor(0, true));
    exchange();
    EXPECT_EQ(RecordLines(trace_).size(), 2u);

    // A value that is no switch is off; another port's switch leaves this one alone.
    SetPortValue("COM1Trace", "yes");
    ASSERT_TRUE(waitFor(0, false));
    exchange();
    SetPortValue("COM2Trace", "on");
    // Seeing COM2 switched on proves that the store has been read again, so COM1 being off below
    // is not merely an old state.
    ASSERT_TRUE(waitFor(1, true));
    EXPECT_FALSE(FrameTraceOn(0));
    exchange();

    const auto lines = FileLines(trace_);
    // Three notes of switches and the two lines of the one exchange made while COM1 was on; the
    // other three exchanges leave nothing.
    ASSERT_EQ(lines.size(), 5u) << ReadBytes(trace_);
    const std::string at = std::string(kTime) + " ";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(at + "COM1 trace on"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(at + "COM1 station=3 address=7 -> .*")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(at + "COM1 station=3 address=7 <- .*")));
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(at + "COM1 trace off"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(at + "COM2 trace on"))) << lines[4];
}

TEST_F(FrameTraceTest, FilesRotateAtTheirBoundAndTheNewestLinesStay) {
    constexpr unsigned kOldFiles = 2;
    constexpr uint64_t kBytes = 1000;
    StartFrameTrace(trace_, TraceBound{kBytes, kOldFiles});
    SetFrameTrace(0, true);
    const Bytes reply = GoodPollReply(3);
    constexpr int kRecords = 60;  // some 130 bytes a line: far more than three files hold
    // Only Reply is called, so each record is one line, and the station number serves as its
    // serial number.
    for (int i = 1; i <= kRecords; ++i)
        ExchangeTrace(0, static_cast<uint16_t>(i), 1)
            .Reply(TraceOutcome::taken, 0, reply.data(), reply.size());
    FlushFrameTrace();

    EXPECT_FALSE(std::filesystem::exists(trace_ + "." + std::to_string(kOldFiles + 1)));
    std::vector<int> stations;
    // Oldest file first, so the stations collected must rise by one throughout, across the file
    // boundaries too.
    for (const std::string& path : {trace_ + ".2", trace_ + ".1", trace_}) {
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_LE(std::filesystem::file_size(path), kBytes) << path;
        const std::string text = ReadBytes(path);
        EXPECT_EQ(text.back(), '\n') << path;
        for (const std::string& l : RecordLines(path)) {
            // 9 is the length of " station="; stoi stops at the space after the number.
            const auto at = l.find(" station=") + 9;
            stations.push_back(std::stoi(l.substr(at)));
        }
    }
    ASSERT_FALSE(stations.empty());
    EXPECT_EQ(stations.back(), kRecords);
    for (size_t i = 1; i < stations.size(); ++i)
        EXPECT_EQ(stations[i], stations[i - 1] + 1) << "a line lost or out of order";
    // 1000 * 2 / 200 = 10, so at least 11 lines must be left. At some 130 bytes a line the two old
    // files alone hold about 14.
    EXPECT_GT(stations.size(), kBytes * kOldFiles / 200) << "the old files hold whole lines";
}

}  // namespace
