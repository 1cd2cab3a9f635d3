/*
 * Enciphers and deciphers login passwords block by block, and finds the key for it. Encoding goes
 * from UTF-8 to GBK bytes, through padding and DES, to hexadecimal; decoding takes the same path
 * backwards. The stored form is two independent blocks side by side, cut and joined as GBK bytes.
 * The key is read strictly, with a fallback to the default, whereas the enciphered text is read
 * leniently through ParseHex. Both directions must use the same key.
 */
#include "data_module/password_codec.h"

#include <nettle/des.h>

#include <cstring>

#include "platform/gbk.h"
#include "platform/store.h"

namespace {

struct DesKey {
    des_ctx ctx;
};

DesKey Schedule(const CipherKey& key) {
    uint8_t fixed[DES_KEY_SIZE];
    des_fix_parity(DES_KEY_SIZE, fixed, key.data());
    DesKey k;
    // A weak or semi-weak key makes des_set_key return 0, but the schedule is still
    // complete and GetText-style deciphering still undoes enciphering. Refusing it
    // would leave passwords made with such a key unreadable, so the result is only
    // a warning here.
    (void)des_set_key(&k.ctx, fixed);
    return k;
}

// Gives -1 for anything but a hexadecimal digit, which lets PasswordCipherKey refuse a malformed
// key; ParseHex has no such answer.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string BlockToHex(const uint8_t block[8]) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(16);
    for (int i = 0; i < 8; ++i) {
        out += digits[block[i] >> 4];
        out += digits[block[i] & 0x0F];
    }
    return out;
}

// A plain substr throws when pos lies beyond the end. Here a short text gives an empty piece, as
// for the second block of a password of up to 8 bytes.
std::string Piece(const std::string& text, size_t pos, size_t len) {
    return pos < text.size() ? text.substr(pos, len) : std::string();
}

}  // namespace

CipherKey PasswordCipherKey() {
    try {
        RegKey reg;
        if (!reg.OpenKeyReadOnly(kSecurityKeyPath)) return kDefaultPasswordCipherKey;
        const std::string text = reg.ReadString(kCipherKeyValueName);
        reg.CloseKey();
        // The exact length also keeps the indexes 2 * i and 2 * i + 1 below within the text.
        if (text.size() != 16) return kDefaultPasswordCipherKey;
        CipherKey key{};
        for (size_t i = 0; i < 8; ++i) {
            const int hi = HexValue(text[2 * i]);
            const int lo = HexValue(text[2 * i + 1]);
            if (hi < 0 || lo < 0) return kDefaultPasswordCipherKey;
            key[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        return key;
    } catch (...) {
        // A settings read falls back to its default rather than stopping start-up.
        return kDefaultPasswordCipherKey;
    }
}

void EncipherBlock(const uint8_t plain[8], const CipherKey& key, uint8_t out[8]) {
    const DesKey k = Schedule(key);
    des_encrypt(&k.ctx, DES_BLOCK_SIZE, out, plain);
}

void DecipherBlock(const uint8_t cipher[8], const CipherKey& key, uint8_t out[8]) {
    const DesKey k = Schedule(key);
    des_decrypt(&k.ctx, DES_BLOCK_SIZE, out, cipher);
}

// Never shortens: text of width bytes or more comes back unchanged, and EncodeBytes then copies
// just its first 8 bytes.
std::string PadRight(const std::string& text, size_t width, char fill) {
    if (text.size() >= width) return text;
    return text + std::string(width - text.size(), fill);
}

int64_t ParseHex(const std::string& text) {
    uint64_t value = 0;  // unsigned, so that overflow wraps instead of being undefined
    for (char ch : text) {
        unsigned code = static_cast<unsigned char>(ch);
        if (code >= 'a' && code <= 'z') code -= 'a' - 'A';
        if (code < 'A') {
            // Codes below "0" count as negative digits, hence the signed step. " 5" gives -16 * 16
            // + 5 = -251, of which DecodeBytes keeps the low byte, 0x05.
            value = value * 16 + static_cast<uint64_t>(static_cast<int64_t>(code) - 48);
        } else if (code > 'F') {
            // Drops the digits already read as well: "1G" gives 0, not 1.
            return 0;
        } else {
            value = value * 16 + (code - 'A' + 10);
        }
    }
    return static_cast<int64_t>(value);
}

namespace {

// The block functions work on the bytes of the code page, as the values stored on the
// sites are made from them.
std::string EncodeBytes(const std::string& bytes, const CipherKey& key) {
    const std::string padded = PadRight(bytes, 8, ' ');
    uint8_t plain[8];
    std::memcpy(plain, padded.data(), 8);
    uint8_t out[8];
    EncipherBlock(plain, key, out);
    return BlockToHex(out);
}

std::string DecodeBytes(const std::string& hex, const CipherKey& key) {
    uint8_t cipher[8];
    // Hexadecimal text shorter than 16 digits still fills the block: an empty piece parses to 0,
    // and a single last digit counts as the low half of its byte.
    for (size_t i = 0; i < 8; ++i)
        cipher[i] = static_cast<uint8_t>(ParseHex(Piece(hex, 2 * i, 2)) & 0xFF);
    uint8_t out[8];
    DecipherBlock(cipher, key, out);
    return std::string(reinterpret_cast<const char*>(out), 8);
}

}  // namespace

std::string EncodePassword(const std::string& text, const CipherKey& key) {
    return EncodeBytes(Utf8ToGbk(text), key);
}

// The padding is not trimmed here, so a password shorter than 8 bytes comes back with its trailing
// blanks, unlike from DecodeStoredPassword.
std::string DecodePassword(const std::string& hex, const CipherKey& key) {
    return GbkToUtf8(DecodeBytes(hex, key));
}

std::string EncodeStoredPassword(const std::string& password, const CipherKey& key) {
    // Converted before cutting, because the 8-byte limit counts GBK bytes. A two-byte character
    // may be split between the blocks; decoding joins both blocks before converting back. An empty
    // password still gives 32 digits, from two blocks of blanks.
    const std::string bytes = Utf8ToGbk(password);
    return EncodeBytes(Piece(bytes, 0, 8), key) + EncodeBytes(Piece(bytes, 8, 8), key);
}

std::string DecodeStoredPassword(const std::string& stored, const CipherKey& key) {
    return GbkToUtf8(TrimControl(DecodeBytes(Piece(stored, 0, 16), key) +
                                 DecodeBytes(Piece(stored, 16, 16), key)));
}

// This overload and the three below read the key from the store on each call. After the key there
// changes, values enciphered with the former one no longer decode to their password.
std::string EncodePassword(const std::string& text) {
    return EncodePassword(text, PasswordCipherKey());
}
std::string DecodePassword(const std::string& hex) {
    return DecodePassword(hex, PasswordCipherKey());
}
std::string EncodeStoredPassword(const std::string& password) {
    return EncodeStoredPassword(password, PasswordCipherKey());
}
std::string DecodeStoredPassword(const std::string& stored) {
    return DecodeStoredPassword(stored, PasswordCipherKey());
}
