// Port objects over a real pseudo-terminal: the request frame on the wire, the reply
// split into header and payload, and what a failed exchange leaves behind.
#include "link/port_objects.h"

#include <cstring>
#include <set>

#include "link_fixture.h"

namespace {

constexpr const char* kBadHead = "接收协议头错误！";
constexpr const char* kPatientMs = "10000";
constexpr const char* kSilenceMs = "150";  // for a terminal that does not answer

class CvCommTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        SetPortValue("COM1", peer_.SlavePath());
        // A bound on the terminal's answer that only a fault reaches, however late a
        // loaded machine runs the peer; a test that wants silence sets its own.
        SetPortValue("ReplyTimeout", kPatientMs);
        CreatePortTable();
        port_ = CommPorts[0].get();
        port_->HeadLen = 10;
    }
    void TearDown() override {
        peer_.Close();
        ReleasePortTable();
        LinkTest::TearDown();
    }

    PtyPeer peer_;
    TCvComm* port_ = nullptr;
};

// A reply of the right length whose every byte but the first is distinct and
// non-zero, so that a misplaced copy shows.
Bytes Reply(size_t total, uint8_t first = 0xA5) {
    Bytes r(total);
    for (size_t i = 0; i < total; ++i) r[i] = static_cast<uint8_t>(0x30 + i);
    r[0] = first;
    return r;
}

TEST_F(CvCommTest, PortTableHoldsNinePortsWithTheirDefaults) {
    for (int i = 0; i < kPortCount; ++i) {
        const TCvComm& p = *CommPorts[i];
        EXPECT_EQ(p.PortNo, i);
        EXPECT_FALSE(p.Opened);
        EXPECT_EQ(p.Baud, 19200u);
        EXPECT_EQ(p.SendHead, 0xAA);
        EXPECT_EQ(p.RecvHead, 0xA5);
        EXPECT_EQ(p.ErrorCode, 0);
        EXPECT_EQ(p.Command, 0);
        EXPECT_EQ(p.Station, 0);
        EXPECT_EQ(p.BusAddress, 0);
        ASSERT_NE(p.ErrorText, nullptr);
    }
    EXPECT_EQ(CommPorts[1]->HeadLen, 0);
    ReleasePortTable();
    for (auto& p : CommPorts) EXPECT_EQ(p, nullptr);
}

TEST_F(CvCommTest, OpenPortReportsTheLibraryResult) {
    EXPECT_TRUE(port_->OpenPort());
    EXPECT_TRUE(port_->Opened);
    EXPECT_EQ(port_->ErrorCode, 0);
    EXPECT_STREQ(port_->ErrorText, "OK");

    SetPortValue("COM2", dir_ + "/absent");
    TCvComm& second = *CommPorts[1];
    EXPECT_FALSE(second.OpenPort());
    EXPECT_FALSE(second.Opened);
    EXPECT_EQ(second.ErrorCode, kmNoDevice);
    EXPECT_EQ(std::string(second.ErrorText), "no such device: " + dir_ + "/absent");
}

struct FrameCase {
    const char* name;
    uint8_t command;
    uint16_t station;
    uint16_t busAddress;
    Bytes payload;
    uint16_t m;
    size_t sent;      // frame length on the wire, without the address bytes
    size_t received;  // reply length
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class CvCommFrameTest : public CvCommTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CvCommFrameTest, FramesTheRequestAndSplitsTheReply) {
    const FrameCase& c = GetParam();
    peer_.Serve([&](const Bytes&) { return Reply(c.received); });
    ASSERT_TRUE(port_->OpenPort());
    port_->Command = c.command;
    port_->Station = c.station;
    port_->BusAddress = c.busAddress;

    uint8_t head[10];
    std::vector<uint8_t> payload(c.m);
    ASSERT_TRUE(port_->Exchange(c.payload.data(), static_cast<uint16_t>(c.payload.size()), head,
                                payload.data(), c.m, 0))
        << port_->ErrorText;

    auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const Bytes& wire = requests[0];
    ASSERT_EQ(wire.size(), 2 + c.sent);
    EXPECT_EQ(wire[0], c.busAddress & 0xFF);
    EXPECT_EQ(wire[1], c.busAddress >> 8);
    Bytes frame(wire.begin() + 2, wire.end());
    const Bytes fixed = {0xAA,
                         c.command,
                         static_cast<uint8_t>(c.sent),
                         0x00,
                         static_cast<uint8_t>(c.station & 0xFF),
                         static_cast<uint8_t>(c.station >> 8),
                         0x00,
                         0x00};
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), fixed);
    EXPECT_LE(frame[8], 99);
    EXPECT_GE(frame[9], 101);
    EXPECT_LE(frame[9], 199);
    EXPECT_EQ(Bytes(frame.begin() + 10, frame.end()), c.payload);

    const Bytes reply = Reply(c.received);
    EXPECT_EQ(Bytes(head, head + 10), Bytes(reply.begin(), reply.begin() + 10));
    EXPECT_EQ(payload, Bytes(reply.begin() + 10, reply.begin() + 10 + c.m));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CvCommFrameTest,
    ::testing::Values(
        FrameCase{"PollOfStation5", 0xB1, 5, 0x0001, {0xFF, 0xFF, 0xFF, 0x03, 0x00}, 21, 15, 33},
        FrameCase{"Issue",
                  0xB2,
                  0x0102,
                  0x0304,
                  {0xEE, 0x34, 0x12, 0x05, 0xD2, 0x04, 0x00, 0x03},
                  10,
                  18,
                  22}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CvCommTest, RandomBytesStayInTheirRangesAndVary) {
    peer_.Serve([](const Bytes&) { return Reply(33); });
    ASSERT_TRUE(port_->OpenPort());
    port_->Command = 0xB1;
    const uint8_t poll[5] = {0xFF, 0xFF, 0xFF, 0, 0};
    uint8_t head[10], payload[21];
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(port_->Exchange(poll, 5, head, payload, 21, 0));
    std::set<uint8_t> first, second;
    for (const Bytes& r : peer_.Requests()) {
        ASSERT_EQ(r.size(), 17u);
        EXPECT_LE(r[10], 99);
        EXPECT_GE(r[11], 101);
        EXPECT_LE(r[11], 199);
        first.insert(r[10]);
        second.insert(r[11]);
    }
    EXPECT_GT(first.size(), 5u);
    EXPECT_GT(second.size(), 5u);
}

// Every way an exchange can fail: the caller's buffers keep what they held.
struct FailureCase {
    const char* name;
    std::function<Bytes(const Bytes&)> terminal;
    uint16_t code;
    const char* textStart;
    const char* replyTimeout = kPatientMs;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CvCommFailureTest : public CvCommTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CvCommFailureTest, LeavesCallerBuffersUntouched) {
    const FailureCase& c = GetParam();
    SetPortValue("ReplyTimeout", c.replyTimeout);
    peer_.Serve(c.terminal);
    ASSERT_TRUE(port_->OpenPort());
    port_->Command = 0xB1;
    const uint8_t poll[5] = {0xFF, 0xFF, 0xFF, 0, 0};
    uint8_t head[10], payload[21];
    std::memset(head, 0x77, sizeof head);
    std::memset(payload, 0x66, sizeof payload);

    EXPECT_FALSE(port_->Exchange(poll, 5, head, payload, 21, 0));
    EXPECT_EQ(port_->ErrorCode, c.code);
    EXPECT_EQ(std::string(port_->ErrorText).rfind(c.textStart, 0), 0u) << port_->ErrorText;
    EXPECT_EQ(Bytes(head, head + 10), Bytes(10, 0x77));
    EXPECT_EQ(Bytes(payload, payload + 21), Bytes(21, 0x66));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CvCommFailureTest,
    ::testing::Values(FailureCase{"SilentTerminal", [](const Bytes&) { return Bytes{}; }, kmTimeout,
                                  "reply time-out", kSilenceMs},
                      FailureCase{"ShortReply", [](const Bytes&) { return Reply(20); },
                                  kmShortReply, "short reply: 20 of 33 bytes"},
                      // An echo of the request starts with the request header 0xAA.
                      FailureCase{"ReplyStartsWithRequestHeader",
                                  [](const Bytes&) { return Reply(33, 0xAA); }, 0, kBadHead},
                      // A whole reply's worth of bytes that does not end there is not a
                      // reply: noise, or a longer frame read from its middle.
                      FailureCase{"BytesKeepComingAfterTheReply",
                                  [](const Bytes&) {
                                      Bytes r = Reply(33);
                                      r.insert(r.end(), {0x5A, 0x5B});
                                      return r;
                                  },
                                  kmReplyOverrun, "reply overrun: more bytes followed the 33"}),
    [](const auto& info) { return std::string(info.param.name); });

// Which replies the exchange confirms: one that carries money only once its quiet
// window has passed (that a byte within the window refuses it is the terminal
// library's test), any other at once, left to the next request to settle. A byte then
// queued behind the taken reply tells them apart without a clock: Confirm_Reply
// refuses a reply still unconfirmed and finds nothing left of a confirmed one.
struct QuietCase {
    const char* name;
    uint8_t command;
    uint8_t state;  // the payload's first byte
    uint16_t m;
    bool confirmed;
};
void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class CvCommQuietTest : public CvCommTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(CvCommQuietTest, WindowIsWaitedForWhereMoneyRidesOnTheReply) {
    const QuietCase& c = GetParam();
    Bytes reply = Reply(c.m + 12u);
    reply[10] = c.state;
    peer_.Serve([&](const Bytes&) { return reply; });
    ASSERT_TRUE(port_->OpenPort());
    port_->Command = c.command;
    const uint8_t request[8] = {};
    uint8_t head[10];
    Bytes payload(c.m, 0x66);
    ASSERT_TRUE(
        port_->Exchange(request, c.command == cmdPoll ? 5 : 8, head, payload.data(), c.m, 0))
        << port_->ErrorText;
    EXPECT_EQ(payload, Bytes(reply.begin() + 10, reply.begin() + 10 + c.m));
    peer_.Deliver({0x5A});
    EXPECT_EQ(Confirm_Reply(0), c.confirmed ? kmReadFailed : kmReplyOverrun);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CvCommQuietTest,
    ::testing::Values(QuietCase{"Idle", cmdPoll, stateIdle, 21, false},
                      QuietCase{"CardReport", cmdPoll, stateCardReport, 21, true},
                      QuietCase{"RecordUpload", cmdPoll, stateRecordUpload, 21, true},
                      QuietCase{"IssueReply", cmdIssue, stateCardReport, 10, false}),
    [](const auto& info) { return std::string(info.param.name); });

// After a reply that nothing rode on, bytes still coming when the next request is due
// are not the next reply: the request waits until the line has settled. The flood
// starts once the idle reply is taken and the request is made once it is on. A pause
// in the flood as long as the byte time-out is the line settling, to the library as to
// a terminal: a round in which a stalled machine paused it that long shows nothing and
// is run again.
TEST_F(CvCommTest, BytesAfterAnIdleReplyHoldTheNextRequestUntilTheLineSettles) {
    using namespace std::chrono;
    constexpr auto kByteTimeout = milliseconds(300);
    SetPortValue("ByteTimeout", std::to_string(kByteTimeout.count()));
    Bytes idle = Reply(33);
    idle[10] = stateIdle;
    ASSERT_TRUE(port_->OpenPort());
    port_->Command = cmdPoll;
    const uint8_t poll[5] = {0xFF, 0xFF, 0xFF, 0, 0};
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uint8_t head[10], payload[21];
        std::thread first([&] {
            if (!peer_.ReadRequest().empty()) peer_.Write(idle);
        });
        const bool firstTaken = port_->Exchange(poll, 5, head, payload, 21, 0);
        first.join();
        ASSERT_TRUE(firstTaken) << port_->ErrorText;

        steady_clock::duration longestPause{};
        std::thread flood([&] {
            auto last = steady_clock::now();
            for (int i = 0; i < 40; ++i) {
                peer_.Write({0x5A});
                longestPause = std::max(longestPause, steady_clock::now() - last);
                last = steady_clock::now();
                std::this_thread::sleep_for(milliseconds(1));
            }
            if (peer_.ReadRequest(5000).empty()) return;
            peer_.Write(idle);
        });
        peer_.WaitQueued(1);  // the flood is on
        std::memset(head, 0, sizeof head);
        const bool taken = port_->Exchange(poll, 5, head, payload, 21, 0);
        const std::string why = port_->ErrorText;
        flood.join();
        const bool whole =
            taken && Bytes(head, head + 10) == Bytes(idle.begin(), idle.begin() + 10);
        if (!whole && longestPause >= kByteTimeout / 2 && round < 10) continue;
        EXPECT_TRUE(taken) << why;
        EXPECT_EQ(Bytes(head, head + 10), Bytes(idle.begin(), idle.begin() + 10));
        break;
    }
}

TEST_F(CvCommTest, FailedSendEndsTheExchangeWithoutReceiving) {
    // Never opened: the library refuses the send.
    port_->Command = 0xB1;
    const uint8_t poll[5] = {};
    uint8_t head[10] = {1}, payload[21] = {2};
    EXPECT_FALSE(port_->Exchange(poll, 5, head, payload, 21, 0));
    EXPECT_EQ(port_->ErrorCode, kmNotOpen);
    EXPECT_STREQ(port_->ErrorText, "port not open: COM1");
    EXPECT_EQ(head[0], 1);
    EXPECT_EQ(payload[0], 2);
    EXPECT_TRUE(peer_.Read(1, 50).empty());
}

TEST_F(CvCommTest, HeaderLengthBelowTheFixedHeaderIsRefusedUnsent) {
    ASSERT_TRUE(port_->OpenPort());
    port_->HeadLen = 0;  // as created: the engine has not set it yet
    const uint8_t poll[5] = {};
    uint8_t head[10], payload[21];
    EXPECT_FALSE(port_->Exchange(poll, 5, head, payload, 21, 0));
    EXPECT_NE(std::string(port_->ErrorText), "");
    EXPECT_TRUE(peer_.Read(1, 50).empty());
}

// A reply as a terminal that fills its header and check bytes sends it.
Bytes CheckedReply(uint8_t command, uint16_t station, size_t total) {
    Bytes r = Reply(total);
    r[1] = command;
    r[2] = static_cast<uint8_t>(total);
    r[3] = static_cast<uint8_t>(total >> 8);
    r[4] = static_cast<uint8_t>(station);
    r[5] = static_cast<uint8_t>(station >> 8);
    const uint16_t sum = ReplyCheckSum(r.data(), total - 2);
    r[total - 2] = static_cast<uint8_t>(sum);
    r[total - 1] = static_cast<uint8_t>(sum >> 8);
    return r;
}

struct StrictCase {
    const char* name;
    std::function<void(Bytes&)> damage;
    ReplyFault fault;
    const char* text;  // how the ErrorText of a strict port starts
};
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class CvCommStrictTest : public CvCommTest, public ::testing::WithParamInterface<StrictCase> {};

// The same reply on a strict port and on one with the default check: refused only by
// the strict one, counted by both, so that a site sees what the strict check would do.
TEST_P(CvCommStrictTest, RefusedOnAStrictPortAndCountedOnEvery) {
    const StrictCase& c = GetParam();
    peer_.Serve([&](const Bytes&) {
        Bytes r = CheckedReply(0xB1, 5, 33);
        c.damage(r);
        return r;
    });
    port_->Command = 0xB1;
    port_->Station = 5;
    const uint8_t poll[5] = {0xFF, 0xFF, 0xFF, 0, 0};
    for (const char* check : {"strict", "none"}) {
        SCOPED_TRACE(check);
        SetPortValue("COM1Check", check);
        ASSERT_TRUE(port_->OpenPort());
        EXPECT_EQ(port_->StrictCheck, std::string(check) == "strict");
        const uint32_t checked = port_->RepliesChecked;
        const uint32_t failing = port_->RepliesFailingStrict;
        uint8_t head[10], payload[21];
        std::memset(payload, 0x66, sizeof payload);
        const bool taken = port_->Exchange(poll, 5, head, payload, 21, 0);
        EXPECT_EQ(port_->RepliesChecked, checked + 1);
        EXPECT_EQ(port_->RepliesFailingStrict, failing + (c.fault != ReplyFault::none));
        if (c.fault != ReplyFault::none) EXPECT_EQ(port_->LastStrictFault, c.fault);
        if (port_->StrictCheck && c.fault != ReplyFault::none) {
            EXPECT_FALSE(taken);
            EXPECT_EQ(port_->ErrorCode, 0);
            EXPECT_EQ(std::string(port_->ErrorText).rfind(c.text, 0), 0u) << port_->ErrorText;
            EXPECT_EQ(Bytes(payload, payload + 21), Bytes(21, 0x66));
        } else {
            EXPECT_TRUE(taken) << port_->ErrorText;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Strict, CvCommStrictTest,
    ::testing::Values(StrictCase{"Intact", [](Bytes&) {}, ReplyFault::none, ""},
                      StrictCase{"IssueCommandInAPollReply", [](Bytes& r) { r[1] = 0xB2; },
                                 ReplyFault::command, "接收协议头错误！命令 B2 不是 B1"},
                      StrictCase{"LengthOfAnIssueReply", [](Bytes& r) { r[2] = 22; },
                                 ReplyFault::length, "接收协议头错误！长度 22 不是 33"},
                      StrictCase{"AnotherStation", [](Bytes& r) { r[4] = 6; }, ReplyFault::station,
                                 "接收协议头错误！站点号 6 不是 5"},
                      StrictCase{"PayloadBitFlipped", [](Bytes& r) { r[20] ^= 0x02; },
                                 ReplyFault::checkSum, "接收校验和错误！"},
                      StrictCase{"CheckByteFlipped", [](Bytes& r) { r[32] ^= 0x80; },
                                 ReplyFault::checkSum, "接收校验和错误！"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CvCommTest, StrictCheckSurveyCountsWithoutRefusing) {
    int n = 0;
    peer_.Serve([&](const Bytes& request) {
        // The survey acknowledges nothing.
        EXPECT_EQ(Bytes(request.begin() + 12, request.begin() + 15), (Bytes{0xFF, 0xFF, 0xFF}));
        if (request[0] != 3) return Bytes{};  // only the terminal at bus address 3 is there
        Bytes r = CheckedReply(0xB1, 7, 33);
        if (n++ % 3 != 0) r[31] ^= 1;
        return r;
    });
    SetPortValue("COM1Check", "strict");
    ASSERT_TRUE(port_->OpenPort());
    StrictCheckSurvey s = SurveyStrictCheck(*port_, 7, 3, 6, 0);
    EXPECT_EQ(s.polls, 6u);
    EXPECT_EQ(s.replies, 6u);
    EXPECT_EQ(s.failing, 4u);
    EXPECT_EQ(s.lastFault, ReplyFault::checkSum);
    EXPECT_TRUE(port_->StrictCheck) << "the survey leaves the port's check as it was";
    EXPECT_EQ(port_->Station, 7);
    EXPECT_EQ(port_->BusAddress, 3);

    // A terminal that does not answer: no replies, and why.
    SetPortValue("ReplyTimeout", kSilenceMs);
    ASSERT_TRUE(port_->OpenPort());
    s = SurveyStrictCheck(*port_, 8, 4, 1, 0);
    EXPECT_EQ(s.replies, 0u);
    EXPECT_EQ(s.lastError.rfind("reply time-out", 0), 0u) << s.lastError;
}

}  // namespace
