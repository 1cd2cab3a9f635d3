#pragma once
// A world of its own for each test of the data module and the shared data: a
// temporary folder, a store file of its own ($CORVANE_REGISTRY) and, on request, an
// embedded database built from the project's schema and procedures.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "database/database.h"
#include "database/embedded.h"
#include "platform/store.h"
#include "scratch_folder.h"

class TestWorld {
  public:
    TestWorld() {
        char tmpl[] = "/tmp/corvane-dm-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::setenv("CORVANE_REGISTRY", StoreFile().c_str(), 1);
    }
    ~TestWorld() {
        ::unsetenv("CORVANE_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string StoreFile() const { return Path("registry.reg"); }

    // A store that can be neither read nor written: its folder is a plain file.
    void MakeStoreUnopenable() {
        std::ofstream(Path("plainfile")) << "x";
        ::setenv("CORVANE_REGISTRY", (Path("plainfile") + "/registry.reg").c_str(), 1);
    }

    void WriteStoreText(const std::string& text) const { std::ofstream(StoreFile()) << text; }
    std::string StoreText() const { return ReadFile(StoreFile()); }

    // String values under one key, written through the store itself.
    void SetStoreStrings(const std::string& key,
                         std::initializer_list<std::pair<std::string, std::string>> values) const {
        RegKey reg(StoreFile());
        if (!reg.OpenKey(key, true)) throw std::runtime_error("cannot open test store key");
        for (const auto& [name, value] : values) reg.WriteString(name, value);
    }

    // A fresh database with the schema and the procedures; no sample data.
    std::string MakeDatabase(const std::string& name = "corvane.db") const {
        const std::string path = Path(name);
        sql::CreateEmbeddedDatabase(path, false, CORVANE_SOURCE_DIR "/sql");
        return path;
    }

    static std::string SqliteConnectionString(const std::string& path) {
        return "Provider=SQLite;Data Source=" + sql::ConnectionString::QuoteValue(path);
    }

    static std::string ReadFile(const std::string& path) { return ReadBytes(path); }

  private:
    std::string dir_;
};
