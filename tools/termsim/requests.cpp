/*
 * Cuts complete requests from the front of rx_ and keeps an unfinished tail for the next call.
 * Bytes must be fed before Take is called, and a false start costs one byte, after which the
 * search resumes at the next.
 */
#include "requests.h"

namespace termsim {

std::vector<Request> RequestReader::Take(bool gapPassed) {
    std::vector<Request> out;
    for (;;) {
        if (rx_.size() < 6) {
            if (gapPassed && !rx_.empty()) rx_.clear();
            return out;
        }
        // The length leaves out the two address bytes: 14 means 16 bytes in the buffer and a
        // payload of 4, and the minimum of 10 means no payload.
        const size_t len = rx_[4] | (rx_[5] << 8);
        if (rx_[2] != 0xAA || len < 10 || len > 1024) {
            rx_.erase(rx_.begin());
            continue;
        }
        if (rx_.size() < 2 + len) {
            if (!gapPassed) return out;
            rx_.erase(rx_.begin());
            continue;
        }
        Request r;
        r.address = static_cast<uint16_t>(rx_[0] | (rx_[1] << 8));
        r.command = rx_[3];
        r.station = static_cast<uint16_t>(rx_[6] | (rx_[7] << 8));
        r.payload.assign(rx_.begin() + 12, rx_.begin() + static_cast<long>(2 + len));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(2 + len));
        out.push_back(std::move(r));
    }
}

}  // namespace termsim
