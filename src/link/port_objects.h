#pragma once
// Port objects: one per serial port index, each frames, sends and receives one
// exchange at a time through the terminal library. The frame is wire_format.h's.
#include <array>
#include <cstdint>
#include <memory>

#include "link/wire_format.h"

class TCvComm {
  public:
    explicit TCvComm(uint16_t portNo);
    ~TCvComm();
    TCvComm(const TCvComm&) = delete;
    TCvComm& operator=(const TCvComm&) = delete;

    bool OpenPort();
    // Sends payload (n bytes) framed with the header, pauses delay ms, receives
    // HeadLen + m + 2 bytes. True when a reply with RecvHead as its first byte came;
    // recvHead (HeadLen bytes) and recvPayload (m bytes) are written only then.
    // Never throws.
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
};

constexpr int kPortCount = 9;
// The port table, index = port index 0..8.
extern std::array<std::unique_ptr<TCvComm>, kPortCount> CommPorts;
void CreatePortTable();   // at program start, before any window
void ReleasePortTable();  // at program end
