#pragma once
// Cuts the bytes heard on the line into requests: two address bytes, 0xAA, command,
// length (2, the frame without the address), station (2), two zero bytes, two
// pseudo-random bytes, payload. Bytes that cannot start a request are dropped one at
// a time, and a request left unfinished by a pause on the line is given up the same
// way, so that the reader finds the next request after any noise.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace termsim {

struct Request {
    uint16_t address = 0;
    uint8_t command = 0;
    uint16_t station = 0;
    std::vector<uint8_t> payload;
};

class RequestReader {
  public:
    void Feed(const uint8_t* bytes, size_t n) { rx_.insert(rx_.end(), bytes, bytes + n); }
    // The whole requests heard so far. gapPassed: the line has been quiet for longer
    // than any pause within a request, so an unfinished one will not be finished.
    std::vector<Request> Take(bool gapPassed);
    bool Empty() const { return rx_.empty(); }
    void Clear() { rx_.clear(); }

  private:
    std::vector<uint8_t> rx_;
};

}  // namespace termsim
