/*
 * Holds one object per serial port and carries out a request and its reply as a single call.
 * Callers set the port's command, station and address fields first; the exchange then builds the
 * frame, sends it through the terminal library, takes a reply of known length and passes it
 * through several checks before handing anything back. Each check that fails ends the exchange
 * with a text for the operator. Counters kept along the way let the survey at the end judge how a
 * terminal's replies would fare under the strict check, without refusing them.
 */
#include "link/port_objects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "link/frame_trace.h"
#include "link/terminal_library.h"
#include "link/wire_format.h"

namespace {

// GetError writes up to 100 bytes with the terminator, so ErrorText may not be smaller than this.
constexpr size_t kErrorTextSize = 100;
constexpr const char* kBadReplyHead = "接收协议头错误！";
constexpr const char* kBadCheckSum = "接收校验和错误！";

void SetText(char* dst, const char* text) {
    if (!dst) return;
    std::strncpy(dst, text, kErrorTextSize - 1);
    // strncpy leaves no terminator when the text fills the space, so the last byte is set here.
    dst[kErrorTextSize - 1] = '\0';
}

// Low byte first: 1E 00 reads as 30.
uint32_t Le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }

std::string Hex(uint32_t v, int digits) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// What the strict check refused, with what came and what was asked for. A header
// fault is told as a wrong header, like a wrong first byte, with the field named.
std::string StrictFaultText(ReplyFault fault, const std::vector<uint8_t>& reply, uint8_t command,
                            uint16_t station) {
    // The cases index the reply without looking at its size: it must reach at least byte 5 and end
    // in the two check sum bytes.
    const size_t n = reply.size();
    switch (fault) {
        case ReplyFault::command:
            return std::string(kBadReplyHead) + "命令 " + Hex(reply[1], 2) + " 不是 " +
                   Hex(command, 2);
        case ReplyFault::length:
            return std::string(kBadReplyHead) + "长度 " + std::to_string(Le16(&reply[2])) +
                   " 不是 " + std::to_string(n);
        case ReplyFault::station:
            return std::string(kBadReplyHead) + "站点号 " + std::to_string(Le16(&reply[4])) +
                   " 不是 " + std::to_string(station);
        case ReplyFault::checkSum:
            return std::string(kBadCheckSum) + "校验和 " + Hex(Le16(&reply[n - 2]), 4) + " 不是 " +
                   Hex(ReplyCheckSum(reply.data(), n - 2), 4);
        case ReplyFault::none:
            break;
    }
    return kBadReplyHead;
}

}  // namespace

std::array<std::unique_ptr<TCvComm>, kPortCount> CommPorts;

TCvComm::TCvComm(uint16_t portNo) : PortNo(portNo) {
    // Zero-filled, so the text reads as empty until something is written to it.
    ErrorText = new char[kErrorTextSize]();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

TCvComm::~TCvComm() { delete[] ErrorText; }

bool TCvComm::OpenPort() {
    ErrorCode = Open_Com(PortNo, Baud);
    Opened = ErrorCode == 0;
    // Read at each opening, so a changed setting reaches this port when it is next opened.
    StrictCheck = StrictReplyCheck(PortNo);
    GetError(ErrorCode, ErrorText);
    return ErrorCode == 0;
}

// True means both caller buffers are filled; on false neither has been touched. Go by the return
// value and ErrorText, not by ErrorCode: that holds the terminal library's codes only and stays 0
// when a reply is refused for its content. recvHead needs room for HeadLen bytes, recvPayload for
// m.
bool TCvComm::Exchange(const uint8_t* payload, uint16_t n, uint8_t* recvHead, uint8_t* recvPayload,
                       uint16_t m, uint16_t delay) {
    try {
        // The header table has ten fixed bytes; a shorter HeadLen would make the
        // frame buffer smaller than what is written into it.
        const uint32_t frameLen = uint32_t{HeadLen} + n;
        const uint32_t replyLen = ReplyLength(HeadLen, m);
        // The frame length is summed in 32 bits so that this test sees an overflow: HeadLen 10
        // with n 65530 gives 65540 and is refused, where 16 bits would wrap to 4.
        if (HeadLen < kHeadLen || frameLen > 0xFFFF || replyLen > 0xFFFF || (n && !payload) ||
            (m && !recvPayload) || !recvHead) {
            SetText(ErrorText, "exchange refused: frame lengths or buffers out of range");
            return false;
        }

        std::vector<uint8_t> frame(frameLen, 0);
        const RequestRandoms randoms = DrawRequestRandoms();
        PutRequestHeader(frame.data(), static_cast<uint8_t>(SendHead),
                         static_cast<uint8_t>(Command & 0xFF), static_cast<uint16_t>(frameLen),
                         Station, randoms.Byte8, randoms.Byte9);
        if (n) std::memcpy(frame.data() + kHeadLen, payload, n);

        // The bus address goes ahead of the frame and picks the terminal that answers; the station
        // number travels inside the header and is what the strict check compares.
        uint8_t address[2];
        PutBusAddress(address, BusAddress);
        ExchangeTrace trace(PortNo, Station, BusAddress);
        ErrorCode =
            Send_String(PortNo, address, frame.data(), static_cast<uint16_t>(frameLen), Baud);
        trace.Request(address, frame.data(), frameLen, ErrorCode);
        if (ErrorCode == kmLineNoisy) ++NoisyRefusals;
        if (ErrorCode != 0) {
            GetError(ErrorCode, ErrorText);
            return false;
        }

        Delay(delay);

        std::vector<uint8_t> reply(replyLen, 0);
        ErrorCode = Receive_Reply(PortNo, reply.data(), Baud, static_cast<uint16_t>(replyLen));
        if (ErrorCode != 0) {
            trace.Reply(TraceOutcome::failed, ErrorCode, nullptr, 0);
            GetError(ErrorCode, ErrorText);
            return false;
        }
        // Applies whether StrictCheck is on or off, and comes before the counters, so such a reply
        // is not counted as checked.
        if (reply[0] != static_cast<uint8_t>(RecvHead)) {
            trace.Reply(TraceOutcome::refusedHead, 0, reply.data(), replyLen);
            SetText(ErrorText, kBadReplyHead);
            return false;
        }
        const uint8_t command = static_cast<uint8_t>(Command & 0xFF);
        // Before money is issued or a record saved, the reply must be known to end where
        // it seems to; any other reply is checked by the next request on the line.
        if (ReplyCarriesMoney(command, reply.data() + HeadLen, m)) {
            ErrorCode = Confirm_Reply(PortNo);
            if (ErrorCode != 0) {
                trace.Reply(TraceOutcome::refusedOverrun, ErrorCode, reply.data(), replyLen);
                GetError(ErrorCode, ErrorText);
                return false;
            }
        }
        const ReplyFault fault = StrictReplyFault(reply.data(), replyLen, command, Station);
        // The survey takes a step of this counter as the sign that a reply came, so it must move
        // before any strict refusal.
        ++RepliesChecked;
        if (fault != ReplyFault::none) {
            ++RepliesFailingStrict;
            LastStrictFault = fault;
            if (StrictCheck) {
                trace.Reply(TraceOutcome::refusedStrict, 0, reply.data(), replyLen, fault);
                SetText(ErrorText, StrictFaultText(fault, reply, command, Station).c_str());
                return false;
            }
        }
        trace.Reply(TraceOutcome::taken, 0, reply.data(), replyLen, fault);
        // A fault names one field only, so the sum is worked out again for a reply taken despite a
        // fault. With StrictCheck off, a reply from station 6 to a request for 5 counts as
        // failing, yet is still marked as summed if its check sum is right.
        LastReplySummed =
            fault == ReplyFault::none || Le16(reply.data() + replyLen - kTrailerLen) ==
                                             ReplyCheckSum(reply.data(), replyLen - kTrailerLen);
        if (m) std::memcpy(recvPayload, reply.data() + HeadLen, m);
        std::memcpy(recvHead, reply.data(), HeadLen);
        return true;
    } catch (const std::exception& e) {
        SetText(ErrorText, e.what());
    } catch (...) {
        SetText(ErrorText, "exchange failed");
    }
    return false;
}

void CreatePortTable() {
    // Only makes the objects; no line is open until OpenPort. The index is the port number, 0 for
    // COM1.
    for (int i = 0; i < kPortCount; ++i)
        CommPorts[i] = std::make_unique<TCvComm>(static_cast<uint16_t>(i));
}

void ReleasePortTable() {
    for (auto& p : CommPorts) {
        // The line goes with its object: left open, its exclusive mode would outlive the
        // process wherever another one holds the device (a pseudo-terminal's peer, a
        // device server), and the next service would find it held by another program.
        if (p) Close_Com(p->PortNo);
        p.reset();
    }
}

// Polls one terminal and tallies the outcome: 10 polls with 2 time-outs and 1 wrong check sum give
// 10 polls, 8 replies, 1 failing. Command, HeadLen, Station and BusAddress keep the survey's
// values afterwards; only StrictCheck is put back.
StrictCheckSurvey SurveyStrictCheck(TCvComm& port, uint16_t station, uint16_t busAddress,
                                    unsigned polls, uint16_t delay) {
    StrictCheckSurvey s;
    port.Command = cmdPoll;
    port.HeadLen = kHeadLen;
    port.Station = station;
    port.BusAddress = busAddress;
    // Counted, not refused, while the survey runs: a refusal would hide the reply.
    const bool strict = port.StrictCheck;
    port.StrictCheck = false;
    uint8_t request[kPollRequestLen];
    // One payload serves all the polls, as Exchange builds a new header with new random bytes each
    // time.
    BuildPollPayload(request, kNoRecord, 0);
    uint8_t head[kHeadLen];
    uint8_t payload[kPollReplyLen];
    for (unsigned i = 0; i < polls; ++i) {
        const uint32_t checked = port.RepliesChecked;
        const uint32_t failing = port.RepliesFailingStrict;
        ++s.polls;
        port.Exchange(request, kPollRequestLen, head, payload, kPollReplyLen, delay);
        // No step means a failed send, a missed reply or one refused before the strict check.
        // Comparing for equality keeps this right even when the counter wraps.
        if (port.RepliesChecked == checked) {
            s.lastError = port.ErrorText;
            continue;
        }
        ++s.replies;
        if (port.RepliesFailingStrict != failing) {
            ++s.failing;
            s.lastFault = port.LastStrictFault;
        }
    }
    port.StrictCheck = strict;
    return s;
}
