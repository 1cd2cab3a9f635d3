#pragma once
// Port objects: one per serial port index, each frames, sends and receives one
// exchange at a time through the terminal library. The frame is wire_format.h's.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/terminal_library.h"
#include "link/wire_format.h"

class TCvComm {
  public:
    explicit TCvComm(uint16_t portNo);
    ~TCvComm();
    TCvComm(const TCvComm&) = delete;
    TCvComm& operator=(const TCvComm&) = delete;

    // Opens the port at Baud through the terminal library, and takes the port's reply
    // check from the store.
    bool OpenPort();
    // Sends payload (n bytes) framed with the header, pauses delay ms, receives
    // HeadLen + m + 2 bytes. True when a reply with RecvHead as its first byte came
    // (and, with StrictCheck, one that passes StrictReplyFault for Command and
    // Station); recvHead (HeadLen bytes) and recvPayload (m bytes) are written only
    // then. The line must fall quiet after a reply that carries money
    // (ReplyCarriesMoney) before it is taken; after any other, the next request on the
    // line checks that it did (terminal_library.h). Never throws.
    bool Exchange(const uint8_t* payload, uint16_t n, uint8_t* recvHead, uint8_t* recvPayload,
                  uint16_t m, uint16_t delay);

    bool Opened = false;
    uint32_t Baud = 19200;  // see terminal_library.h: 32 bits so that 115200 fits
    uint16_t PortNo = 0;
    uint16_t ErrorCode = 0;
    char* ErrorText = nullptr;  // 100 bytes, owned
    uint16_t Command = 0;
    uint16_t HeadLen = 0;
    uint16_t RecvHead = kRecvHead;
    uint16_t SendHead = kSendHead;
    uint16_t BusAddress = 0;
    uint16_t Station = 0;

    // The port's reply check, from its store value COM<n>Check when OpenPort runs:
    // false looks at the first byte only.
    bool StrictCheck = false;
    // Replies that came whole with the right first byte, and of them those that failed
    // the strict check, whether it refused them or not, with the last such fault: what
    // a site looks at to learn whether its terminals pass the strict check.
    uint32_t RepliesChecked = 0;
    uint32_t RepliesFailingStrict = 0;
    ReplyFault LastStrictFault = ReplyFault::none;
    // Exchanges refused because the line would not fall quiet (kmLineNoisy): each cost
    // the line's wait for quiet and sent nothing.
    uint32_t NoisyRefusals = 0;
    // Whether the reply Exchange last handed back ended in the 16-bit sum of its bytes:
    // on a port without the strict check, what tells a record the line may have
    // damaged from one it did not.
    bool LastReplySummed = false;
};

// What one terminal's replies show about the strict check, for subsidy-setup check
// before a site switches COM<n>Check to "strict".
struct StrictCheckSurvey {
    unsigned polls = 0;    // polls sent
    unsigned replies = 0;  // replies that came whole with the right first byte
    unsigned failing = 0;  // of them, those that failed the strict check
    ReplyFault lastFault = ReplyFault::none;
    std::string lastError;  // the port's text after the last poll that got no reply
};
// Polls the terminal with this bus address and station number `polls` times on an
// opened port object, delay ms between each request and its reply, and counts. The
// polls acknowledge nothing (a record the terminal holds stays there for the
// service) and carry a free-station count of 0. The port's reply check is left as it
// was; its Command, HeadLen, Station and BusAddress stay set for the poll.
StrictCheckSurvey SurveyStrictCheck(TCvComm& port, uint16_t station, uint16_t busAddress,
                                    unsigned polls, uint16_t delay);

// The port table, index = port index (terminal_library.h).
extern std::array<std::unique_ptr<TCvComm>, kPortCount> CommPorts;
void CreatePortTable();   // at program start, before any window
void ReleasePortTable();  // at program end; closes every port's line
