/*
 * Keeps a schedule of outgoing bytes and hands over those that are due. Heard and Send move the
 * times at which each direction falls free, and paced sending waits for both. TakeDue, NextDue and
 * LastDue rely on out_ being in time order, which Send restores after every insertion.
 */
#include "pacing.h"

#include <algorithm>

namespace termsim {

void Pacer::Heard(size_t n, Clock::time_point now) {
    // Bytes heard while earlier ones are still passing queue behind them; after a pause the count
    // starts from now.
    rxLineFree_ = std::max(rxLineFree_, now) + LineTime(n);
}

void Pacer::Send(std::vector<uint8_t> bytes, Clock::time_point start) {
    if (bytes.empty()) return;
    if (!lineTime_) {
        out_.push_back({start, std::move(bytes)});
    } else {
        start = std::max({start, txLineFree_, rxLineFree_});
        // Each moment is computed from start: at 19200 baud three bytes take 1562500 ns, while
        // adding a rounded 520833 three times would lose one.
        for (size_t i = 0; i < bytes.size(); ++i)
            out_.push_back({start + LineTime(i + 1), {bytes[i]}});
        txLineFree_ = start + LineTime(bytes.size());
    }
    // A late reply scheduled earlier may be due after this one.
    std::stable_sort(out_.begin(), out_.end(),
                     [](const Out& a, const Out& b) { return a.at < b.at; });
}

std::vector<uint8_t> Pacer::TakeDue(Clock::time_point now) {
    std::vector<uint8_t> batch;
    while (!out_.empty() && out_.front().at <= now) {
        batch.insert(batch.end(), out_.front().bytes.begin(), out_.front().bytes.end());
        out_.pop_front();
    }
    return batch;
}

std::optional<Clock::time_point> Pacer::NextDue() const {
    if (out_.empty()) return std::nullopt;
    return out_.front().at;
}

std::optional<Clock::time_point> Pacer::LastDue() const {
    if (out_.empty()) return std::nullopt;
    return out_.back().at;
}

size_t Pacer::Pending() const {
    size_t n = 0;
    for (const auto& o : out_) n += o.bytes.size();
    return n;
}

}  // namespace termsim
