#pragma once
// The terminal library: five operations over termios that drive the RS-485 lines.
//
// Port index i (0 to kPortCount - 1, 0 = COM1) is the line named by the value
// "COM<i+1>" of the store key "Software\Corvane\Ports", default /dev/ttyS<i>: a device
// path, or a serial device server on the network, "tcp://HOST:PORT" or
// "rfc2217://HOST:PORT" (network_line.h). Each request goes on the line as the two
// bytes of the terminal's bus address, low byte first, followed by the frame; only the
// terminal with that address answers.
//
// Result codes: 0 is success; every other code has a text from GetError.
//
// Line speeds are 32-bit: 16 bits cannot hold 115200.
//
// The line: raw 8N1 at the requested speed, no flow control, RS-485 mode switched on
// where the driver has it (a refusal is normal for USB adapters that turn the line
// round themselves). The device is held exclusively: TIOCEXCL and flock(LOCK_EX), so
// a second program (or a second port index naming the same device) gets kmBusy.
//
// Store values read by Open_Com, all strings, all in key "Software\Corvane\Ports":
//   "COM<i+1>"       device path of port index i; empty or missing: /dev/ttyS<i>
//   "COM<i+1>Echo"   "1" for a half-duplex adapter that hears its own request: the
//                    sent bytes are read back and compared before the reply is read
//   "COM<i+1>Check"  "strict": the port objects refuse a reply whose header does not
//                    repeat the request's command and station and give its length, or
//                    whose check bytes are not the sum of the bytes before them
//                    (wire_format.h); "none" or anything else: the first byte only
//   "ReplyTimeout"   ms within which the first reply byte must come
//                    (default 100 ms + 16 character times at the line speed)
//   "ByteTimeout"    ms within which each further reply byte must come
//                    (default 20 ms, which covers USB adapter latency, + 3 character times)
//   "COM<i+1>NetDelay"  network lines: ms added for the network and the device server
//                    (default 30) to the reply and byte time-outs and to the quiet
//                    window; the reply time-out also gets the request's own time on the
//                    line, which the server sends on only once it has come
//   "COM<i+1>RS485"  local lines: "off" (default: the driver's setting is left alone),
//                    "rts-on-send" or "rts-after-send" (RTS high, or low, while sending),
//                    set with TIOCSRS485 at the opening; "COM<i+1>RS485DelayBefore" and
//                    "COM<i+1>RS485DelayAfter" ms (0 to 100, default 0). A value outside
//                    these, or a driver that refuses the mode, is told once through the
//                    line event sink and the line opens without the mode
// A value that is not a whole number of ms is ignored and the default holds.
//
// Network lines: Open_Com starts the connection on a thread of its own and returns
// kmOk; until it is made, Send_String fails at once with kmNotConnected, so that the
// poller never waits for a name or a server. A connection that ends (read or write
// fails, the server closes it) is made again in the background, at once and then after
// pauses that grow from 1 s to 30 s while attempts fail. The line event sink hears
// once when an outage begins and once when the first exchange over a new connection
// is carried to its end.
//
// Reception: Receive_String takes a reply only when it came whole within the two
// time-outs and the line then fell quiet for two character times; bytes that keep
// coming mean the bytes read were not a reply (noise, or a longer frame) and give
// kmReplyOverrun. After a missed reply the next Send_String first waits for the line to
// stay quiet for a reply time-out, after an overrun one for a byte time-out. After the first byte
// of a reply (or of an echo) the library waits for the time all but the last of the rest need on
// the line, at most the byte time-out, reads what has come in one call and waits in poll for the
// last bytes.
//
// A line that does not settle within that wait's limit (four reply time-outs) is
// noisy: Send_String returns kmLineNoisy and sends nothing, for a request put on the
// noise could not be told from it, nor its reply. From then on each Send_String on the
// line waits at most one reply time-out for a byte time-out of quiet (the last request
// went out long before, so no late reply can still be on its way) and fails at once
// with kmLineNoisy when none comes; the first request after that quiet goes out as
// usual. The line event sink hears once when a line turns noisy and once when it has
// settled, not for every request meanwhile. How often a noisy line is tried is the
// caller's choice: each try costs up to one reply time-out.
//
// Receive_Reply and Confirm_Reply are Receive_String in two steps, for a caller that
// acts on some replies only: the quiet window costs two character times a reply, and
// only a reply that is acted on needs it. Receive_Reply refuses a reply with bytes
// already waiting behind it (kmReplyOverrun) and does not wait for the window;
// Confirm_Reply then waits for it. A reply never confirmed is checked by the next
// Send_String on that line instead: bytes that came in since mean the line has not
// settled, and the request waits for a byte time-out of quiet as after an overrun.
//
// A device that goes away while in use (read or write fails with EIO, ENODEV or ENXIO,
// or the line hangs up) is closed; a later Send_String opens its path again, and so
// does a Send_String on a port whose Open_Com failed. Until then calls fail with the
// code of the failed open.
//
// The failure texts name the device and what was seen; GetError gives the text of the
// most recent failure with that code, else a generic text for the code.
//
// Thread use: one polling thread after start-up; each port's state is guarded by its
// own mutex all the same, because Open_Com runs on the main thread and a network
// line's connections are made on a thread of their own.
#include <cstdint>
#include <string>

inline constexpr const char* kPortsKeyPath = "Software\\Corvane\\Ports";

// The serial ports COM1 to COM9 are port indexes 0 to kPortCount - 1. Every table of
// ports, every check of a port index and the port names the tools take follow from it.
inline constexpr int kPortCount = 9;
// "COM<port+1>": the port's name in the store and in every text.
std::string PortName(int64_t port);
// The port index named by "COM<n>", in any case, with n from 1 to kPortCount written
// without leading zeros; -1 for any other text.
int PortIndexOfName(const std::string& name);

enum KmResult : uint16_t {
    kmOk = 0,
    kmNotOpen = 1,       // "port not open"
    kmNoDevice = 2,      // "no such device: <path>"
    kmBusy = 3,          // "device busy: <path> is held by another program"
    kmBadPort = 4,       // port index outside 0..8
    kmSetupFailed = 5,   // termios settings refused, or a speed the line cannot take
    kmWriteFailed = 6,   // "write failed"
    kmTimeout = 7,       // "reply time-out"
    kmShortReply = 8,    // "short reply"
    kmEchoMismatch = 9,  // half-duplex echo did not match the request
    kmReadFailed = 10,
    kmDeviceGone = 11,    // the device went away during the call; reopened on a later call
    kmOpenFailed = 12,    // open refused for another reason (permissions, not a terminal)
    kmReplyOverrun = 13,  // "reply overrun": bytes kept coming after the reply's last byte
    kmBadAddress = 14,    // the store value is a network address that is malformed
    kmNotConnected = 15,  // a network line without a connection now; one is being made
    kmLineNoisy = 16,     // "line noisy": bytes kept coming; the request was not sent
};

uint16_t Open_Com(uint16_t port, uint32_t baud);
uint16_t Send_String(uint16_t port, const uint8_t* address2, const uint8_t* frame, uint16_t length,
                     uint32_t baud);
uint16_t Receive_String(uint16_t port, uint8_t* buffer, uint32_t baud, uint16_t wanted);
// Writes a zero-terminated text for code, at most 100 bytes with the terminator.
// A longer text is cut at a character boundary (texts are UTF-8).
void GetError(uint16_t code, char* text100);
void Delay(uint16_t ms);

// Not one of the five: Receive_String without the wait for the quiet window (see
// Reception above); the same codes, and kmReplyOverrun only for bytes already waiting.
uint16_t Receive_Reply(uint16_t port, uint8_t* buffer, uint32_t baud, uint16_t wanted);
// Not one of the five: waits until the quiet window after the reply Receive_Reply took
// has passed: kmOk when no byte came, kmReplyOverrun when one did (the line then
// settles before the next request). kmReadFailed when there is no such reply to
// confirm (none was taken, it was confirmed already, or its device has closed since),
// so that a caller never acts on a reply this did not confirm.
uint16_t Confirm_Reply(uint16_t port);

// What Open_Com reads from the store for port index port (0..8): the device path
// (default /dev/ttyS<port>), the echo switch, the reply check and the two time-outs
// (0: derived from the line speed). A store that cannot be read gives the defaults. Not one of the
// five either: for tools that show or check what the service will open.
inline constexpr const char* kNetDelaySuffix = "NetDelay";
inline constexpr const char* kRs485Suffix = "RS485";
inline constexpr const char* kRs485DelayBeforeSuffix = "RS485DelayBefore";
inline constexpr const char* kRs485DelayAfterSuffix = "RS485DelayAfter";
struct PortStoreSettings {
    std::string path;  // a device path or a network address
    bool echo = false;
    std::string check;         // "COM<i+1>Check" as stored
    bool strictCheck = false;  // check is "strict" (in any case)
    unsigned replyMs = 0;
    unsigned byteMs = 0;
    unsigned netDelayMs = 0;  // the value in use: the store's, else the default
    // The RS-485 values as stored, checked by Rs485StoreFault.
    std::string rs485Mode, rs485DelayBefore, rs485DelayAfter;
};
PortStoreSettings ReadPortSettings(uint16_t port);
// What is wrong with the RS-485 values of s, as a text; empty when they are sound.
std::string Rs485StoreFault(const PortStoreSettings& s);

// Not one of the five: what a port's line tells apart from the result of a call.
enum class LineEvent {
    unreachable,   // a network line's first connection could not be made
    lost,          // a network line's outage began: a connection ended, or none was made
                   // again
    back,          // it ended: an exchange was carried over a new connection
    rs485Refused,  // RS-485 mode was not set (a driver's refusal or a bad value)
    noisy,         // a line did not settle before a request: bytes kept coming
    settled,       // it fell quiet again and a request went out
};
// port index, the event, the store value of the line, and why (empty for back, noisy
// and settled). Called
// on the thread that sees the event (a connection's thread among them); it must not
// call back into the library.
using LineEventSink = void (*)(uint16_t port, LineEvent event, const std::string& line,
                               const std::string& why);
void SetLineEventSink(LineEventSink sink);

// Not one of the five: for tools. Waits up to timeoutMs for a network line's
// connection (at once for a local line) and takes it: kmOk, or the code of why not,
// its whole text in why (GetError's is cut at 100 bytes). Not while the poller runs.
uint16_t AwaitLine(uint16_t port, unsigned timeoutMs, std::string* why = nullptr);
// The speed an RFC 2217 server confirmed for the port's connection; 0 for none.
uint32_t ConfirmedLineSpeed(uint16_t port);
// True for a "COM<i+1>Check" value that switches the strict check on.
bool IsStrictCheckValue(const std::string& value);

// Not one of the five: whether the last Open_Com of the port read "strict" for its
// check; false for a port never opened.
bool StrictReplyCheck(uint16_t port);

// Not one of the five: closes the port's device (its exclusive mode cleared) and
// forgets its settings, as at process start. The service closes every port this way
// when it ends (ReleasePortTable); tests and tools close the ones they opened.
void Close_Com(uint16_t port);

// Not one of the five: true for a line speed that Open_Com can set a line to. A port
// set to any other speed refuses every exchange, so a roster row with one is refused
// before it can reach its port object. Takes the roster's value as it is read: one
// that no 32-bit speed can hold is no line speed either.
bool IsLineSpeed(int64_t baud);
