#pragma once
// Which workstation of the card system this is: the name its workstation settings
// file gives it, which the card system knows in table ComClient. The file is named
// in the store (key "SOFTWARE\Corvane\spath", value "path"); TSysData's
// LoadWorkstationIdentity reads it at start-up.
#include <string>

inline constexpr const char* kWorkstationKeyPath = "SOFTWARE\\Corvane\\spath";

// Section "system", key "ClientName" of that file; empty without a key, a path or a
// file. Written once during start-up, only read afterwards.
extern std::string ClientName;
