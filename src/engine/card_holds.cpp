#include "engine/card_holds.h"

#include <algorithm>

CardHolds PaymentHolds;

CardHolds::Claim CardHolds::Take(uint32_t cardID, uint16_t terminal, uint16_t stationNo,
                                 uint32_t tick) {
    std::lock_guard lock(mutex_);
    Claim claim;
    auto it = std::find_if(holds_.begin(), holds_.end(),
                           [&](const CardHold& h) { return h.CardID == cardID; });
    if (it == holds_.end()) {
        holds_.push_back({cardID, terminal, stationNo, tick, false});
        claim.granted = true;
        return claim;
    }
    if (it->Terminal == terminal) {
        // The same terminal reports the card again: it did not pay the last issue (a
        // terminal that did uploads the record first), and it is served as before.
        claim.granted = true;
        claim.heldBefore = true;
        return claim;
    }
    claim.holder = *it;
    claim.logRefusal = !it->RefusalLogged;
    it->RefusalLogged = true;
    return claim;
}

void CardHolds::Issued(uint32_t cardID, uint16_t terminal, uint32_t tick) {
    std::lock_guard lock(mutex_);
    for (CardHold& h : holds_)
        if (h.CardID == cardID && h.Terminal == terminal) h.IssueTick = tick;
}

void CardHolds::Drop(uint32_t cardID, uint16_t terminal) { Saved(cardID, terminal); }

void CardHolds::Saved(uint32_t cardID, uint16_t terminal) {
    std::lock_guard lock(mutex_);
    std::erase_if(holds_,
                  [&](const CardHold& h) { return h.CardID == cardID && h.Terminal == terminal; });
}

void CardHolds::Idle(uint16_t terminal, uint32_t pollTick) {
    std::lock_guard lock(mutex_);
    // A terminal's polls and issues come from the one poller that serves its line, so
    // the poll is never older than the issue.
    std::erase_if(holds_, [&](const CardHold& h) {
        return h.Terminal == terminal && pollTick - h.IssueTick >= kIdleReleaseMs;
    });
}

void CardHolds::Clear() {
    std::lock_guard lock(mutex_);
    holds_.clear();
}

std::optional<CardHold> CardHolds::Find(uint32_t cardID) const {
    std::lock_guard lock(mutex_);
    for (const CardHold& h : holds_)
        if (h.CardID == cardID) return h;
    return std::nullopt;
}

size_t CardHolds::Size() const {
    std::lock_guard lock(mutex_);
    return holds_.size();
}
