/*
 * Builds a fault from its name and argument, and then bends the terminals' traffic with it.
 * MakeFault sets the kind and argument and leaves times and state at -1. ApplyFault rewrites or
 * delays a reply, while TakesRequest handles deaf, the one kind that acts on requests instead.
 * Both take the Fault by reference and reset it to none when its count runs out, so a caller must
 * keep passing the same object.
 */
#include "faults.h"

#include <algorithm>

namespace termsim {

std::string FaultName(const Fault& f) {
    switch (f.kind) {
        case FaultKind::none:
            return "none";
        case FaultKind::silent:
            return "silent";
        case FaultKind::badHead:
            return "badhead";
        case FaultKind::truncate:
            return "truncate";
        case FaultKind::garbage:
            return "garbage";
        case FaultKind::late:
            return "late";
        case FaultKind::flip:
            return "flip";
        case FaultKind::damage:
            return "damage";
        case FaultKind::shift:
            return "shift";
        case FaultKind::flood:
            return "flood";
        case FaultKind::deaf:
            return "deaf";
    }
    return "none";
}

std::optional<Fault> MakeFault(const std::string& kind, std::optional<unsigned long> arg) {
    Fault f;
    const auto argOr = [&](unsigned long fallback) {
        return static_cast<unsigned>(arg.value_or(fallback));
    };
    if (kind == "silent") {
        f.kind = FaultKind::silent;
    } else if (kind == "badhead") {
        f.kind = FaultKind::badHead;
        // Masked because it replaces a single byte: 0x1AA becomes 0xAA.
        f.arg = argOr(0xAA) & 0xFF;
    } else if (kind == "truncate") {
        f.kind = FaultKind::truncate;
        // 0 means half the reply, worked out in ApplyFault because the length is not known here;
        // an explicit 0 means the same.
        f.arg = argOr(0);
    } else if (kind == "garbage") {
        f.kind = FaultKind::garbage;
    } else if (kind == "late") {
        f.kind = FaultKind::late;
        f.arg = argOr(1000);
    } else if (kind == "flip") {
        f.kind = FaultKind::flip;
        // An arg of 0 alone could not tell a missing bit from an explicit bit 0, so this flag
        // does.
        f.randomBit = !arg;
        f.arg = argOr(0);
    } else if (kind == "damage") {
        if (!arg) return std::nullopt;  // the same damage every time: a bit must be named
        f.kind = FaultKind::damage;
        f.arg = argOr(0);
    } else if (kind == "deaf") {
        f.kind = FaultKind::deaf;
    } else if (kind == "shift") {
        f.kind = FaultKind::shift;
        f.arg = argOr(0xA5) & 0xFF;
    } else if (kind == "flood") {
        f.kind = FaultKind::flood;
        f.arg = argOr(20);
    } else {
        // "none" and "gone" end here too: neither can be made by this function.
        return std::nullopt;
    }
    return f;
}

FaultyReply ApplyFault(Fault& f, std::vector<uint8_t> bytes, int replyState, std::mt19937& rng) {
    FaultyReply out;
    // Replies that pass here do not use up the count: with times 2 and state 1, idle poll replies
    // in between leave it at 2.
    if (f.kind == FaultKind::none || f.kind == FaultKind::deaf || bytes.empty() ||
        (f.state >= 0 && f.state != replyState)) {
        out.bytes = std::move(bytes);
        return out;
    }
    std::uniform_int_distribution<int> randomByte(0, 255);
    switch (f.kind) {
        case FaultKind::none:
        case FaultKind::deaf:
            break;
        case FaultKind::silent:
            bytes.clear();
            break;
        case FaultKind::badHead:
            bytes[0] = static_cast<uint8_t>(f.arg);
            break;
        case FaultKind::truncate:
            // At least one byte is always cut: a 30-byte reply shrinks to 15 by default, and to 29
            // for an arg of 50.
            bytes.resize(std::min<size_t>(f.arg ? f.arg : bytes.size() / 2, bytes.size() - 1));
            break;
        case FaultKind::garbage: {
            std::uniform_int_distribution<size_t> len(1, bytes.size() * 2);
            bytes.resize(len(rng));
            for (auto& b : bytes) b = static_cast<uint8_t>(randomByte(rng));
            if (bytes[0] == 0xA5) bytes[0] = 0x5A;  // never by chance a valid start
            break;
        }
        case FaultKind::late:
            out.delay = std::chrono::milliseconds(f.arg);
            break;
        case FaultKind::flip: {
            const size_t bits = bytes.size() * 8;
            // The modulo keeps the bit inside the reply: in 10 bytes, bit 85 wraps to bit 5.
            const size_t bit = f.randomBit ? std::uniform_int_distribution<size_t>(0, bits - 1)(rng)
                                           : f.arg % bits;
            bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            break;
        }
        case FaultKind::damage: {
            // Only the bytes before the check bytes: those are summed afresh.
            if (bytes.size() < 3) break;
            const size_t n = bytes.size() - 2;
            // Wraps within n, so the bit never lands in the check bytes: in a 12-byte reply n is
            // 10, and bit 85 becomes bit 5 of byte 0.
            const size_t bit = f.arg % (n * 8);
            bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            uint32_t sum = 0;
            for (size_t i = 0; i < n; ++i) sum += bytes[i];
            bytes[n] = sum & 0xFF;
            bytes[n + 1] = (sum >> 8) & 0xFF;
            break;
        }
        case FaultKind::shift:
            bytes.insert(bytes.begin(), static_cast<uint8_t>(f.arg));
            break;
        case FaultKind::flood: {
            // Taken before the resize, so it counts the full reply: 30 bytes keep 20 by default
            // and gain 120 random ones.
            const size_t noise = bytes.size() * 4;
            bytes.resize(std::min<size_t>(f.arg, bytes.size()));
            for (size_t i = 0; i < noise; ++i)
                bytes.push_back(static_cast<uint8_t>(randomByte(rng)));
            break;
        }
    }
    // Only a positive count runs down, and reaching zero resets the whole fault; -1 is never
    // touched.
    if (f.times > 0 && --f.times == 0) f = Fault{};
    out.bytes = std::move(bytes);
    return out;
}

bool TakesRequest(Fault& f, uint8_t command) {
    constexpr uint8_t kIssue = 0xB2;
    if (f.kind != FaultKind::deaf || command != kIssue) return true;
    // Counted here because ApplyFault returns early for deaf. Requests with other commands are
    // neither blocked nor counted.
    if (f.times > 0 && --f.times == 0) f = Fault{};
    return false;
}

}  // namespace termsim
