// The codec's reading of stored text: ParseHex and both decoders on any bytes, and
// the round trip of a printable password through the two-block form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data_module/password_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ParseHex(text);
    DecodePassword(text, kDefaultPasswordCipherKey);
    DecodeStoredPassword(text, kDefaultPasswordCipherKey);
    TrimControl(text);

    bool printable = size <= 16;
    for (unsigned char c : text) printable &= c >= 33 && c < 127;
    if (printable) {
        const std::string stored = EncodeStoredPassword(text, kDefaultPasswordCipherKey);
        if (stored.size() != 32) std::abort();
        if (DecodeStoredPassword(stored, kDefaultPasswordCipherKey) != text) std::abort();
    }
    return 0;
}
