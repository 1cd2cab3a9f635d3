// The terminal library on real pseudo-terminals: line settings, exclusive use, the
// failure codes and their texts, echo checking, and a device that goes and comes back.
#include "link/terminal_library.h"

#include <linux/serial.h>
#include <sys/file.h>
#include <termios.h>

#include <cstring>
#include <fstream>

#include "link/serial_line.h"
#include "link_fixture.h"

namespace {

const uint8_t kAddress[2] = {0x01, 0x00};
const Bytes kFrame = {0xAA, 0xB1, 0x0F, 0x00, 0x05, 0x00, 0x00, 0x00,
                      0x10, 0x80, 0xFF, 0xFF, 0xFF, 0x03, 0x00};

Bytes Wire() {
    Bytes w(2 + kFrame.size());
    w[0] = kAddress[0];
    w[1] = kAddress[1];
    std::copy(kFrame.begin(), kFrame.end(), w.begin() + 2);
    return w;
}

uint16_t Send(uint16_t port = 0, uint32_t baud = 19200) {
    return Send_String(port, kAddress, kFrame.data(), static_cast<uint16_t>(kFrame.size()), baud);
}

bool IsValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

class TerminalLibraryTest : public LinkTest {
  protected:
    void SetUp() override {
        LinkTest::SetUp();
        SetPortValue("COM1", peer_.SlavePath());
    }
    PtyPeer peer_;
};

TEST_F(TerminalLibraryTest, OpensRaw8N1AtTheSpeedAndReappliesItOnASecondOpen) {
    ASSERT_EQ(Open_Com(0, 19200), kmOk) << ErrorText(Open_Com(0, 19200));
    auto settings = [&] {
        // Another descriptor of the same terminal shows the settings the library made.
        int fd = open(peer_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        close(fd);
        return t;
    };
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    EXPECT_EQ(Open_Com(0, 115200), kmOk);
    EXPECT_EQ(cfgetospeed(&(t = settings())), B115200);
}

TEST_F(TerminalLibraryTest, PutsTheAddressBeforeTheFrameAndDiscardsStaleInput) {
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    // A late answer to some earlier request, in the line's input queue before the
    // request goes out.
    peer_.Deliver({0xA5, 0x01, 0x02, 0x99});

    ASSERT_EQ(Send(), kmOk);
    EXPECT_EQ(peer_.Read(Wire().size()), Wire());
    peer_.Deliver({0xA5, 0x42, 0x43});
    uint8_t reply[3] = {};
    ASSERT_EQ(Receive_String(0, reply, 19200, 3), kmOk);
    EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0xA5, 0x42, 0x43}));
}

// Each failure has its code and a text that says where and what.
TEST_F(TerminalLibraryTest, FailureCodesAndTheirTexts) {
    uint8_t buf[33];
    EXPECT_EQ(Send(), kmNotOpen);
    EXPECT_EQ(ErrorText(kmNotOpen), "port not open: COM1");
    EXPECT_EQ(Receive_String(0, buf, 19200, 33), kmNotOpen);
    EXPECT_EQ(Open_Com(9, 19200), kmBadPort);
    EXPECT_EQ(Send(9), kmBadPort);
    EXPECT_EQ(Receive_String(9, buf, 19200, 33), kmBadPort);

    SetPortValue("COM3", dir_ + "/ttyGone");
    EXPECT_EQ(Open_Com(2, 19200), kmNoDevice);
    EXPECT_EQ(ErrorText(kmNoDevice), "no such device: " + dir_ + "/ttyGone");

    std::string plainFile = dir_ + "/plain";
    std::ofstream(plainFile) << "x";
    SetPortValue("COM4", plainFile);
    EXPECT_EQ(Open_Com(3, 19200), kmOpenFailed);
    EXPECT_NE(ErrorText(kmOpenFailed).find(plainFile), std::string::npos);

    EXPECT_EQ(Open_Com(0, 12345), kmSetupFailed);
    EXPECT_NE(ErrorText(kmSetupFailed).find("12345"), std::string::npos);

    SetPortValue("ReplyTimeout", "40");
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    ASSERT_EQ(Send(), kmOk);
    EXPECT_EQ(Receive_String(0, buf, 19200, 33), kmTimeout);
    EXPECT_EQ(ErrorText(kmTimeout),
              "reply time-out: no reply on " + peer_.SlavePath() + " within 40 ms");

    ASSERT_EQ(Send(), kmOk);
    peer_.Deliver(Bytes(12, 0xA5));
    EXPECT_EQ(Receive_String(0, buf, 19200, 33), kmShortReply);
    EXPECT_EQ(ErrorText(kmShortReply),
              "short reply: 12 of 33 bytes of reply on " + peer_.SlavePath());

    // Missing buffers are refused, not followed.
    EXPECT_EQ(Send_String(0, nullptr, kFrame.data(), 15, 19200), kmWriteFailed);
    EXPECT_EQ(Send_String(0, kAddress, nullptr, 15, 19200), kmWriteFailed);
    EXPECT_EQ(Receive_String(0, nullptr, 19200, 33), kmReadFailed);
}

TEST_F(TerminalLibraryTest, DeviceHeldByAnotherOpenIsBusy) {
    // Another program's hold on the line: an open file description with the lock.
    int other = open(peer_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(Open_Com(0, 19200), kmBusy);
    EXPECT_EQ(ErrorText(kmBusy),
              "device busy: " + peer_.SlavePath() + " is held by another program");
    close(other);
    EXPECT_EQ(Open_Com(0, 19200), kmOk);

    // And the library's own hold keeps out a second port naming the same device.
    SetPortValue("COM2", peer_.SlavePath());
    EXPECT_EQ(Open_Com(1, 19200), kmBusy);
    int third = open(peer_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    if (third >= 0) {  // TIOCEXCL stops only unprivileged openers
        EXPECT_NE(flock(third, LOCK_EX | LOCK_NB), 0);
        close(third);
    }
}

TEST_F(TerminalLibraryTest, GetErrorStaysWithinOneHundredBytesOnACharacterBoundary) {
    // A device path long enough to overflow the text, in three-byte characters.
    std::string deep = dir_ + "/";
    for (int i = 0; i < 40; ++i) deep += "串";
    SetPortValue("COM5", deep);
    ASSERT_EQ(Open_Com(4, 19200), kmNoDevice);
    char text[100];
    std::memset(text, 0x7F, sizeof text);
    GetError(kmNoDevice, text);
    std::string s(text, strnlen(text, sizeof text));
    ASSERT_LT(s.size(), 100u);
    EXPECT_GT(s.size(), 95u);
    EXPECT_TRUE(IsValidUtf8(s));
    EXPECT_EQ(s.rfind("no such device: ", 0), 0u);

    GetError(4242, text);
    EXPECT_STREQ(text, "unknown error 4242");
    GetError(kmOk, text);
    EXPECT_STREQ(text, "OK");
}

struct EchoCase {
    const char* name;
    bool corrupt;
    uint16_t sendResult;
};
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class TerminalLibraryEchoTest : public TerminalLibraryTest,
                                public ::testing::WithParamInterface<EchoCase> {};

TEST_P(TerminalLibraryEchoTest, HalfDuplexEchoIsReadBackAndChecked) {
    SetPortValue("COM1Echo", "1");
    // The adapter thread answers while Send_String reads the echo: however late the
    // machine runs it, the echo is read before this bound, reached only by a fault.
    SetPortValue("ReplyTimeout", "10000");
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    Bytes echo = Wire();
    if (GetParam().corrupt) echo[7] ^= 0x10;
    peer_.Write(Bytes{});  // nothing stale
    std::thread adapter([&] {
        Bytes heard = peer_.Read(Wire().size());
        peer_.Write(echo);
        peer_.Write({0xA5, 0x11});
    });
    EXPECT_EQ(Send(), GetParam().sendResult);
    adapter.join();
    if (GetParam().sendResult == kmOk) {
        // The reply comes after the echo, not mixed with it.
        uint8_t reply[2] = {};
        ASSERT_EQ(Receive_String(0, reply, 19200, 2), kmOk);
        EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0xA5, 0x11}));
    } else {
        EXPECT_NE(ErrorText(kmEchoMismatch).find(peer_.SlavePath()), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Echo, TerminalLibraryEchoTest,
                         ::testing::Values(EchoCase{"Intact", false, kmOk},
                                           EchoCase{"Garbled", true, kmEchoMismatch}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TerminalLibraryTest, VanishedDeviceIsReopenedOnALaterCall) {
    // The store names a stable link, as udev gives a USB adapter; the pty behind it
    // is replaced as if the adapter was unplugged and plugged in again.
    std::string link = dir_ + "/ttyUSB";
    ASSERT_EQ(symlink(peer_.SlavePath().c_str(), link.c_str()), 0);
    SetPortValue("COM1", link);
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    ASSERT_EQ(Send(), kmOk);

    peer_.Close();
    unlink(link.c_str());
    uint8_t buf[4];
    uint16_t gone = Send();
    if (gone == kmOk) gone = Receive_String(0, buf, 19200, 4);
    EXPECT_EQ(gone, kmDeviceGone);
    EXPECT_EQ(ErrorText(kmDeviceGone), "device gone: " + link);
    EXPECT_EQ(Send(), kmNoDevice);  // still unplugged

    PtyPeer back;
    ASSERT_EQ(symlink(back.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_EQ(Send(), kmOk);
    EXPECT_EQ(back.Read(Wire().size()), Wire());
    back.Deliver({0xA5, 1, 2, 3});
    EXPECT_EQ(Receive_String(0, buf, 19200, 4), kmOk);
}

TEST_F(TerminalLibraryTest, PortMissingAtStartIsOpenedWhenItAppears) {
    std::string link = dir_ + "/ttyLater";
    SetPortValue("COM1", link);
    EXPECT_EQ(Open_Com(0, 19200), kmNoDevice);
    EXPECT_EQ(Send(), kmNoDevice);
    ASSERT_EQ(symlink(peer_.SlavePath().c_str(), link.c_str()), 0);
    EXPECT_EQ(Send(), kmOk);
    EXPECT_EQ(peer_.Read(Wire().size()), Wire());
}

TEST_F(TerminalLibraryTest, TimeoutsFollowTheSpeedUnlessSet) {
    // Without settings the reply time-out grows at slow speeds.
    ASSERT_EQ(Open_Com(0, 1200), kmOk);
    uint8_t buf[1];
    ASSERT_EQ(Send(0, 1200), kmOk);
    ASSERT_EQ(Receive_String(0, buf, 1200, 1), kmTimeout);
    EXPECT_NE(ErrorText(kmTimeout).find("within 234 ms"), std::string::npos)
        << ErrorText(kmTimeout);
    ASSERT_EQ(Send(0, 115200), kmOk);
    ASSERT_EQ(Receive_String(0, buf, 115200, 1), kmTimeout);
    EXPECT_NE(ErrorText(kmTimeout).find("within 102 ms"), std::string::npos)
        << ErrorText(kmTimeout);

    // A value that is not a number of milliseconds leaves the default.
    SetPortValue("ReplyTimeout", "soon");
    ASSERT_EQ(Open_Com(0, 115200), kmOk);
    ASSERT_EQ(Send(0, 115200), kmOk);
    ASSERT_EQ(Receive_String(0, buf, 115200, 1), kmTimeout);
    EXPECT_NE(ErrorText(kmTimeout).find("within 102 ms"), std::string::npos);
}

// A caller acts on a reply only when Confirm_Reply says kmOk: so it does only for a
// reply that Receive_Reply took and whose quiet window then passed, once. Every reply
// is in the line's queue before the read starts, and the byte that breaks a quiet
// window is there before the confirmation looks, so that no outcome depends on how
// soon the machine runs what.
TEST_F(TerminalLibraryTest, ConfirmReplyConfirmsOnlyAReplyTakenAndOnlyOnce) {
    SetPortValue("ReplyTimeout", "40");
    EXPECT_EQ(Confirm_Reply(0), kmNotOpen);
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    EXPECT_EQ(Confirm_Reply(0), kmReadFailed) << "nothing taken yet";
    EXPECT_EQ(ErrorText(kmReadFailed), "read failed: no reply to confirm on COM1");

    uint8_t buf[4];
    ASSERT_EQ(Send(), kmOk);
    peer_.Deliver({0xA5, 1, 2, 3});
    ASSERT_EQ(Receive_Reply(0, buf, 19200, 4), kmOk);
    EXPECT_EQ(Confirm_Reply(0), kmOk);
    EXPECT_EQ(Confirm_Reply(0), kmReadFailed) << "confirmed already";

    ASSERT_EQ(Send(), kmOk);
    EXPECT_EQ(Receive_Reply(0, buf, 19200, 4), kmTimeout);
    EXPECT_EQ(Confirm_Reply(0), kmReadFailed) << "a reply that did not come";

    // Bytes already behind the reply refuse it without a wait; then nothing is left
    // to confirm.
    ASSERT_EQ(Send(), kmOk);
    peer_.Deliver({0xA5, 1, 2, 3, 4});
    EXPECT_EQ(Receive_Reply(0, buf, 19200, 4), kmReplyOverrun);
    EXPECT_EQ(Confirm_Reply(0), kmReadFailed);

    // A byte that comes after the reply was taken, before it is confirmed, refuses it
    // however late the confirmation looks.
    ASSERT_EQ(Send(), kmOk);
    peer_.Deliver({0xA5, 1, 2, 3});
    ASSERT_EQ(Receive_Reply(0, buf, 19200, 4), kmOk);
    peer_.Deliver({0x5A});
    EXPECT_EQ(Confirm_Reply(0), kmReplyOverrun);
    EXPECT_EQ(Confirm_Reply(0), kmReadFailed);
}

// Confirm_Reply waits out the window: a byte that comes well within it, though after
// the confirmation began, still refuses the reply. At 50 baud the window is 400 ms and
// the byte is written after 50. A round in which a stalled machine wrote it too late
// to be in the window shows nothing and is run again.
TEST_F(TerminalLibraryTest, ConfirmReplyWaitsOutTheQuietWindow) {
    using namespace std::chrono;
    ASSERT_EQ(Open_Com(0, 50), kmOk);
    for (int round = 1;; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        uint8_t buf[4];
        ASSERT_EQ(Send(0, 50), kmOk);
        peer_.Deliver({0xA5, 1, 2, 3});
        ASSERT_EQ(Receive_Reply(0, buf, 50, 4), kmOk);
        const auto taken = steady_clock::now();
        steady_clock::duration writtenAfter{};
        std::thread late([&] {
            std::this_thread::sleep_for(milliseconds(50));
            writtenAfter = steady_clock::now() - taken;
            peer_.Write({0x5A});
        });
        const uint16_t confirmed = Confirm_Reply(0);
        late.join();
        if (confirmed == kmOk && writtenAfter > milliseconds(200) && round < 10) continue;
        EXPECT_EQ(confirmed, kmReplyOverrun);
        break;
    }
}

// The names the tools take for a port: COM1 to COM9 in any case, nothing else.
TEST(PortNames, NameAndIndexGoBothWays) {
    for (int i = 0; i < kPortCount; ++i) EXPECT_EQ(PortIndexOfName(PortName(i)), i);
    EXPECT_EQ(PortName(kPortCount - 1), "COM9");
    const struct {
        const char* name;
        int index;
    } cases[] = {
        {"com3", 2}, {"Com9", 8},   {"COM0", -1},  {"COM10", -1}, {"COM01", -1},
        {"COM", -1}, {"COM-1", -1}, {"COM1 ", -1}, {"LPT1", -1},  {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(PortIndexOfName(c.name), c.index) << c.name;
}

// What TIOCSRS485 is given: the mode's RTS level while sending, the delays within the
// kernel's bound, and what else the driver had switched on kept.
TEST(Rs485Config, FlagsAndDelaysForEachMode) {
    using Mode = kmline::Rs485Settings::Mode;
    const struct {
        Mode mode;
        unsigned before, after;
        uint32_t current;
        uint32_t flags;
        uint32_t wantBefore, wantAfter;
    } cases[] = {
        {Mode::rtsOnSend, 0, 0, 0, SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0},
        {Mode::rtsAfterSend, 2, 3, 0, SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 2, 3},
        // The other level the driver had, and receiving while sending, are cleared;
        // bus termination stays.
        {Mode::rtsOnSend, 1, 0,
         SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS,
         SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_TERMINATE_BUS, 1, 0},
        {Mode::rtsAfterSend, 500, 101, SER_RS485_RTS_ON_SEND,
         SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        kmline::Rs485Settings s;
        s.mode = c.mode;
        s.delayBeforeMs = c.before;
        s.delayAfterMs = c.after;
        const kmline::Rs485Config r = kmline::BuildRs485Config(s, c.current);
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.delayBeforeMs, c.wantBefore);
        EXPECT_EQ(r.delayAfterMs, c.wantAfter);
    }
}

TEST(Rs485Config, StoreValuesOutsideTheirRangeAreNamed) {
    const struct {
        const char* mode;
        const char* before;
        const char* after;
        const char* fault;
    } cases[] = {
        {"", "", "", ""},
        {"off", "0", "0", ""},
        {"rts-on-send", "100", "0", ""},
        {"rts-after-send", "", "5", ""},
        {"on", "", "", "RS-485 mode \"on\" is not off, rts-on-send or rts-after-send"},
        {"RTS-ON-SEND", "", "",
         "RS-485 mode \"RTS-ON-SEND\" is not off, rts-on-send or "
         "rts-after-send"},
        {"rts-on-send", "101", "", "RS-485 delay before sending \"101\" is not 0 to 100 ms"},
        {"rts-on-send", "", "-1", "RS-485 delay after sending \"-1\" is not 0 to 100 ms"},
        {"rts-on-send", "1.5", "", "RS-485 delay before sending \"1.5\" is not 0 to 100 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        PortStoreSettings s;
        s.rs485Mode = c.mode;
        s.rs485DelayBefore = c.before;
        s.rs485DelayAfter = c.after;
        EXPECT_EQ(Rs485StoreFault(s), c.fault);
    }
}

std::vector<std::string> g_events;
void RecordEvent(uint16_t port, LineEvent event, const std::string& line, const std::string& why) {
    g_events.push_back(std::to_string(port) + " " + std::to_string(static_cast<int>(event)) + " " +
                       line + " " + why);
}

// A pseudo-terminal refuses TIOCSRS485: the line says so once and works without it.
TEST_F(TerminalLibraryTest, RefusedRs485ModeIsToldOnceAndTheLineWorksWithout) {
    SetPortValue("COM1RS485", "rts-on-send");
    SetPortValue("COM1RS485DelayBefore", "2");
    g_events.clear();
    SetLineEventSink(&RecordEvent);
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    ASSERT_EQ(Open_Com(0, 9600), kmOk);  // a second roster row: no second word
    SetLineEventSink(nullptr);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], "0 " + std::to_string(static_cast<int>(LineEvent::rs485Refused)) + " " +
                               peer_.SlavePath() + " the driver refuses RS-485 mode (" +
                               std::strerror(ENOTTY) + "); the line works without it");
    ASSERT_EQ(Send(0, 9600), kmOk);
    EXPECT_EQ(peer_.Read(Wire().size()), Wire());
}

// A line that keeps talking: the request after it is not sent, and neither is any
// other until the line falls quiet; the sink hears once that the line is noisy and
// once that it has settled, however many requests were refused between.
TEST_F(TerminalLibraryTest, NoisyLineSendsNothingUntilQuietAndIsToldOnceEachWay) {
    // The noise is a thread's: a byte time-out far above how long a loaded machine keeps
    // a thread waiting, so that the line never falls quiet while the noise goes on.
    SetPortValue("ReplyTimeout", "300");
    SetPortValue("ByteTimeout", "150");
    g_events.clear();
    SetLineEventSink(&RecordEvent);
    ASSERT_EQ(Open_Com(0, 19200), kmOk);
    std::atomic<bool> noise{true};
    std::thread noiseThread([&] {
        while (noise) {
            peer_.Write({0x5A});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    uint8_t buf[4];
    ASSERT_EQ(Send(), kmOk);
    peer_.WaitQueued(8);  // bytes behind the four taken for the reply
    EXPECT_EQ(Receive_String(0, buf, 19200, 4), kmReplyOverrun);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(), kmLineNoisy) << "request " << i;
    EXPECT_EQ(ErrorText(kmLineNoisy),
              "line noisy: bytes kept coming on " + peer_.SlavePath() + "; nothing sent");
    noise = false;
    noiseThread.join();
    // Only the first request reached the line.
    EXPECT_EQ(peer_.Read(4 * Wire().size(), 100), Wire());

    ASSERT_EQ(Send(), kmOk);
    EXPECT_EQ(peer_.Read(Wire().size()), Wire());
    ASSERT_EQ(Send(), kmOk);
    SetLineEventSink(nullptr);
    const auto event = [&](LineEvent e) {
        return "0 " + std::to_string(static_cast<int>(e)) + " " + peer_.SlavePath() + " ";
    };
    EXPECT_EQ(g_events,
              (std::vector<std::string>{event(LineEvent::noisy), event(LineEvent::settled)}));
}

TEST(TerminalLibraryDelay, SleepsAtLeastTheTime) {
    auto t0 = std::chrono::steady_clock::now();
    Delay(20);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

}  // namespace
