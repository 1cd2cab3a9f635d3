// The bytes on the line, seen from a raw peer on the other side of a pseudo-terminal:
// the test itself plays the terminal, so every request can be checked byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_world.h"
#include "hex_text.h"

namespace {

class PtyPeer {
  public:
    PtyPeer() {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) throw std::runtime_error("pty");
        path_ = ptsname(fd_);
        // Holding the slave open keeps the master readable across the engine's opens.
        holder_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PtyPeer() {
        close(holder_);
        close(fd_);
    }
    const std::string& Path() const { return path_; }

    std::vector<uint8_t> Read(size_t n, int timeoutMs = 10000) {
        std::vector<uint8_t> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            uint8_t buf[256];
            ssize_t r = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    void Write(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // A reply frame: A5, nine header bytes the engine does not read, payload, two more.
    void Reply(uint8_t first, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> f = {first, 0xB1, 0, 0, 5, 0, 0x11, 0x22, 0x33, 0x44};
        f.insert(f.end(), payload.begin(), payload.end());
        f.push_back(0x5A);
        f.push_back(0x5B);
        Write(f);
    }

  private:
    int fd_ = -1;
    int holder_ = -1;
    std::string path_;
};

std::vector<uint8_t> Payload21(std::vector<uint8_t> head) {
    head.resize(21, 0);
    return head;
}

std::string Hex(const std::vector<uint8_t>& v, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, v.size());
    return from < to ? HexText(v.data() + from, to - from) : std::string();
}

// Address bytes, then the request: AA, command, length, station, 0 0, two random bytes.
void ExpectRequest(const std::vector<uint8_t>& r, uint8_t command, const std::string& payload) {
    const size_t len = 10 + (payload.size() + 1) / 3;
    ASSERT_EQ(r.size(), 2 + len) << Hex(r);
    EXPECT_EQ(Hex(r, 0, 10),
              "01 02 AA " + Hex({command}) + " " + Hex({uint8_t(len), 0}) + " 05 00 00 00");
    EXPECT_LE(r[10], 99);
    EXPECT_GE(r[11], 101);
    EXPECT_LE(r[11], 199);
    EXPECT_EQ(Hex(r, 12), payload);
}

class EngineWire : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's replies leave bytes 1 to 9 and the check bytes to chance, as a
        // terminal whose check bytes are not known: the port looks at the first byte.
        w.UsePort(0, peer.Path(), "none");
        w.SetStoreValue("ReplyTimeout", "1500");
        w.AddTerminal(5, "513", 0);  // bus address 0x0201
        // Three water-saving stations not in use and one in use: the poll carries 3.
        for (int i = 0; i < 4; ++i) {
            w.Exec(
                "insert into ComStationList (slID, slStationNo, slSystemNo, slKind, slStatus) "
                "values (" +
                std::to_string(100 + i) + ", " + std::to_string(100 + i) + ", 64, 50000, " +
                std::to_string(i == 3 ? 4 : i) + ")");
            w.Exec("insert into jsStationList (slID, grpID) values (" + std::to_string(100 + i) +
                   ", 1)");
        }
        w.Exec("insert into jsStationGroup (grpID, grpName, grpLevelNo) values (1, 'A', '1001')");
        WriteDelays(5, 0, 0, 0);
    }

    PtyPeer peer;
    EngineWorld w;
};

TEST_F(EngineWire, ACardsRoadByteForByte) {
    w.AddCard(4660, 12.34);
    const std::string month = Hex({static_cast<uint8_t>(LocalNow().Month)});
    ASSERT_TRUE(w.Start());

    ExpectRequest(peer.Read(17), 0xB1, "FF FF FF 03 00");
    // Card 0x1234 with 5 in the low bits of byte 4, balance 100.00, count 5, month 0.
    peer.Reply(0xA5, Payload21({0x01, 0x00, 0x34, 0x12, 0x35, 0x10, 0x27, 0x00, 0x05, 0x00, 0x00}));
    ExpectRequest(peer.Read(20), 0xB2, "EE 34 12 05 D2 04 00 " + month);
    peer.Reply(0xA5, std::vector<uint8_t>(10, 0));

    ExpectRequest(peer.Read(17), 0xB1, "FF FF FF 03 00");
    // The record at terminal address 10 00 00: balance 112.34, amount 12.34, count 6. Its
    // check bytes are not the sum: it is saved at its second copy, byte for byte the same.
    const auto record = Payload21({0x02, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12, 0xE2, 0x2B, 0x00, 0xD2,
                                   0x04, 0x00, 0x06, 0x00, 0x5E, 0x56, 0x03});
    peer.Reply(0xA5, record);
    ExpectRequest(peer.Read(17), 0xB1, "FF FF FF 03 00");
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    peer.Reply(0xA5, record);
    ExpectRequest(peer.Read(17), 0xB1, "10 00 00 03 00");
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord where srAddress = 16 and "
                         "srStationNo = 5 and scCardID = 4660 and srCardCount = 6"),
              1);

    // State 5 is not a state the engine knows; an idle sub-code 8 is a loss error.
    peer.Reply(0xA5, Payload21({0x05, 0x00}));
    ExpectRequest(peer.Read(17), 0xB1, "10 00 00 03 00");
    EXPECT_EQ(w.display.History().back().status, ssUnknownError);
    peer.Reply(0xA5, Payload21({0x00, 0x08}));
    ExpectRequest(peer.Read(17), 0xB1, "10 00 00 03 00");
    EXPECT_EQ(w.display.History().back().status, ssLossError);
    // An echo of the request (first byte AA) is a failed exchange: counted, status kept.
    peer.Reply(0xAA, Payload21({0x00, 0x00}));
    ExpectRequest(peer.Read(17), 0xB1, "10 00 00 03 00");
    EXPECT_EQ(w.display.History().back().status, ssLossError);
    EXPECT_EQ(w.display.History().back().failCount, 1);
    // These replies leave their length and check bytes empty: a port with the default
    // check takes them, and says once that the strict check would not.
    EXPECT_EQ(w.LogMessages(), std::vector<std::string>{StrictCheckNoticeText(0, 5, "length")});
}

// A failed save of card 4660 answered with FF FF FF in the next poll, and logged.
TEST_F(EngineWire, RefusedSaveIsAnsweredWithNoRecord) {
    // No such card: the procedure refuses the record.
    ASSERT_TRUE(w.Start());
    ExpectRequest(peer.Read(17), 0xB1, "FF FF FF 03 00");
    // No issue in hand: the save is tried at the record's second copy.
    const auto record = Payload21({0x02, 0x00, 0x10, 0x00, 0x00, 0x34, 0x12, 0xE2, 0x2B, 0x00, 0xD2,
                                   0x04, 0x00, 0x06, 0x00, 0x5E, 0x56, 0x03});
    for (int copy = 0; copy < 2; ++copy) {
        peer.Reply(0xA5, record);
        ExpectRequest(peer.Read(17), 0xB1, "FF FF FF 03 00");
    }
    EXPECT_EQ(w.QueryInt("select count(*) from spSubsidyRecord"), 0);
    auto log = w.LogMessages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], StrictCheckNoticeText(0, 5, "length"));
    log.erase(log.begin());
    EXPECT_EQ(log[0].substr(0, 82),
              "02001000003412E22B00D2040006005E5603000000" + std::string(40, '0'));
    // 22110 minutes in March: the 15th at 08:30, in this year or (before March) the last.
    const DateTime now = LocalNow();
    const int year = now.Month < 3 ? now.Year - 1 : now.Year;
    EXPECT_EQ(log[0].substr(82),
              "补助入库错误，CardID = 4660, CardMoney = 112.339996337891, "
              "SubsidyMoney = 12.3400001525879, Subsidy Date = " +
                  std::to_string(year) + "-03-15");
}

}  // namespace
