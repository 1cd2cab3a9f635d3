#pragma once
// When the free-station count that every poll carries is refreshed.
#include <atomic>
#include <cstdint>

// Tick count of the last group refresh; the poller stores its own ticks. One 32-bit
// value, each access a single load or store, since the window's thread writes it too
// (RequestGroupRefresh).
extern std::atomic<uint32_t> LastGroupRefresh;
// The group refresh is considered at the start of each sweep, at most this often (ms).
constexpr uint32_t kGroupRefreshPeriod = 60000;

// The operator picked a management group: the next sweep refreshes the count at once
// instead of waiting out the period. Safe from any thread.
void RequestGroupRefresh();
