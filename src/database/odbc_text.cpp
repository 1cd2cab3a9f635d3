/*
 * Rewrites query texts for ODBC's "?" markers and converts strings between UTF-8 and UTF-16.
 * RewriteParameters walks the text once from left to right; its index i is shared with the lambda
 * copyUntil, which carries it past quoted parts and comments so that a ":" or "?" inside them is
 * left alone. The two converters keep no state and work one code point at a time.
 */
#include "database/odbc_text.h"

#include <cctype>
#include <cstring>

namespace sql {
namespace {

// Bytes from 0x80 up count, so a parameter name in UTF-8 letters is taken whole. A digit may start
// a name too. The casts matter because isalnum is undefined for negative char values.
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string RewriteParameters(const std::string& text, std::vector<std::string>& names) {
    names.clear();
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    auto copyUntil = [&](const char* close) {
        // Copies a quoted part or comment whole, up to and including its end mark.
        const size_t len = std::strlen(close);
        size_t end = text.find(close, i);
        if (len == 1 && close[0] != ']') {
            // '' and "" inside stand for one quote and do not end the part.
            end = i;
            while (true) {
                end = text.find(close[0], end);
                // With the opening quote already copied, the rest of 'it''s' is searched: the
                // doubled quote is skipped as a pair and the last one ends the part.
                if (end == std::string::npos || end + 1 >= n || text[end + 1] != close[0]) break;
                end += 2;
            }
        } else if (close[0] == ']') {
            end = i;
            while (true) {
                end = text.find(']', end);
                if (end == std::string::npos || end + 1 >= n || text[end + 1] != ']') break;
                end += 2;
            }
        }
        // A part that is never closed runs to the end of the text, so nothing in it becomes a
        // parameter.
        size_t stop = end == std::string::npos ? n : end + len;
        out.append(text, i, stop - i);
        i = stop;
    };
    while (i < n) {
        const char c = text[i];
        if (c == '\'') {
            out += c;
            ++i;
            copyUntil("'");
        } else if (c == '"') {
            out += c;
            ++i;
            copyUntil("\"");
        } else if (c == '[') {
            out += c;
            ++i;
            copyUntil("]");
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            copyUntil("\n");
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            out += "/*";
            i += 2;
            copyUntil("*/");
        } else if (c == ':' && i + 1 < n && IsIdentChar(text[i + 1]) &&
                   (i == 0 || text[i - 1] != ':')) {
            size_t j = i + 1;
            while (j < n && IsIdentChar(text[j])) ++j;
            // A repeated name is pushed each time: "x = :A or y = :A" gives two "?" and names {A,
            // A}, which keeps names parallel to the markers.
            names.push_back(text.substr(i + 1, j - i - 1));
            out += '?';
            i = j;
        } else if (c == ':' && i + 1 < n && text[i + 1] == ':') {
            out += "::";  // scope qualifier of Transact-SQL
            i += 2;
        } else if (c == '?') {
            names.emplace_back();
            out += c;
            ++i;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A byte that is no UTF-8 stands for itself.
std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int n = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
        char32_t cp = c;
        bool ok = n > 0 && i + n <= s.size();
        if (ok && n > 1) {
            // The mask keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F:
            // cp goes 0x2, 0x82, 0x20AC.
            cp = c & (0x7F >> n);
            for (int k = 1; k < n; ++k) {
                const unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d >> 6) != 2) ok = false;
                cp = (cp << 6) | (d & 0x3F);
            }
        }
        if (!ok) {
            out += static_cast<char16_t>(c);
            // Only one byte is passed over, so the bytes after a broken lead are examined afresh.
            // A byte taken this way comes back from Utf8FromUtf16 as two bytes, not as the
            // original one.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here and becomes the pair D83D DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += static_cast<size_t>(n);
    }
    return out;
}

std::string Utf8FromUtf16(const std::u16string& w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        char32_t cp = w[i];
        // The bound is tested before w[i + 1] is read, and the ++i below consumes the low half, so
        // a pair yields one code point of four bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
            w[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace sql
