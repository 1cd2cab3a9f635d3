#pragma once
// The faults a terminal can put on the line, and what each makes of a reply.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace termsim {

enum class FaultKind {
    none,
    silent,
    badHead,
    truncate,
    garbage,
    late,
    flip,
    damage,
    shift,
    flood,
    deaf,
};

struct Fault {
    FaultKind kind = FaultKind::none;
    unsigned arg = 0;        // see MakeFault
    bool randomBit = false;  // flip: a new random bit in every reply
    int times = -1;          // replies it still applies to; -1 for ever
    int state = -1;          // only poll replies of this state; -1 for every reply
};

std::string FaultName(const Fault& f);

// The fault called kind with its argument, the defaults filled in:
//   silent                 no reply
//   badhead [BYTE]         the reply's first byte replaced (0xAA, an echo's)
//   truncate [BYTES]       only the first BYTES go out (half the reply)
//   garbage                random bytes instead, never starting with 0xA5
//   late [MS]              the reply starts MS later (1000)
//   flip [BIT]             bit BIT % 8 of byte BIT / 8 inverted (a random bit)
//   damage BIT             the same, before the check bytes are summed: a record the
//                          terminal holds damaged, which every check of the line passes
//   shift [BYTE]           BYTE (0xA5) goes out in front of the reply
//   flood [BYTES]          the first BYTES (20), then random bytes four replies long
//   deaf                   an issue request does not reach the terminal: it neither
//                          pays nor answers (TakesRequest); replies are not touched
// Nothing for an unknown kind.
std::optional<Fault> MakeFault(const std::string& kind, std::optional<unsigned long> arg);

// A reply as the fault puts it on the line, and how much later it starts.
struct FaultyReply {
    std::vector<uint8_t> bytes;
    std::chrono::milliseconds delay{0};
};

// Applies f to a reply about to go out (replyState: the state byte of a poll reply,
// -1 for other replies) and counts down its --times; a fault that does not apply
// to this reply leaves it as it is.
FaultyReply ApplyFault(Fault& f, std::vector<uint8_t> reply, int replyState, std::mt19937& rng);

// False when f keeps a request with this command from the terminal, counting down its
// --times.
bool TakesRequest(Fault& f, uint8_t command);

}  // namespace termsim
