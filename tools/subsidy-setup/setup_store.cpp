/*
 * Judges whether the store can be written and turns every refusal into a SetupError that says why
 * and what to do. OpenForWriting tries the key first and asks StoreWriteProblem for a reason only
 * after the attempt has failed; WriteValue then needs the key so opened. The other functions are
 * pure tests on text and provider names and touch no file.
 */
#include "setup_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/gbk.h"
#include "platform/text_file.h"
#include "platform/trim.h"
#include "target_files.h"

namespace {

std::string AsRoot() {
    return ::geteuid() == 0 ? std::string()
                            : " (run the command as root, for example with sudo, or as a member "
                              "of the folder's group)";
}

}  // namespace

std::string StoreWriteProblem(const std::string& path) {
    try {
        CheckStoreTarget(path);
    } catch (const SetupError& e) {
        return e.what();
    }
    // An existing file is judged by its own write permission alone; the folders are looked at only
    // when the file is absent.
    if (::access(path.c_str(), F_OK) == 0) {
        if (::access(path.c_str(), W_OK) != 0)
            return "this user may not write the store " + path + ": " + std::strerror(errno) +
                   AsRoot();
        return {};
    }
    std::string dir = FolderOf(path);
    // Climbs to the nearest folder that exists, as the missing ones would have to be made in it:
    // for /a/b/c/store with only /a present, /a must grant write and search. A folder that is its
    // own parent ends the climb.
    for (;;) {
        if (::access(dir.c_str(), F_OK) == 0) {
            if (::access(dir.c_str(), W_OK | X_OK) != 0)
                return "this user may not create the store " + path + " in " + dir + ": " +
                       std::strerror(errno) + AsRoot();
            return {};
        }
        const std::string parent = FolderOf(dir);
        if (parent == dir) return "no folder can hold the store " + path;
        dir = parent;
    }
}

void OpenForWriting(RegKey& key, const std::string& keyPath) {
    const std::string path = StorePath();
    CheckStoreTarget(path);
    bool opened = false;
    try {
        opened = key.OpenKey(keyPath, true);
    } catch (const StoreError& e) {
        throw SetupError(std::string(e.what()) + "; mend or remove the file first");
    }
    if (opened) return;
    std::string why = StoreWriteProblem(path);
    if (why.empty()) why = "the store " + path + " cannot be written: " + std::strerror(errno);
    throw SetupError(why);
}

void WriteValue(RegKey& key, const std::string& name, const std::string& value) {
    try {
        key.WriteString(name, value);
    } catch (const StoreError& e) {
        throw SetupError(e.what());
    }
}

bool HasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32 || c == 127) return true;
    return false;
}

bool HasEdgeBlanks(const std::string& text) { return TrimControl(text) != text; }

// A character without a GBK form does not survive the way there and back, so the two texts differ.
bool FitsGbk(const std::string& text) { return GbkToUtf8(Utf8ToGbk(text)) == text; }

namespace {

std::string Lowered(const std::string& text) {
    std::string p;
    // Only A to Z are folded, so the locale plays no part and the bytes of multi-byte characters
    // stay as they are.
    for (char c : text) p += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return p;
}

// With the version suffix ".1" as OLE DB names them, or without it.
constexpr const char* kSqlServerProviders[] = {"SQLOLEDB",  "SQLNCLI",    "SQLNCLI10",
                                               "SQLNCLI11", "MSOLEDBSQL", "MSOLEDBSQL19"};

}  // namespace

bool IsEmbeddedProvider(const std::string& provider) { return Lowered(provider) == "sqlite"; }

bool IsSqlServerProvider(const std::string& provider) {
    const std::string p = Lowered(provider);
    for (const char* name : kSqlServerProviders) {
        const std::string n = Lowered(name);
        // Both "sqloledb" and "SQLOLEDB.1" match; "SQLOLEDB.2" does not.
        if (p == n || p == n + ".1") return true;
    }
    return false;
}

std::string AcceptedProviders() {
    std::string list = "SQLite (the embedded database)";
    for (const char* name : kSqlServerProviders) list += std::string(", ") + name + ".1";
    return list + " (SQL Server; also without \".1\")";
}
