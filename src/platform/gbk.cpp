#include "platform/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace {

// One conversion descriptor per thread and direction: iconv_t carries shift state and
// may not be shared, and opening one per call is needlessly slow on the log path.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

// Length of the well-formed UTF-8 sequence at p, 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Converts in, replacing what cannot be converted; skip(p, left) says how many input
// bytes one bad spot covers.
template <typename Skip>
std::string Convert(iconv_t cd, std::string_view in, std::string_view replacement, Skip skip) {
    std::string out;
    out.reserve(in.size() * 3 / 2 + 8);
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[4096];
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, static_cast<size_t>(dst - buf));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (a sequence cut off at the end): replace and move on.
        out.append(replacement);
        size_t n = skip(reinterpret_cast<const unsigned char*>(src), left);
        if (n == 0 || n > left) n = 1;
        src += n;
        left -= n;
    }
    return out;
}

Converter& ToGbk() {
    thread_local Converter c("GBK", "UTF-8");
    return c;
}

Converter& FromGbk() {
    thread_local Converter c("UTF-8", "GBK");
    return c;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
    if (IsAscii(utf8)) return std::string(utf8);
    Converter& c = ToGbk();
    if (!c.ok()) {
        // No converter: keep ASCII, mark everything else as unconvertible.
        std::string out;
        for (size_t i = 0; i < utf8.size();) {
            auto p = reinterpret_cast<const unsigned char*>(utf8.data()) + i;
            size_t n = Utf8SequenceLength(p, utf8.size() - i);
            if (n == 1)
                out += utf8[i];
            else
                out += '?';
            i += n ? n : 1;
        }
        return out;
    }
    return Convert(c.get(), utf8, "?", [](const unsigned char* p, size_t left) {
        // A well-formed character that GBK lacks is one "?"; a broken byte is one "?".
        size_t n = Utf8SequenceLength(p, left);
        return n ? n : size_t{1};
    });
}

std::string GbkToUtf8(std::string_view gbk) {
    if (IsAscii(gbk)) return std::string(gbk);
    Converter& c = FromGbk();
    if (!c.ok()) {
        std::string out;
        for (unsigned char ch : gbk) {
            if (ch < 0x80)
                out += static_cast<char>(ch);
            else
                out += "\xEF\xBF\xBD";
        }
        return out;
    }
    // One bad byte at a time: the byte after a broken lead byte may be plain ASCII.
    return Convert(c.get(), gbk, "\xEF\xBF\xBD",
                   [](const unsigned char*, size_t) { return size_t{1}; });
}
