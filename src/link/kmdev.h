#pragma once
// The terminal library: five operations over termios that drive the RS-485 lines.
//
// Port index i (0..8, 0 = COM1) is the device named by the value "COM<i+1>" of the
// store key "Software\Corvane\Ports", default /dev/ttyS<i>. Each request goes on the
// line as the two bytes of the terminal's bus address, low byte first, followed by
// the frame; only the terminal with that address answers.
//
// Result codes: 0 is success; every other code has a text from GetError.
//
// Line speeds are 32-bit here: the 16-bit speeds of the first design cannot hold
// 115200.
#include <cstdint>

enum KmResult : uint16_t {
    kmOk = 0,
    kmNotOpen = 1,       // "port not open"
    kmNoDevice = 2,      // "no such device: <path>"
    kmBusy = 3,          // "device busy: <path> is held by another program"
    kmBadPort = 4,       // port index outside 0..8
    kmSetupFailed = 5,   // termios settings refused
    kmWriteFailed = 6,   // "write failed"
    kmTimeout = 7,       // "reply time-out"
    kmShortReply = 8,    // "short reply"
    kmEchoMismatch = 9,  // half-duplex echo did not match the request
    kmReadFailed = 10,
};

uint16_t Open_Com(uint16_t port, uint32_t baud);
uint16_t Send_String(uint16_t port, const uint8_t* address2, const uint8_t* frame, uint16_t length,
                     uint32_t baud);
uint16_t Receive_String(uint16_t port, uint8_t* buffer, uint32_t baud, uint16_t wanted);
// Writes a zero-terminated text for code, at most 100 bytes with the terminator.
void GetError(uint16_t code, char* text100);
void Delay(uint16_t ms);
