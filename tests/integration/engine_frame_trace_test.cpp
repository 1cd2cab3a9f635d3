// The frame trace of a serving engine: termsim on a pseudo-terminal, the trace switched
// on and off with subsidy-setup while the poller runs, and the card's whole exchange
// read back from the file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "engine_world.h"
#include "hex_text.h"
#include "link/frame_trace.h"
#include "link/wire_format.h"
#include "one_terminal_line.h"
#include "termsim_process.h"

namespace {

using J = TermsimProcess;
using Bytes = std::vector<uint8_t>;

// The list is taken by value, so putting the program's path in front leaves the caller's arguments
// as they were. The tool runs as a separate process, so it shares no memory with the engine under
// test.
CapturedRun RunSetup(std::vector<std::string> args) {
    args.insert(args.begin(), SUBSIDY_SETUP_PATH);
    return RunCaptured(args);
}

// One line of the trace: an exchange's request or reply, or a note.
struct TraceLine {
    std::string text;
    // False for a note, such as the one that says the trace was switched on. The fields below then
    // keep their defaults.
    bool record = false;
    bool request = false;
    std::string outcome;
    Bytes address, bytes;  // a request's two address bytes and frame; a reply
};

// Splits each line at its arrow, then at the bars: " -> sent | 01 00 | frame" gives a request of
// three parts, " <- taken | frame" a reply of two. A line without an arrow is kept as a note with
// its text only.
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> out;
    std::istringstream in(ReadBytes(path));
    for (std::string text; std::getline(in, text);) {
        TraceLine l;
        l.text = text;
        auto dir = text.find(" -> ");
        if (dir == std::string::npos) dir = text.find(" <- ");
        if (dir != std::string::npos) {
            l.record = true;
            // The arrow was found with its leading space, so the next character is '-' for a
            // request and '<' for a reply.
            l.request = text[dir + 1] == '-';
            std::vector<std::string> parts;
            std::string rest = text.substr(dir + 4);
            for (size_t at; (at = rest.find(" | ")) != std::string::npos;) {
                parts.push_back(rest.substr(0, at));
                rest = rest.substr(at + 3);
            }
            parts.push_back(rest);
            l.outcome = parts[0];
            // With another number of parts the bytes stay empty, and the test's size check then
            // fails on that line.
            if (l.request && parts.size() == 3) {
                l.address = HexBytes(parts[1]);
                l.bytes = HexBytes(parts[2]);
            } else if (!l.request && parts.size() == 2) {
                l.bytes = HexBytes(parts[1]);
            }
        }
        out.push_back(std::move(l));
    }
    return out;
}

// Reads n bytes, lowest first, from the highest down: 34 12 gives 0x12, then 0x1234, which is
// 4660. A frame too short throws from at() instead of being read past its end. n may be at most 4.
uint32_t Le(const Bytes& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
    return v;
}

class EngineFrameTrace : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = StartOneTerminalLine(w);
        trace = std::filesystem::path(LogFileName).replace_extension(".trace").string();
    }

    // Waits until the trace holds a line with this text.
    bool WaitForLine(const std::string& text) {
        // The deadline is looked at only after a read, so the file is read at least once. The
        // flush comes before each read, so that lines not yet written out are not missed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            FlushFrameTrace();
            for (const TraceLine& l : ReadTrace(trace))
                if (l.text.find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Declared first so that it goes last (see engine_card_test.cpp).
    std::unique_ptr<TermsimProcess> sim;
    EngineWorld w;
    std::string trace;
};

TEST_F(EngineFrameTrace, SwitchedOnWhileServingShowsTheCardsWholeExchangeAndOffWritesNoMore) {
    w.AddCard(4660, 12.34);
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(w.display.WaitCycles(3));
    FlushFrameTrace();
    for (const TraceLine& l : ReadTrace(trace)) EXPECT_FALSE(l.record) << "off: " << l.text;

    const CapturedRun on = RunSetup({"trace", "com1", "on"});
    ASSERT_EQ(on.exitCode, 0) << on.err;
    // The card waits for this note: presented earlier, it could be served before the engine took
    // up the switch, and its first frames would be missing.
    ASSERT_TRUE(WaitForLine("COM1 trace on"));
    ASSERT_TRUE(sim->Command("card 1 4660 --balance 10000 --count 5 --month 0"));
    ASSERT_TRUE(
        sim->WaitForState("1", [](const std::string& s) { return J::JsonInt(s, "acks") >= 1; }));
    // termsim counts the acknowledgement when the request reaches it. The engine has still to read
    // the reply and trace it, which these cycles leave time for.
    ASSERT_TRUE(w.display.WaitCycles(2));
    FlushFrameTrace();
    const auto payments = J::LedgerEvents(w.dir + "/ledger.jsonl", "payment");
    ASSERT_EQ(payments.size(), 1u);
    const uint32_t record = static_cast<uint32_t>(J::JsonInt(payments[0], "record"));

    std::vector<TraceLine> lines;
    for (TraceLine& l : ReadTrace(trace))
        if (l.record) lines.push_back(std::move(l));
    // The least a payment takes: poll and card report, issue and its reply, poll and record,
    // acknowledging poll and its reply.
    ASSERT_GE(lines.size(), 8u);
    // Every line of the exchanges as the line carried it: requests and replies by
    // turns, each request to this terminal, each reply taken, whole and summed.
    for (size_t i = 0; i < lines.size(); ++i) {
        const TraceLine& l = lines[i];
        SCOPED_TRACE(l.text);
        EXPECT_NE(l.text.find(" COM1 station=5 address=1 "), std::string::npos);
        if (i) {
            EXPECT_LE(lines[i - 1].text.substr(0, 23), l.text.substr(0, 23));
        }
        // For the first line the right side is false, so the trace must begin with a request.
        // After that each line must differ in kind from the one before.
        EXPECT_NE(l.request, i > 0 && lines[i - 1].request);
        // Stops the test here, because the reads below index into the header and the check bytes.
        ASSERT_GE(l.bytes.size(), size_t{kHeadLen} + kTrailerLen);
        EXPECT_EQ(Le(l.bytes, 4, 2), 5u) << "station";
        // The length field counts the whole frame, header and check bytes included.
        EXPECT_EQ(Le(l.bytes, 2, 2), l.bytes.size()) << "length";
        if (l.request) {
            EXPECT_EQ(l.outcome, "sent");
            EXPECT_EQ(HexText(l.address.data(), l.address.size()), "01 00") << "bus address";
            EXPECT_EQ(l.bytes[0], kSendHead);
        } else {
            EXPECT_EQ(l.outcome, "taken");
            EXPECT_EQ(l.bytes[0], kRecvHead);
            EXPECT_EQ(l.bytes[1], lines.at(i - 1).bytes[1]) << "the request's command";
            const size_t n = l.bytes.size();
            // The sum covers everything before the last two bytes, which hold it low byte first.
            EXPECT_EQ(Le(l.bytes, n - 2, 2), ReplyCheckSum(l.bytes.data(), n - 2));
        }
    }

    // The card report, the issue at once, and later the record and its acknowledgement.
    size_t report = 0;
    // Requests are passed over first: only in a reply is the byte after the header a state.
    while (report < lines.size() &&
           (lines[report].request || lines[report].bytes[kHeadLen] != stateCardReport))
        ++report;
    ASSERT_LT(report + 2, lines.size());
    ASSERT_GE(report, 1u);
    EXPECT_EQ(lines[report - 1].bytes[1], cmdPoll);
    EXPECT_EQ(DecodeCardReport(&lines[report].bytes[kHeadLen]).CardID, 4660u);
    EXPECT_EQ(DecodeCardReport(&lines[report].bytes[kHeadLen]).CardCount, 5u);
    const TraceLine& issue = lines[report + 1];
    ASSERT_TRUE(issue.request);
    ASSERT_EQ(issue.bytes.size(), size_t{kHeadLen} + kIssueRequestLen);
    EXPECT_EQ(issue.bytes[1], cmdIssue);
    // The tag has three bytes and the card number is compared with the lower two; the mask drops
    // the third, which is not checked here.
    EXPECT_EQ(Le(issue.bytes, kHeadLen + 1, 3) & 0xFFFF, 4660u) << "card tag";
    EXPECT_EQ(Le(issue.bytes, kHeadLen + 4, 3), 1234u) << "amount";
    EXPECT_EQ(lines[report + 2].bytes[1], cmdIssue);

    // The report, the issue and the issue's reply take three lines, so the search goes on at the
    // next poll.
    size_t upload = report + 3;
    while (upload < lines.size() &&
           (lines[upload].request || lines[upload].bytes[kHeadLen] != stateRecordUpload))
        ++upload;
    ASSERT_LT(upload + 1, lines.size());
    const RecordUpload r = DecodeRecordUpload(&lines[upload].bytes[kHeadLen]);
    EXPECT_EQ(r.Address, record);
    EXPECT_EQ(r.CardID, 4660u);
    EXPECT_EQ(r.SubsidyHundredths, 1234u);
    const TraceLine& ack = lines[upload + 1];
    EXPECT_EQ(ack.bytes[1], cmdPoll);
    // A poll's first three payload bytes name the record it acknowledges, or kNoRecord. The
    // address must be the one in termsim's own ledger.
    EXPECT_EQ(Le(ack.bytes, kHeadLen, 3), record) << "the acknowledging poll";
    // Requests and replies alternate, so steps of two from here meet only the polls, up to the one
    // the record answers.
    for (size_t i = report + 3; i < upload; i += 2)
        EXPECT_EQ(Le(lines[i].bytes, kHeadLen, 3), kNoRecord)
            << "no acknowledgement before the record: " << lines[i].text;

    const CapturedRun off = RunSetup({"trace", "COM1", "off"});
    ASSERT_EQ(off.exitCode, 0) << off.err;
    ASSERT_TRUE(WaitForLine("COM1 trace off"));
    // Time for several more exchanges, which would show up after the note if the engine were still
    // tracing.
    ASSERT_TRUE(w.display.WaitCycles(5));
    FlushFrameTrace();
    const auto all = ReadTrace(trace);
    const auto offLine = std::find_if(all.begin(), all.end(), [](const TraceLine& l) {
        return l.text.find("COM1 trace off") != std::string::npos;
    });
    ASSERT_NE(offLine, all.end());
    EXPECT_EQ(offLine + 1, all.end()) << "written after the switch: " << (offLine + 1)->text;
    EXPECT_TRUE(w.LogMessages().empty());
}

TEST(FrameTraceSwitch, MalformedSwitchesAreRefusedAndTheStoreKeptAsItWas) {
    TestWorld world;
    // A value set beforehand lets the comparison show a refused command that still wrote to COM1's
    // switch.
    world.SetStoreStrings("Software\\Corvane\\Ports", {{"COM1Trace", "off"}});
    const std::string before = world.StoreText();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"trace"}, "missing COMn on|off"},
        {{"trace", "COM1"}, "missing on|off"},
        {{"trace", "COM10", "on"}, "the port must be COM1 to COM9, not \"COM10\""},
        {{"trace", "ttyS0", "on"}, "the port must be COM1 to COM9, not \"ttyS0\""},
        {{"trace", "COM1", "yes"}, "the trace is switched on or off, not \"yes\""},
        {{"trace", "COM1", "on", "now"}, "unexpected argument \"now\""},
    };
    for (const Case& c : cases) {
        const CapturedRun r = RunSetup(c.args);
        SCOPED_TRACE(c.says);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("subsidy-setup trace: " + c.says + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: subsidy-setup trace COMn on|off"), std::string::npos);
        // The whole store is compared as text, so a stray value under another name would be
        // noticed too.
        EXPECT_EQ(world.StoreText(), before);
    }
    // Port and switch are accepted in either case but stored in one form: "com2" and "ON" become
    // COM2Trace with the value "on". COM1's switch stays as it was.
    const CapturedRun on = RunSetup({"trace", "com2", "ON"});
    EXPECT_EQ(on.exitCode, 0) << on.err;
    EXPECT_EQ(on.out, "COM2 trace on\n");
    RegKey key(world.StoreFile());
    ASSERT_TRUE(key.OpenKeyReadOnly("Software\\Corvane\\Ports"));
    EXPECT_EQ(key.ReadString("COM2Trace"), "on");
    EXPECT_EQ(key.ReadString("COM1Trace"), "off");
}

}  // namespace
