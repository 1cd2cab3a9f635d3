#pragma once
// The TDS test server (tds_test_server.py) as a test's own peer: a scratch folder with
// the embedded database and the query catalogue, the server on 127.0.0.1 and a port of
// its own, its control lines and its log. The server ends when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/embedded.h"
#include "end_with_test.h"
#include "query_catalogue_json.h"
#include "scratch_folder.h"

struct TdsServerOptions {
    std::string user = "sa";
    std::string password = "pw";
    std::string database = "Corvane";
    std::string collation = "gbk";  // or "utf8"
    std::string tds = "7.4";        // or "7.2"
    std::string encrypt = "not_sup";
    std::string tlsCert, tlsKey;
    std::vector<std::string> faults;  // JSON, as for --fault
    std::string dbFile;               // empty: a database of its own with the sample data
};

class TdsServer {
  public:
    explicit TdsServer(TdsServerOptions o = {}) : options_(std::move(o)) {
        db_ = options_.dbFile.empty() ? folder_ / "corvane.db" : options_.dbFile;
        if (options_.dbFile.empty())
            sql::CreateEmbeddedDatabase(db_, true, CORVANE_SOURCE_DIR "/sql");
        WriteBytes(folder_ / "catalogue.json", catalogue_json::QueryCatalogueJson());
        // The password reaches the server in a file, never on its command line.
        WriteBytes(folder_ / "password", options_.password + "\n");
        std::vector<std::string> args = {"/usr/bin/python3",
                                         CORVANE_SOURCE_DIR "/tests/support/tds_test_server.py",
                                         "--db",
                                         db_,
                                         "--catalogue",
                                         folder_ / "catalogue.json",
                                         "--log",
                                         LogPath(),
                                         "--user",
                                         options_.user,
                                         "--password-file",
                                         folder_ / "password",
                                         "--database",
                                         options_.database,
                                         "--collation",
                                         options_.collation,
                                         "--tds",
                                         options_.tds,
                                         "--encrypt",
                                         options_.encrypt};
        if (!options_.tlsCert.empty())
            args.insert(args.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
        for (const auto& f : options_.faults) args.insert(args.end(), {"--fault", f});
        Start(args);
        const std::string line = ReadLine(std::chrono::seconds(20));
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("the TDS test server did not start: " + line);
    }

    ~TdsServer() {
        if (in_ >= 0) close(in_);  // the server ends when its control lines end
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            for (int i = 0; i < 300; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    TdsServer(const TdsServer&) = delete;
    TdsServer& operator=(const TdsServer&) = delete;

    int Port() const { return port_; }
    const std::string& DbFile() const { return db_; }
    std::string LogPath() const { return folder_ / "server.log"; }
    const ScratchFolder& Folder() const { return folder_; }

    // The card system's connection string for this server, as the data module forms it.
    std::string ConnectionString(const std::string& extra = {}) const {
        return ConnectionStringFor(options_.user, options_.password, options_.database) + extra;
    }
    std::string ConnectionStringFor(const std::string& user, const std::string& password,
                                    const std::string& database) const {
        auto q = [](const std::string& v) { return sql::ConnectionString::QuoteValue(v); };
        return "Provider=SQLOLEDB.1;Integrated Security=;Persist Security Info=False;"
               "Data Source=127.0.0.1," +
               std::to_string(port_) + ";Initial Catalog=" + q(database) + ";User ID=" + q(user) +
               ";Password=" + q(password);
    }

    // A control line ("fault {...}", "clear", "drop-all"), answered before it returns.
    void Control(std::string line) {
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';  // one control line
        const std::string l = line + "\n";
        if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("the TDS test server does not take control lines");
        const std::string answer = ReadLine(std::chrono::seconds(10));
        if (answer.rfind("ok", 0) != 0)
            throw std::runtime_error("control line \"" + line + "\" answered: " + answer);
    }
    void Fault(const std::string& json) { Control("fault " + json); }

    // The fault "commit, then lose the answer" for the next call whose text or procedure
    // name holds match, after skip such calls: the call runs and commits, and then its
    // connection drops (lostBy "drop") or its answer comes too late for the client's
    // time-out (lostBy "timeout", held for seconds).
    static std::string CommitThenLoseAnswer(const std::string& match, int skip,
                                            const std::string& lostBy, double seconds = 30) {
        const std::string head = R"({"match": ")" + match + R"(", "skip": )" +
                                 std::to_string(skip) + R"(, "execute": true, )";
        if (lostBy == "drop") return head + R"("action": "drop"})";
        return head + R"("action": "delay", "seconds": )" + std::to_string(seconds) + "}";
    }

    // The log's lines (JSON, one event each) whose text holds every piece.
    std::vector<std::string> LogLines(const std::vector<std::string>& pieces = {}) const {
        std::ifstream f(LogPath());
        std::vector<std::string> out;
        std::string line;
        while (std::getline(f, line)) {
            bool all = true;
            for (const auto& p : pieces) all = all && line.find(p) != std::string::npos;
            if (all) out.push_back(line);
        }
        return out;
    }
    size_t Count(const std::vector<std::string>& pieces) const { return LogLines(pieces).size(); }

  private:
    void Start(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        const pid_t test = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            EndWithTest(test);
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }

    std::string ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "(no answer)";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return "(ended)";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    TdsServerOptions options_;
    ScratchFolder folder_;
    std::string db_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    int port_ = 0;
    std::string buffer_;
};
