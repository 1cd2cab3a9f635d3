#include "link/port_objects.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <vector>

#include "link/terminal_library.h"
#include "link/wire_format.h"

namespace {

constexpr size_t kErrorTextSize = 100;
constexpr const char* kBadReplyHead = "接收协议头错误！";

void SetText(char* dst, const char* text) {
    if (!dst) return;
    std::strncpy(dst, text, kErrorTextSize - 1);
    dst[kErrorTextSize - 1] = '\0';
}

}  // namespace

std::array<std::unique_ptr<TCvComm>, kPortCount> CommPorts;

TCvComm::TCvComm(uint16_t portNo) : PortNo(portNo) {
    ErrorText = new char[kErrorTextSize]();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

TCvComm::~TCvComm() { delete[] ErrorText; }

bool TCvComm::OpenPort() {
    ErrorCode = Open_Com(PortNo, Baud);
    Opened = ErrorCode == 0;
    GetError(ErrorCode, ErrorText);
    return ErrorCode == 0;
}

bool TCvComm::Exchange(const uint8_t* payload, uint16_t n, uint8_t* recvHead, uint8_t* recvPayload,
                       uint16_t m, uint16_t delay) {
    try {
        // The header table has ten fixed bytes; a shorter HeadLen would make the
        // frame buffer smaller than what is written into it.
        const uint32_t frameLen = uint32_t{HeadLen} + n;
        const uint32_t replyLen = ReplyLength(HeadLen, m);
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

        uint8_t address[2];
        PutBusAddress(address, BusAddress);
        ErrorCode =
            Send_String(PortNo, address, frame.data(), static_cast<uint16_t>(frameLen), Baud);
        if (ErrorCode != 0) {
            GetError(ErrorCode, ErrorText);
            return false;
        }

        Delay(delay);

        std::vector<uint8_t> reply(replyLen, 0);
        ErrorCode = Receive_String(PortNo, reply.data(), Baud, static_cast<uint16_t>(replyLen));
        if (ErrorCode != 0) {
            GetError(ErrorCode, ErrorText);
            return false;
        }
        if (reply[0] != static_cast<uint8_t>(RecvHead)) {
            SetText(ErrorText, kBadReplyHead);
            return false;
        }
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
    for (int i = 0; i < kPortCount; ++i)
        CommPorts[i] = std::make_unique<TCvComm>(static_cast<uint16_t>(i));
}

void ReleasePortTable() {
    for (auto& p : CommPorts) p.reset();
}
