#pragma once
// Profile (INI) files with the rules of the Windows profile functions: sections and
// keys compared without regard to case, blanks around keys and values ignored,
// "$" and "0x" integers, CR LF line ends, GBK text. Each operation opens the file,
// acts and closes it, as one whole operation under a process-wide lock, because the
// main thread and the polling thread use the same files.
//
// All texts passed in and out are UTF-8; the file holds GBK.
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text_file.h"

class IniWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;  // "Unable to write to <path>"
};

class IniFile {
  public:
    // A write leaves the file owner-only (or owner and group in a folder shared by its
    // group): the settings file holds the data-server dialog's password copy. The event
    // log, which holds no secret, is made so but otherwise keeps the rights it has.
    explicit IniFile(std::string path, FileAccess access = FileAccess::Private);
    const std::string& FileName() const { return path_; }

    // At most 2047 bytes of the value are read; a missing file, section or key
    // gives def.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& def) const;
    // "$" or (for texts of more than two characters) "0x"/"0X" prefixes read
    // hexadecimal, anything else decimal with an optional sign; an empty value or a
    // text that is no whole number gives def.
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;

    // A write replaces the value of an existing key, adds a new key at the end of
    // its section, adds a missing section at the end of the file and creates a
    // missing file. Throws IniWriteError("Unable to write to " + path) on failure,
    // leaving the file as it was.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

  private:
    std::string path_;
    FileAccess access_;
};

// The integer rule of ReadInteger on a text already read: true and value set when
// text is a whole number.
bool ParseProfileInteger(const std::string& text, int& value);

// The process-wide lock that makes every profile-file operation whole; the event log's
// start-up trimming takes it too.
std::mutex& ProfileFileMutex();

// The pieces of a write that the event log's writer also needs, so that an entry it
// appends is the line a write of the same key would have added.

// A text as a write puts it into the file: cut at a NUL, line breaks as blanks, GBK.
std::string GbkProfileText(const std::string& utf8);
// A section or key name folded so that two names compare equal exactly when the
// profile rules take them for the same (single-byte letters without regard to case,
// GBK pairs as they are).
std::string FoldProfileName(std::string_view gbkName);
// Writes on lines already read, one after the other in the order given, with the
// result of as many single writes: the value of a key the section has is replaced,
// a new key is added after the section's last line that is not blank, a missing
// section is added at the end with its keys. All texts GBK, already made one line.
void SetProfileValues(std::vector<std::string>& lines, std::string_view gbkSection,
                      const std::vector<std::pair<std::string, std::string>>& keyValues);

// What the lines of a file (as SplitLines counts them) hold of one section.
struct ProfileSectionScan {
    size_t lines = 0;
    // The section that a read finds (the first of that name) is there...
    bool found = false;
    // ...and no other section header follows it, so a key added at the end of the
    // file is read as one of its keys.
    bool runsToEnd = false;
    // The section's key names, folded by FoldProfileName.
    std::unordered_set<std::string> keys;
    // The text is empty or its last line is ended; otherwise an append must end it.
    bool endsWithBreak = true;
};
ProfileSectionScan ScanProfileSection(std::string_view data, std::string_view gbkSection);
