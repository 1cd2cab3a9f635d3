#pragma once
// The six connection settings, their place in the per-machine store, the connection
// string made from them, and the INI file that receives the data-server dialog's
// entries.
//
// Store key "Software\Corvane\ConnectionString", string values "Data Source",
// "Initial Catalog", "User ID", "Password" (two-block enciphered form),
// "Provider", "Integrated Security".
#include <string>

inline constexpr const char* kConnectionKeyPath = "Software\\Corvane\\ConnectionString";
inline constexpr const char* kDefaultDataSource = "localhost";
inline constexpr const char* kDefaultInitialCatalog = "Corvane";
inline constexpr const char* kDefaultUserID = "sa";
inline constexpr const char* kDefaultProvider = "SQLOLEDB.1";
inline constexpr const char* kDefaultIntegratedSecurity = "SSPI";

// Plain texts in memory; the password is enciphered only in the store.
struct ConnectionSettings {
    std::string DataSource = kDefaultDataSource;
    std::string InitialCatalog = kDefaultInitialCatalog;
    std::string UserID = kDefaultUserID;
    std::string Password;
    std::string Provider = kDefaultProvider;
    std::string IntegratedSecurity = kDefaultIntegratedSecurity;
};

// Store value "Encrypt" of the same key: how the SQL Server connection is encrypted,
// "off", "request" or "require". Not one of the six settings: the dialog does not show
// it and saving the six leaves it as it is. Without it the connection requests
// encryption, as FreeTDS, and so the service, always has: TLS whenever the server offers
// it. Empty when the key or the value is missing or cannot be read.
std::string LoadEncryptSetting();
// ";Encrypt=<value>" for the connection string, or nothing for an empty value.
std::string EncryptAttribute(const std::string& encrypt);

// Opens the key with full access, creating it. When it cannot be opened the fields
// keep their values. A missing value reads as empty text (not the default). A value
// that is not a string throws StoreError naming it; the fields before it are set,
// those after it are not.
void LoadConnectionSettings(ConnectionSettings& settings);
// The same values read as LoadConnectionSettings reads them, but with the key opened
// for reading only: nothing is created or written, so that a tool can show what the
// service will meet. False (the fields untouched) when the key does not exist.
bool PeekConnectionSettings(ConnectionSettings& settings);

// Writes all six values, unchanged (the password in its two-block form), when the
// key can be opened with full access; otherwise writes nothing and reports nothing.
void SaveConnectionSettings(const ConnectionSettings& settings);

// "Provider=..;Integrated Security=..;Persist Security Info=False;Data Source=..;
// Initial Catalog=..;User ID=..;Password=..". A value holding ";", a quote or blanks
// at its ends is quoted in the standard way, so that no entry typed into the dialog
// or stored can add or change an attribute; other values go in unchanged, and an
// empty value leaves nothing between its "=" and the next ";".
std::string BuildConnectionString(const std::string& provider,
                                  const std::string& integratedSecurity,
                                  const std::string& dataSource, const std::string& initialCatalog,
                                  const std::string& userID, const std::string& password);

// The INI file for the executable at exePath: its folder, its file name up to the
// first ".", and ".INI". Whenever the name has at most one dot that is the settings
// file's name but for case, and file names here compare with case, so in that case
// the settings file's exact name (the ".ini" of ChangeFileExt) is returned and the two
// stay one file.
std::string IniFileNameFor(const std::string& exePath);
// IniFileNameFor(ExecutablePath()).
std::string GetIniFileName();
