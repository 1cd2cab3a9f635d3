/*
 * Splits connection text of the form "key=value;key=value" into a map and quotes single values for
 * such text. Keys are trimmed and lower-cased both when stored and when looked up, so Get and Has
 * find them in any case. Parse does not fail: segments it cannot use are skipped, and badly quoted
 * values are taken literally. QuoteValue must stay in step with the quoting rules of Parse, or
 * values would not read back unchanged.
 */
#include <cctype>

#include "database/backend.h"
#include "database/database.h"
#include "platform/trim.h"

namespace sql {
namespace {

// The cast matters where char is signed: bytes of UTF-8 text above 127 would be negative and count
// as blanks.
bool Blank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

ConnectionString ConnectionString::Parse(const std::string& text) {
    ConnectionString cs;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        size_t eq = text.find('=', i);
        size_t semi = text.find(';', i);
        // The "=" found may belong to a later segment: in "abc;x=1" the first one is skipped and x
        // is still read.
        if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
            // A segment without "=" (such as the empty one between ";;") carries nothing.
            if (semi == std::string::npos) break;
            i = semi + 1;
            continue;
        }
        std::string key = LowerAscii(TrimControl(text.substr(i, eq - i)));
        size_t p = eq + 1;
        while (p < n && Blank(text[p]) && text[p] != ';') ++p;
        std::string value;
        bool quoted = false;
        if (p < n && (text[p] == '"' || text[p] == '\'')) {
            const char q = text[p];
            std::string v;
            size_t k = p + 1;
            bool closed = false;
            while (k < n) {
                if (text[k] == q) {
                    // A doubled quote stands for one quote inside the value: "a""b" in double
                    // quotes reads as a"b.
                    if (k + 1 < n && text[k + 1] == q) {
                        v += q;
                        k += 2;
                        continue;
                    }
                    closed = true;
                    ++k;
                    break;
                }
                v += text[k++];
            }
            if (closed) {
                while (k < n && Blank(text[k]) && text[k] != ';') ++k;
                // Only blanks may stand between the closing quote and the ";" or the end. With
                // "ab"c the quoted reading is given up, and the value keeps its quotes.
                if (k >= n || text[k] == ';') {
                    value = v;
                    quoted = true;
                    i = k < n ? k + 1 : n;
                }
            }
        }
        if (!quoted) {
            // Not a well-formed quoted value: the text up to the next ";" is taken as it
            // stands, so that a password beginning with a quote still gets through.
            size_t end = text.find(';', p);
            if (end == std::string::npos) end = n;
            value = TrimControl(text.substr(p, end - p));
            i = end < n ? end + 1 : n;
        }
        // When a key is repeated the last value wins; a segment such as "=x" has no key and is
        // dropped.
        if (!key.empty()) cs.values_[key] = value;
    }
    return cs;
}

std::string ConnectionString::QuoteValue(const std::string& value) {
    // Blanks at either end need quotes too, since Parse trims unquoted values.
    bool needs = value.find_first_of(";\"'") != std::string::npos ||
                 (!value.empty() && (Blank(value.front()) || Blank(value.back())));
    if (!needs) return value;
    // Single quotes avoid doubling: a"b becomes 'a"b'. A value with both kinds goes on below,
    // where a"b'c becomes "a""b'c".
    if (value.find('"') != std::string::npos && value.find('\'') == std::string::npos)
        return "'" + value + "'";
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string ConnectionString::Get(const std::string& key, const std::string& def) const {
    auto it = values_.find(LowerAscii(TrimControl(key)));
    return it == values_.end() ? def : it->second;
}

bool ConnectionString::Has(const std::string& key) const {
    return values_.count(LowerAscii(TrimControl(key))) != 0;
}

}  // namespace sql
