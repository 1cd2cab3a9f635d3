#pragma once
// The data module asks for a server through this interface; the window code shows
// the real dialog (TfrmDataSource), tests drive it or replace it.
#include <string>

struct DataServerEntries {
    std::string DataSource;
    std::string UserID;
    std::string Password;
    std::string IntegratedSecurity;  // "SSPI" or empty
    // Given to the pass: why the last attempt was refused, when that is known, to be
    // shown in the dialog (never a server name or other connection detail).
    std::string Refusal;
};

class DataServerDialog {
  public:
    virtual ~DataServerDialog() = default;
    // One dialog pass: true with the entries when confirmed, false otherwise.
    virtual bool Show(DataServerEntries& entries) = 0;
};

// This computer's name as the operating system gives it into a buffer of 16 bytes
// (at most 15 characters), Latin letters in upper case. Empty when the name cannot
// be had (for example a host name longer than 15 characters).
std::string GetLocalComputerName();
