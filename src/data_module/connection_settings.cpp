/*
 * Moves the connection settings between the store and memory and turns them into connection-string
 * text. Loading and peeking share ReadValues, so both see the same values; the password is
 * deciphered there and enciphered again only on saving. The encryption setting travels separately,
 * from LoadEncryptSetting through EncryptAttribute to the end of the finished string.
 */
#include "data_module/connection_settings.h"

#include <strings.h>

#include "data_module/password_codec.h"
#include "database/database.h"
#include "platform/store.h"
#include "service_files/app_paths.h"

namespace {

void ReadValues(RegKey& reg, ConnectionSettings& s) {
    s.DataSource = TrimControl(reg.ReadString("Data Source"));
    s.InitialCatalog = TrimControl(reg.ReadString("Initial Catalog"));
    s.UserID = TrimControl(reg.ReadString("User ID"));
    // A missing or empty value is an empty password: deciphering nothing would
    // otherwise give the bytes of two all-zero blocks.
    const std::string stored = reg.ReadString("Password");
    // Unlike the other values this one is not trimmed: the enciphered text has to reach the
    // decoder unchanged.
    s.Password = stored.empty() ? std::string() : DecodeStoredPassword(stored);
    s.Provider = TrimControl(reg.ReadString("Provider"));
    s.IntegratedSecurity = TrimControl(reg.ReadString("Integrated Security"));
}

}  // namespace

void LoadConnectionSettings(ConnectionSettings& s) {
    RegKey reg;
    if (!reg.OpenKey(kConnectionKeyPath, true)) return;
    ReadValues(reg, s);
    reg.CloseKey();
}

bool PeekConnectionSettings(ConnectionSettings& s) {
    RegKey reg;
    if (!reg.OpenKeyReadOnly(kConnectionKeyPath)) return false;
    ReadValues(reg, s);
    reg.CloseKey();
    return true;
}

std::string LoadEncryptSetting() {
    RegKey reg;
    if (!reg.OpenKeyReadOnly(kConnectionKeyPath)) return {};
    std::string v;
    try {
        if (reg.ValueExists("Encrypt")) v = TrimControl(reg.ReadString("Encrypt"));
    } catch (const std::exception&) {
        v.clear();  // not a string: as if it were not there
    }
    reg.CloseKey();
    return v;
}

std::string EncryptAttribute(const std::string& encrypt) {
    if (encrypt.empty()) return {};
    // The leading ";" lets the result be appended directly to the string from
    // BuildConnectionString, which ends without one: "request" gives ";Encrypt=request".
    return ";Encrypt=" + sql::ConnectionString::QuoteValue(encrypt);
}

void SaveConnectionSettings(const ConnectionSettings& s) {
    RegKey reg;
    if (!reg.OpenKey(kConnectionKeyPath, true)) return;
    reg.WriteString("Data Source", s.DataSource);
    reg.WriteString("Initial Catalog", s.InitialCatalog);
    reg.WriteString("User ID", s.UserID);
    reg.WriteString("Password", EncodeStoredPassword(s.Password));
    reg.WriteString("Provider", s.Provider);
    reg.WriteString("Integrated Security", s.IntegratedSecurity);
    reg.CloseKey();
}

// All six parameters are strings, so the compiler does not notice two swapped arguments; the order
// differs from that of the fields in ConnectionSettings.
std::string BuildConnectionString(const std::string& provider,
                                  const std::string& integratedSecurity,
                                  const std::string& dataSource, const std::string& initialCatalog,
                                  const std::string& userID, const std::string& password) {
    auto q = [](const std::string& v) { return sql::ConnectionString::QuoteValue(v); };
    return "Provider=" + q(provider) + ";Integrated Security=" + q(integratedSecurity) +
           ";Persist Security Info=False;Data Source=" + q(dataSource) +
           ";Initial Catalog=" + q(initialCatalog) + ";User ID=" + q(userID) +
           ";Password=" + q(password);
}

std::string IniFileNameFor(const std::string& exePath) {
    // What is left after the folder is the file name. "svc.exe" gives "svc.INI", which matches
    // "svc.ini" but for case, so the settings name is returned. "svc.v2.exe" gives "svc.INI"
    // against "svc.v2.ini", and the two stay separate files. A name without a dot is used whole,
    // because substr accepts npos as its length.
    const std::string name = exePath.substr(ExtractFilePath(exePath).size());
    const std::string ini =
        ServiceFilesFolderFor(exePath) + name.substr(0, name.find('.')) + ".INI";
    const std::string settings = ServiceFilePath(exePath, ".ini");
    if (strcasecmp(ini.c_str(), settings.c_str()) == 0) return settings;
    return ini;
}

std::string GetIniFileName() { return IniFileNameFor(ExecutablePath()); }
