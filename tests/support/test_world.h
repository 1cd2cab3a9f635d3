#pragma once
// The world a test runs in: a scratch folder of its own, the per-machine store in it
// ($CORVANE_REGISTRY, set here and nowhere else), a pause-event name that no other test
// process and no running service uses, and, on request, an embedded database built
// from the project's schema and procedures and a workstation of the card system. At
// its end it removes what it made: the folder, and the pause events in /dev/shm under
// its names (its own and those it gave to child programs).
//
//   TestWorld world;
//   const std::string db = world.MakeDatabase();
//   world.SetWorkstation("WS1");
//   RunChild({...}, world.ChildEnvironment("startup"), world.Dir());
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/embedded.h"
#include "platform/named_event.h"
#include "platform/store.h"
#include "scratch_folder.h"

class TestWorld {
  public:
    TestWorld() : folder_(0700) {
        ::setenv("CORVANE_REGISTRY", StoreFile().c_str(), 1);
        // The service reads the name once per process: one name per test process,
        // the same for every world in it.
        ::setenv("CORVANE_SUBEVENT_NAME", EventName().c_str(), 1);
    }
    ~TestWorld() {
        ::unsetenv("CORVANE_REGISTRY");
        RemoveNamedEvent(EventName());
        for (const std::string& name : childEvents_) RemoveNamedEvent(name);
    }
    TestWorld(const TestWorld&) = delete;
    TestWorld& operator=(const TestWorld&) = delete;

    const ScratchFolder& Folder() const { return folder_; }
    const std::string& Dir() const { return folder_.Path(); }
    std::string Path(const std::string& name) const { return folder_ / name; }
    std::string StoreFile() const { return Path("registry.reg"); }

    // The pause event of this test process.
    static const std::string& EventName() {
        static const std::string name = "corvane-test-" + std::to_string(::getpid());
        return name;
    }
    // A pause-event name of its own for a child program, removed with the world.
    std::string ChildEventName(const std::string& tag) {
        childEvents_.push_back(EventName() + "-" + tag);
        return childEvents_.back();
    }
    // What a child program of this world needs to find its store and its own pause
    // event, to add to its environment.
    std::map<std::string, std::string> ChildEnvironment(const std::string& tag) {
        return {{"CORVANE_REGISTRY", StoreFile()}, {"CORVANE_SUBEVENT_NAME", ChildEventName(tag)}};
    }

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

    // The workstation settings file, named in the store, that calls this workstation
    // clientName.
    void SetWorkstation(const std::string& clientName) const {
        const std::string ini = Path("workstation.ini");
        std::ofstream(ini, std::ios::binary) << "[system]\r\nClientName=" << clientName << "\r\n";
        SetStoreStrings("SOFTWARE\\Corvane\\spath", {{"path", ini}});
    }

    // A fresh database with the schema and the procedures, and the sample data on
    // request.
    std::string MakeDatabase(const std::string& name = "corvane.db",
                             bool withSample = false) const {
        const std::string path = Path(name);
        sql::CreateEmbeddedDatabase(path, withSample, CORVANE_SOURCE_DIR "/sql");
        return path;
    }

    static std::string SqliteConnectionString(const std::string& path) {
        return "Provider=SQLite;Data Source=" + sql::ConnectionString::QuoteValue(path);
    }

    static std::string ReadFile(const std::string& path) { return ReadBytes(path); }

  private:
    ScratchFolder folder_;
    std::vector<std::string> childEvents_;
};
