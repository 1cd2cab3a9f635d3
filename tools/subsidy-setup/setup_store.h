#pragma once
// Writing the per-machine store from the setup command: the same store and the same
// routines as the service, but a store that cannot be written is an error that says
// why, where the service would silently go on without it.
#include <stdexcept>
#include <string>

#include "platform/store.h"

// An operation that could not be done; main prints it and ends with exit code 1.
class SetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Why this user cannot replace the store file at path, with what to do about it;
// empty when nothing stands in the way.
std::string StoreWriteProblem(const std::string& path);

// Opens keyPath of the store with full access, creating it; throws SetupError when
// the store cannot be written or is malformed.
void OpenForWriting(RegKey& key, const std::string& keyPath);

// Writes one string value through an open key; a refusal becomes SetupError.
void WriteValue(RegKey& key, const std::string& name, const std::string& value);

// "SQLite" in any case: the embedded database, as the database layer chooses it.
bool IsEmbeddedProvider(const std::string& provider);
// One of the names under which the card system's programs know a SQL Server provider
// (SQLOLEDB.1, ...), in any case: anything that is neither this nor SQLite is a typing
// mistake that the database layer would take for SQL Server.
bool IsSqlServerProvider(const std::string& provider);
// The values --provider accepts, for the message that refuses another.
std::string AcceptedProviders();

// True when the text holds a character below code 32 (line breaks, tabs, NUL), which
// neither the store nor the INI files can carry as they were given.
bool HasControl(const std::string& text);
// True when the text begins or ends with a character that reading trims away.
bool HasEdgeBlanks(const std::string& text);
// True when every character of the UTF-8 text has a GBK form (the code page of the
// INI files and of the enciphered password).
bool FitsGbk(const std::string& text);
