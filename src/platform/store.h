#pragma once
// The per-machine store that stands in for the registry under HKEY_LOCAL_MACHINE:
// one file in REGEDIT4 text format, at /etc/corvane/registry.reg or at
// $CORVANE_REGISTRY.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\Software\Corvane\ConnectionString]
//   "Data Source"="server"
//   "Count"=dword:0000000a
//
// Key paths (below HKEY_LOCAL_MACHINE) compare without regard to case.
#include <stdexcept>
#include <string>

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// $CORVANE_REGISTRY when set and not empty, else /etc/corvane/registry.reg.
std::string StorePath();

// One open key of the store, named by a backslashed path as in the store file.
// Every operation reads the file anew and every write replaces it whole
// (write to a temporary file, then rename), under a process-wide lock.
class RegKey {
  public:
    explicit RegKey(std::string storePath = StorePath());

    // Opens keyPath (for example "Software\\Corvane\\ConnectionString") with full
    // access. With canCreate a missing key is created (the file too). Returns false
    // when the key is missing and not created, or when the store cannot be written
    // (full access is then refused). Throws StoreError for a malformed store file,
    // naming the file and the line.
    bool OpenKey(const std::string& keyPath, bool canCreate);
    // Opens an existing key for reading only; false when it does not exist.
    bool OpenKeyReadOnly(const std::string& keyPath);
    void CloseKey();
    bool IsOpen() const;

    bool ValueExists(const std::string& name);
    // A missing value reads as empty text. A value of another type (dword:, hex:)
    // throws StoreError naming the value.
    std::string ReadString(const std::string& name);
    // Throws StoreError when the key is not open with full access or the file
    // cannot be written; the file is then left as it was.
    void WriteString(const std::string& name, const std::string& value);

  private:
    std::string storePath_;
    std::string keyPath_;
    bool open_ = false;
    bool writable_ = false;
};
