#include "platform/store.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text_file.h"

// The file is kept line for line: a write changes or adds the one line it is about and
// leaves every other line (comments, binary values, keys of other programs) as it was.
// A file that cannot be parsed is never written.

namespace {

constexpr std::string_view kHeader = "REGEDIT4";
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE\\";

std::mutex& StoreMutex() {
    static std::mutex m;
    return m;
}

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

std::string_view StripBackslashes(std::string_view s) {
    while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
}

std::string Escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Reads a quoted text at s[pos] (which is '"'); pos ends after the closing quote.
std::optional<std::string> Unquote(std::string_view s, size_t& pos) {
    std::string out;
    for (size_t i = pos + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return out;
        }
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out += s[++i];
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

struct Value {
    std::string name;  // "" for the default value "@"
    bool isString = false;
    std::string text;  // the string, unescaped
    size_t line = 0;   // first line of the value
};

struct Key {
    std::string path;     // as written, without brackets
    size_t header = 0;    // line of "[...]"
    size_t lastLine = 0;  // last line that belongs to the key's values
    std::vector<Value> values;
};

struct Document {
    std::vector<std::string> lines;
    std::vector<Key> keys;
    bool hasHeader = false;
};

class Parser {
  public:
    Parser(const std::string& file, Document& doc) : file_(file), doc_(doc) {}

    void Run() {
        auto& lines = doc_.lines;
        Key* key = nullptr;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string_view t = Trim(lines[i]);
            if (i == 0 && t.substr(0, 3) == "\xEF\xBB\xBF") t = Trim(t.substr(3));
            if (t.empty() || t.front() == ';') continue;
            if (!doc_.hasHeader) {
                if (t != kHeader) Fail(i, "the file does not begin with REGEDIT4");
                doc_.hasHeader = true;
                continue;
            }
            if (t.front() == '[') {
                if (t.back() != ']') Fail(i, "a key line without its closing \"]\"");
                const std::string_view path = t.substr(1, t.size() - 2);
                if (!path.empty() && path.front() == '-') Fail(i, "key removal lines are not kept");
                if (StripBackslashes(path).empty()) Fail(i, "a key without a name");
                doc_.keys.push_back(Key{std::string(path), i, i, {}});
                key = &doc_.keys.back();
                continue;
            }
            if (t.front() != '"' && t.front() != '@')
                Fail(i, "a line that is neither a key nor a value");
            if (!key) Fail(i, "a value before the first key");
            Value v;
            v.line = i;
            size_t pos = 0;
            if (t.front() == '@') {
                pos = 1;
            } else {
                auto name = Unquote(t, pos);
                if (!name) Fail(i, "a value name without its closing quote");
                v.name = *name;
            }
            std::string_view rest = Trim(t.substr(pos));
            if (rest.empty() || rest.front() != '=') Fail(i, "a value name without \"=\"");
            rest = Trim(rest.substr(1));
            if (!rest.empty() && rest.front() == '"') {
                size_t p = 0;
                auto text = Unquote(rest, p);
                if (!text) Fail(i, "a string value without its closing quote");
                if (!Trim(rest.substr(p)).empty())
                    Fail(i, "text after the closing quote of a string value");
                v.isString = true;
                v.text = *text;
            } else if (rest.substr(0, 6) == "dword:") {
                const std::string_view digits = rest.substr(6);
                if (digits.empty() || digits.size() > 8 ||
                    digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
                    Fail(i, "a dword value that is not 1 to 8 hexadecimal digits");
            } else if (rest.substr(0, 3) == "hex") {
                // Binary and other typed values may go on over lines that end in "\".
                while (!Trim(lines[i]).empty() && Trim(lines[i]).back() == '\\') {
                    if (i + 1 >= lines.size()) Fail(i, "a continued value at the end of the file");
                    ++i;
                }
            } else if (rest == "-") {
                Fail(i, "value removal lines are not kept");
            } else {
                Fail(i, "a value of unknown form");
            }
            key->values.push_back(std::move(v));
            key->lastLine = i;
        }
    }

  private:
    [[noreturn]] void Fail(size_t line, const std::string& why) {
        throw StoreError("Malformed store file " + file_ + ", line " + std::to_string(line + 1) +
                         ": " + why);
    }

    const std::string& file_;
    Document& doc_;
};

enum class Load { Ok, Unreadable };

// Missing file: an empty document. Malformed: StoreError.
Load LoadDocument(const std::string& path, Document& doc) {
    std::string data;
    const FileRead r = ReadWholeFile(path, data);
    if (r == FileRead::Failed) return Load::Unreadable;
    doc.lines = SplitLines(data);
    Parser(path, doc).Run();
    return Load::Ok;
}

Key* FindKey(Document& doc, std::string_view keyPath) {
    const std::string wanted = std::string(kRoot) + std::string(StripBackslashes(keyPath));
    for (Key& k : doc.keys)
        if (SameNoCase(StripBackslashes(k.path), wanted)) return &k;
    return nullptr;
}

Value* FindValue(Key& key, std::string_view name) {
    for (Value& v : key.values)
        if (SameNoCase(v.name, name)) return &v;
    return nullptr;
}

// Whether the process may replace the store: the file itself, or, for a file not yet
// there, the nearest folder that exists (the missing ones are created on writing).
bool StoreWritable(const std::string& storePath) {
    // Through somebody else's link the store would be written where they chose.
    const WriteTarget target = ResolveWriteTarget(storePath);
    if (target.err != 0 || target.refusal != LinkRefusal::Allowed) return false;
    const std::string& path = target.path;
    if (::access(path.c_str(), F_OK) == 0) return ::access(path.c_str(), W_OK) == 0;
    std::string dir = FolderOf(path);
    for (;;) {
        if (::access(dir.c_str(), F_OK) == 0) return ::access(dir.c_str(), W_OK | X_OK) == 0;
        const std::string parent = FolderOf(dir);
        if (parent == dir) return false;
        dir = parent;
    }
}

std::string JoinLf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// Adds a key block at the end; the document is not parsed again afterwards.
void AppendKey(Document& doc, std::string_view keyPath) {
    if (!doc.hasHeader) {
        doc.lines.insert(doc.lines.begin(), {std::string(kHeader), std::string()});
        doc.hasHeader = true;
    }
    if (!doc.lines.empty() && !Trim(doc.lines.back()).empty()) doc.lines.emplace_back();
    doc.lines.push_back("[" + std::string(kRoot) + std::string(StripBackslashes(keyPath)) + "]");
}

bool Save(const std::string& path, const Document& doc) {
    if (!MakeDirectories(FolderOf(path))) return false;
    // The store holds the enciphered database password: readable by its owner only, or
    // by the operators' group where its folder is set up for them.
    return ReplaceFile(path, JoinLf(doc.lines), FileAccess::Private);
}

}  // namespace

std::string StorePath() {
    const char* env = std::getenv("CORVANE_REGISTRY");
    if (env && *env) return env;
    return "/etc/corvane/registry.reg";
}

RegKey::RegKey(std::string storePath) : storePath_(std::move(storePath)) {}

bool RegKey::OpenKey(const std::string& keyPath, bool canCreate) {
    CloseKey();
    if (StripBackslashes(keyPath).empty()) return false;
    // A store that another process keeps locked is one that cannot be opened for
    // writing now.
    const FileLock lock(StoreMutex(), storePath_);
    if (!lock.Held()) return false;
    Document doc;
    if (LoadDocument(storePath_, doc) == Load::Unreadable) return false;
    if (!StoreWritable(storePath_)) return false;
    if (!FindKey(doc, keyPath)) {
        if (!canCreate) return false;
        AppendKey(doc, keyPath);
        if (!Save(storePath_, doc)) return false;
    }
    keyPath_ = std::string(StripBackslashes(keyPath));
    open_ = true;
    writable_ = true;
    return true;
}

bool RegKey::OpenKeyReadOnly(const std::string& keyPath) {
    CloseKey();
    if (StripBackslashes(keyPath).empty()) return false;
    std::lock_guard lock(StoreMutex());
    Document doc;
    if (LoadDocument(storePath_, doc) == Load::Unreadable) return false;
    if (!FindKey(doc, keyPath)) return false;
    keyPath_ = std::string(StripBackslashes(keyPath));
    open_ = true;
    writable_ = false;
    return true;
}

void RegKey::CloseKey() {
    keyPath_.clear();
    open_ = false;
    writable_ = false;
}

bool RegKey::IsOpen() const { return open_; }

bool RegKey::ValueExists(const std::string& name) {
    if (!open_) return false;
    std::lock_guard lock(StoreMutex());
    Document doc;
    if (LoadDocument(storePath_, doc) == Load::Unreadable) return false;
    Key* key = FindKey(doc, keyPath_);
    return key && FindValue(*key, name);
}

std::string RegKey::ReadString(const std::string& name) {
    if (!open_) throw StoreError("No store key is open to read '" + name + "' from");
    std::lock_guard lock(StoreMutex());
    Document doc;
    if (LoadDocument(storePath_, doc) == Load::Unreadable)
        throw StoreError("Unable to read the store file " + storePath_ + ": " +
                         std::strerror(errno));
    Key* key = FindKey(doc, keyPath_);
    if (!key) return {};
    const Value* v = FindValue(*key, name);
    if (!v) return {};
    if (!v->isString) throw StoreError("Invalid data type for '" + name + "'");
    return v->text;
}

void RegKey::WriteString(const std::string& name, const std::string& value) {
    if (!open_ || !writable_)
        throw StoreError("The store key is not open for writing '" + name + "'");
    // REGEDIT4 has no escape for a line break.
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
        throw StoreError("The store cannot hold a line break in '" + name + "'");
    const FileLock lock(StoreMutex(), storePath_);
    if (!lock.Held())
        throw StoreError("Unable to write the store file " + storePath_ + ": " +
                         std::strerror(errno));
    Document doc;
    if (LoadDocument(storePath_, doc) == Load::Unreadable)
        throw StoreError("Unable to read the store file " + storePath_ + ": " +
                         std::strerror(errno));
    Key* key = FindKey(doc, keyPath_);
    if (!key) {
        // Removed by hand since it was opened: the registry would still hold it open.
        AppendKey(doc, keyPath_);
        doc.lines.push_back((name.empty() ? std::string("@") : Escape(name)) + "=" + Escape(value));
    } else if (Value* v = FindValue(*key, name)) {
        // The stored spelling of the name stays; a typed value becomes a string, as
        // the registry's string write does.
        const std::string spelled = v->name.empty() ? std::string("@") : Escape(v->name);
        size_t last = v->line;
        while (!Trim(doc.lines[last]).empty() && Trim(doc.lines[last]).back() == '\\' &&
               !v->isString && last + 1 < doc.lines.size())
            ++last;
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(v->line),
                        doc.lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(v->line),
                         spelled + "=" + Escape(value));
    } else {
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(key->lastLine + 1),
                         (name.empty() ? std::string("@") : Escape(name)) + "=" + Escape(value));
    }
    if (!Save(storePath_, doc))
        throw StoreError("Unable to write the store file " + storePath_ + ": " +
                         std::strerror(errno));
}
