#pragma once
// The enciphered form of the database login password.
//
// A password is cut into 8-byte blocks padded with blanks; each block is enciphered
// with single-block DES (ECB, one block at a time) and written as 16 upper-case
// hexadecimal digits. The store keeps the two-block form (32 digits, the first 16
// characters of the password), the dialog's INI copy the one-block form (16 digits,
// the first 8 characters).
//
// PasswordCipherKey: 8 bytes, read from the per-machine store, key
// "Software\Corvane\Security", string value "PasswordCipherKey" holding the 8 key
// bytes as 16 hexadecimal digits. A missing key or value, or a value that is not
// exactly 16 hexadecimal digits, gives the built-in default
// kDefaultPasswordCipherKey. The key's parity bits are fixed before use, so two keys
// that differ only in their low bits encipher alike (as DES always does).
//
// Texts are UTF-8 in and out; the blocks hold their GBK bytes, the code page of the
// values stored on the sites, so "characters" of the cutting rules are GBK bytes.
//
// Stored text that is not well-formed hexadecimal still decodes by the lenient rules
// of ParseHex: the password read back then differs from the one stored, which is the
// behaviour older stored values rely on.
#include <array>
#include <cstdint>
#include <string>

#include "platform/trim.h"

using CipherKey = std::array<uint8_t, 8>;

// "Cv#Sub@8": the built-in key.
inline constexpr CipherKey kDefaultPasswordCipherKey = {0x43, 0x76, 0x23, 0x53,
                                                        0x75, 0x62, 0x40, 0x38};
inline constexpr const char* kSecurityKeyPath = "Software\\Corvane\\Security";
inline constexpr const char* kCipherKeyValueName = "PasswordCipherKey";

// The setting from the store (never throws: any read failure gives the default).
CipherKey PasswordCipherKey();

// The two library primitives: one 8-byte block in, one out.
void EncipherBlock(const uint8_t plain[8], const CipherKey& key, uint8_t out[8]);
void DecipherBlock(const uint8_t cipher[8], const CipherKey& key, uint8_t out[8]);

std::string PadRight(const std::string& text, size_t width, char fill);
// Lenient: letters upper-cased; codes below "A" add (code - 48) without a digit
// check; a code above "F" makes the result 0; 64-bit arithmetic wraps.
int64_t ParseHex(const std::string& text);

std::string EncodePassword(const std::string& text, const CipherKey& key);
std::string DecodePassword(const std::string& hex, const CipherKey& key);
std::string EncodeStoredPassword(const std::string& password, const CipherKey& key);
std::string DecodeStoredPassword(const std::string& stored, const CipherKey& key);

// The same with PasswordCipherKey().
std::string EncodePassword(const std::string& text);
std::string DecodePassword(const std::string& hex);
std::string EncodeStoredPassword(const std::string& password);
std::string DecodeStoredPassword(const std::string& stored);
