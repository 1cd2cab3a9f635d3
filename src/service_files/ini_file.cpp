#include "service_files/ini_file.h"

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/gbk.h"
#include "platform/text_file.h"

// The file is handled as GBK bytes throughout; only the texts handed back are turned
// into UTF-8. Lines that are not touched are written back byte for byte, so that a
// file with broken or foreign bytes loses nothing when one key is written.

namespace {

constexpr size_t kMaxValueBytes = 2047;

bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

bool IsBlank(unsigned char c) {
    // 0x1A is the old end-of-file mark that editors left behind.
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n' || c == 0x1A;
}

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && IsBlank(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Case-insensitive for single-byte characters only: the second byte of a GBK pair may
// be a letter and must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        if (IsLeadByte(ca)) {
            if (ca != cb) return false;
            if (i + 1 < a.size()) {
                if (a[i + 1] != b[i + 1]) return false;
                ++i;
            }
            continue;
        }
        if (Lower(ca) != Lower(cb)) return false;
    }
    return true;
}

// Position of the last "]" that is a character of its own, npos when there is none.
size_t LastCloseBracket(std::string_view s) {
    size_t found = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (IsLeadByte(c)) {
            ++i;
            continue;
        }
        if (c == ']') found = i;
    }
    return found;
}

// Cuts a GBK text to at most max bytes without leaving half a character at the end.
std::string_view CutGbk(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t i = 0;
    while (i < max) {
        const size_t step = IsLeadByte(static_cast<unsigned char>(s[i])) ? 2 : 1;
        if (i + step > max) break;
        i += step;
    }
    return s.substr(0, i);
}

struct ParsedLine {
    enum Kind { Other, Section, Key } kind = Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed
};

ParsedLine ParseLine(std::string_view raw) {
    ParsedLine p;
    const std::string_view t = Trim(raw);
    if (t.empty()) return p;
    if (t.front() == '[') {
        const size_t close = LastCloseBracket(t);
        if (close != std::string_view::npos && close > 0) {
            p.kind = ParsedLine::Section;
            p.name = Trim(t.substr(1, close - 1));
            return p;
        }
        // A "[" without its "]" is no section header; it may still hold a key.
    }
    const size_t eq = t.find('=');  // "=" is never the second byte of a GBK pair
    if (eq == std::string_view::npos) return p;
    p.kind = ParsedLine::Key;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
    return p;
}

// Where the first section of that name stands: its header line and the line after its
// last line (the next header or the end of the file).
struct SectionSpan {
    size_t header = 0;
    size_t end = 0;
};

std::optional<SectionSpan> FindSection(const std::vector<std::string>& lines,
                                       std::string_view section) {
    for (size_t i = 0; i < lines.size(); ++i) {
        const ParsedLine p = ParseLine(lines[i]);
        if (p.kind != ParsedLine::Section || !SameName(p.name, section)) continue;
        SectionSpan span{i, lines.size()};
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (ParseLine(lines[j]).kind == ParsedLine::Section) {
                span.end = j;
                break;
            }
        }
        return span;
    }
    return std::nullopt;
}

// The profile functions take C strings: nothing after a NUL counts.
std::string_view CString(std::string_view s) { return s.substr(0, s.find('\0')); }

// Reads the raw (GBK) value of section/key; nullopt when file, section or key is missing.
std::optional<std::string> ReadRaw(const std::string& path, const std::string& section,
                                   const std::string& key) {
    std::string data;
    if (ReadWholeFile(path, data) != FileRead::Ok) return std::nullopt;
    const std::string gSection = Utf8ToGbk(CString(section));
    const std::string gKey = Utf8ToGbk(CString(key));
    const std::vector<std::string> lines = SplitLines(data);
    const auto span = FindSection(lines, gSection);
    if (!span) return std::nullopt;
    for (size_t i = span->header + 1; i < span->end; ++i) {
        const ParsedLine p = ParseLine(lines[i]);
        if (p.kind == ParsedLine::Key && SameName(p.name, gKey)) return std::string(p.value);
    }
    return std::nullopt;
}

// A line break inside a key or value would split the line on disk and could forge
// further keys or sections; it is written as a blank instead.
std::string OneLine(std::string text) {
    // Nothing after a NUL reaches the file.
    text.resize(CString(text).size());
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

std::optional<uint32_t> ParseDigits(std::string_view s, unsigned base) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        v = v * base + d;
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string GbkProfileText(const std::string& utf8) { return Utf8ToGbk(OneLine(utf8)); }

std::string FoldProfileName(std::string_view gbkName) {
    std::string out(gbkName);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (IsLeadByte(c)) {
            ++i;  // the pair stays as it is, as SameName compares it
            continue;
        }
        out[i] = static_cast<char>(Lower(c));
    }
    return out;
}

void SetProfileValues(std::vector<std::string>& lines, std::string_view gbkSection,
                      const std::vector<std::pair<std::string, std::string>>& keyValues) {
    if (keyValues.empty()) return;
    auto span = FindSection(lines, gbkSection);
    if (!span) {
        lines.push_back("[" + std::string(gbkSection) + "]");
        span = SectionSpan{lines.size() - 1, lines.size()};
    }
    // The first line of a key is the one a read finds and a write replaces.
    std::unordered_map<std::string, size_t> keyLine;
    size_t lastContent = span->header;
    for (size_t i = span->header + 1; i < span->end; ++i) {
        const ParsedLine p = ParseLine(lines[i]);
        if (p.kind == ParsedLine::Key) keyLine.emplace(FoldProfileName(p.name), i);
        if (!Trim(lines[i]).empty()) lastContent = i;
    }
    // New keys go one after another behind the section's last line that is not blank,
    // as one write after the other would put them; a key given twice keeps the
    // spelling it was first added with and the later value.
    std::vector<std::string> added;
    std::unordered_map<std::string, size_t> addedAt;
    for (const auto& [key, value] : keyValues) {
        const std::string folded = FoldProfileName(key);
        if (const auto at = keyLine.find(folded); at != keyLine.end()) {
            const ParsedLine p = ParseLine(lines[at->second]);
            lines[at->second] = std::string(p.name) + "=" + value;  // the key keeps its spelling
        } else if (const auto again = addedAt.find(folded); again != addedAt.end()) {
            const ParsedLine p = ParseLine(added[again->second]);
            added[again->second] = std::string(p.name) + "=" + value;
        } else {
            addedAt.emplace(folded, added.size());
            added.push_back(key + "=" + value);
        }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1),
                 std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

ProfileSectionScan ScanProfileSection(std::string_view data, std::string_view gbkSection) {
    ProfileSectionScan scan;
    bool inSection = false;
    size_t start = 0;
    auto take = [&](std::string_view raw) {
        ++scan.lines;
        const ParsedLine p = ParseLine(raw);
        if (p.kind == ParsedLine::Section) {
            // Reads use the first section of the name; a later one of the same name is
            // never read, so it is no place to add to either.
            inSection = !scan.found && SameName(p.name, gbkSection);
            if (inSection) scan.found = true;
            scan.runsToEnd = inSection;
        } else if (inSection && p.kind == ParsedLine::Key) {
            scan.keys.insert(FoldProfileName(p.name));
        }
    };
    for (size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        if (c != '\r' && c != '\n') continue;
        take(data.substr(start, i - start));
        if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < data.size()) take(data.substr(start));
    scan.endsWithBreak = data.empty() || data.back() == '\n' || data.back() == '\r';
    return scan;
}

std::mutex& ProfileFileMutex() {
    static std::mutex m;
    return m;
}

bool ParseProfileInteger(const std::string& text, int& value) {
    std::string_view s = Trim(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::optional<uint32_t> magnitude;
    bool hex = false;
    if (!s.empty() && s.front() == '$') {
        hex = true;
        magnitude = ParseDigits(s.substr(1), 16);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        hex = true;
        magnitude = ParseDigits(s.substr(2), 16);
    } else {
        magnitude = ParseDigits(s, 10);
    }
    if (!magnitude) return false;
    int64_t v = *magnitude;
    if (hex) {
        // Hexadecimal texts give the 32-bit pattern: $FFFFFFFF is -1.
        v = static_cast<int32_t>(*magnitude);
        if (negative) v = -v;
        value = static_cast<int32_t>(static_cast<uint32_t>(v));
        return true;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

IniFile::IniFile(std::string path, FileAccess access) : path_(std::move(path)), access_(access) {}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
    std::optional<std::string> raw;
    {
        std::lock_guard lock(ProfileFileMutex());
        raw = ReadRaw(path_, section, key);
    }
    if (!raw) return def;
    std::string_view v = *raw;
    // One pair of matching quotes around the whole value is dropped, as the profile
    // functions do; a value that is only a quote keeps it.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    // The profile functions hand back a C string.
    const size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    return GbkToUtf8(CutGbk(v, kMaxValueBytes));
}

int IniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    const std::string text = ReadString(section, key, std::string());
    int value;
    return ParseProfileInteger(text, value) ? value : def;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
    const std::string gSection = Utf8ToGbk(OneLine(section));
    const std::string gKey = Utf8ToGbk(OneLine(key));
    const std::string gValue = Utf8ToGbk(OneLine(value));

    const FileLock lock(ProfileFileMutex(), path_);
    if (!lock.Held()) throw IniWriteError("Unable to write to " + path_);
    std::string data;
    const FileRead r = ReadWholeFile(path_, data);
    // A file that exists but cannot be read must not be replaced by one key.
    if (r == FileRead::Failed) throw IniWriteError("Unable to write to " + path_);
    std::vector<std::string> lines = SplitLines(data);
    SetProfileValues(lines, gSection, {{gKey, gValue}});
    if (!ReplaceFile(path_, JoinCrLf(lines), access_))
        throw IniWriteError("Unable to write to " + path_);
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}
