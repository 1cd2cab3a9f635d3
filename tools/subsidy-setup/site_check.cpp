// subsidy-setup check: what the service would meet at start, one line per thing.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "arguments.h"
#include "data_module/connection_settings.h"
#include "data_module/password_codec.h"
#include "data_module/workstation_identity.h"
#include "database/database.h"
#include "database/query_catalogue.h"
#include "link/network_line.h"
#include "link/port_objects.h"
#include "link/roster_rules.h"
#include "link/serial_line.h"
#include "link/terminal_library.h"
#include "link/wire_format.h"
#include "platform/text_file.h"
#include "platform/trim.h"
#include "service_files/app_paths.h"
#include "service_files/ini_file.h"
#include "setup_commands.h"
#include "setup_store.h"
#include "site_paths.h"

namespace {

// Goes into the roster query beside the client number; the message for an empty roster spells the
// same value out as "system 1", so the two have to change together.
constexpr int kSystemNo = 1;
// The bit number of CAP_SYS_TIME in Linux's capability sets: 1u << 25 is the mask 0x02000000,
// which lies in the first 32-bit word of a set. CheckClock relies on that when it looks at one
// word only.
constexpr int kCapSysTime = 25;

// The group whose members run the service: the package's, unless --operators names
// the one a site uses instead.
std::string g_operators = kOperatorsGroup;

// Prints each finding at the moment it is made and counts the failures, from which RunCheck
// derives the exit code. A skipped line is not counted, since the failure that caused it has been
// counted already.
class Report {
  public:
    void Ok(const std::string& what, const std::string& text) { Line("ok", what, text, {}); }
    void Fail(const std::string& what, const std::string& text, const std::string& mend) {
        ++failures_;
        Line("FAIL", what, text, mend);
    }
    // Something that could not be looked at because an earlier line failed.
    void Skip(const std::string& what, const std::string& text) { Line("--", what, text, {}); }
    int Failures() const { return failures_; }

  private:
    void Line(const char* mark, const std::string& what, const std::string& text,
              const std::string& mend) {
        // The mark is padded to seven columns so that the texts line up: "[ok]" gets three blanks
        // after it, "[FAIL]" one.
        std::string m = std::string("[") + mark + "]";
        m.resize(7, ' ');
        std::cout << m << what << ": " << text;
        if (!mend.empty()) std::cout << ". Mend: " << mend;
        std::cout << "\n";
    }
    int failures_ = 0;
};

// The effective user, since that is whose rights an open is judged by. An account the user
// database does not know is shown by its number, so a message is never left without a user;
// GroupName does the same for groups.
std::string UserName() {
    if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string GroupName(gid_t gid) {
    if (const group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

// Whether this process has the group, as its own or as one of its others: what the
// operators' group gives a user after the next log-in does not count yet.
bool InGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    // The first call only asks how many groups there are. A failure of either call gives -1, which
    // std::max turns into 0, so the search then runs over an empty range and only the process's
    // own group has counted.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(std::max(n, 0)));
    const int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(got, 0), gid) !=
           groups.begin() + std::max(got, 0);
}

std::string JoinNumbers(const std::vector<int64_t>& numbers) {
    std::string out;
    for (int64_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
    return out;
}

std::string AddToOperators() {
    return "add the user to the operators' group, as root: usermod -aG " + g_operators + " " +
           UserName() + ", then log in again";
}

// Whether every character is one a typed password can hold; a password read with
// another cipher key than it was stored with deciphers to bytes that are not.
bool LooksTyped(const std::string& text) {
    // The test works one way only: control characters or U+FFFD show that the deciphering went
    // wrong, but text that passes may still be the wrong password, which CheckConnection learns
    // when it opens the connection.
    if (HasControl(text)) return false;
    return text.find("\xEF\xBF\xBD") == std::string::npos;  // U+FFFD: not GBK
}

// Thirty-two digits of either case stand for sixteen bytes. An empty value fails this test too, so
// the caller asks first whether anything is stored at all.
bool StoredPasswordForm(const std::string& stored) {
    return stored.size() == 32 &&
           stored.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// Asks in rising order whether the store exists, can be read, is well formed and can be written,
// and stops at the first failure so that one cause gives one line. RunCheck goes on to the
// connection whatever comes out here.
void CheckStore(Report& r) {
    const std::string path = StorePath();
    // Only ENOENT means that there is no store. Another refusal, such as a folder above that may
    // not be searched, falls through to the next test and is reported as a matter of the user's
    // rights.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
        r.Fail("store", "there is no store at " + path,
               "write it with subsidy-setup connection (or create-database FILE --use), "
               "workstation and port");
        return;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        r.Fail("store", "this user (" + UserName() + ") may not read " + path, AddToOperators());
        return;
    }
    try {
        // Opened only for the StoreError that a malformed file raises. Whether the key was there
        // is not asked here; CheckConnection finds that out and has its own message for it.
        RegKey key;
        key.OpenKeyReadOnly(kConnectionKeyPath);
    } catch (const StoreError& e) {
        r.Fail("store", e.what(),
               "mend that line, or remove the file and write the settings "
               "again with subsidy-setup");
        return;
    }
    if (std::string why = StoreWriteProblem(path); !why.empty()) {
        r.Fail("store",
               "this user may read but not write " + path +
                   ": the service opens it with full access and, refused, runs on its built-in "
                   "settings (server " +
                   kDefaultDataSource + ")",
               "as root: chgrp " + g_operators + " " + path + " && chmod 660 " + path + ", and " +
                   AddToOperators());
        return;
    }
    r.Ok("store", path + " can be read and written by this user");
}

// What the database steps share. CheckConnection fills it; CheckWorkstation and CheckRoster query
// through the connection only when ok is true, and use embedded to choose between advice for this
// tool's own sub-commands and advice for the card system.
struct Connected {
    bool ok = false;
    bool embedded = false;
    sql::Connection connection;
};

// Each failure returns with db.ok still false, which makes the later steps print a skipped line
// instead of querying a connection that is not open. The tests run from the stored text towards
// the server, so a bad setting is named before a login is tried with it.
void CheckConnection(Report& r, Connected& db) {
    ConnectionSettings s;
    std::string stored;
    try {
        if (!PeekConnectionSettings(s)) {
            r.Fail("connection",
                   "the store holds no connection: the service will show its "
                   "data-server dialog",
                   "subsidy-setup connection --provider P --server S --database D --user U");
            return;
        }
        // The raw value is read besides the settings because s.Password has already been
        // deciphered: only the stored text can show whether it had the right form to begin with.
        RegKey key;
        key.OpenKeyReadOnly(kConnectionKeyPath);
        stored = key.ReadString("Password");
    } catch (const std::exception& e) {
        r.Fail("connection", e.what(), "write it again with subsidy-setup connection");
        return;
    }
    // Trimmed before the test, so a value made up only of characters that TrimControl removes
    // counts as empty as well.
    if (TrimControl(s.DataSource).empty() || TrimControl(s.InitialCatalog).empty() ||
        TrimControl(s.UserID).empty()) {
        r.Fail("connection",
               "Data Source, Initial Catalog or User ID is empty: the service will show its "
               "data-server dialog at every start",
               "subsidy-setup connection --provider P --server S --database D --user U");
        return;
    }
    if (!stored.empty() && !StoredPasswordForm(stored)) {
        r.Fail("connection",
               "the stored password is not 32 hexadecimal digits (written by hand?), so the "
               "service deciphers something else than was meant",
               "store it again: subsidy-setup connection ...");
        return;
    }
    if (!LooksTyped(s.Password)) {
        r.Fail("connection",
               "the stored password does not decipher to text with this store's "
               "PasswordCipherKey (was it stored under another key?)",
               "store it again with subsidy-setup connection ...");
        return;
    }
    const bool embedded = IsEmbeddedProvider(s.Provider);
    const std::string where =
        embedded ? "the embedded database " + s.DataSource
                 : "database " + s.InitialCatalog + " on " + s.DataSource + " as " + s.UserID;
    db.embedded = embedded;
    // The order of the file tests decides the advice: a missing file has to be built, while one
    // that exists but is refused needs its group and mode changed. Were the read test first, a
    // missing file would be reported as a question of rights.
    if (embedded && ::access(s.DataSource.c_str(), F_OK) != 0 && errno == ENOENT) {
        r.Fail("connection", "the database file " + s.DataSource + " does not exist",
               "build it: subsidy-setup create-database " + s.DataSource);
        return;
    }
    if (embedded && ::access(s.DataSource.c_str(), R_OK) != 0) {
        r.Fail(
            "connection",
            "this user (" + UserName() + ") may not read the database file " + s.DataSource,
            "as root: chgrp " + g_operators + " " + s.DataSource + " && chmod 660 " + s.DataSource);
        return;
    }
    // The service opens the file for writing, and SQLite writes its journal (and the
    // write-ahead log's index) beside it: neither can be read-only for this user.
    if (embedded && ::access(s.DataSource.c_str(), W_OK) != 0) {
        r.Fail(
            "connection",
            "the database file " + s.DataSource + " is read-only for this user (" + UserName() +
                "): the service could save no record of the terminals",
            "as root: chgrp " + g_operators + " " + s.DataSource + " && chmod 660 " + s.DataSource);
        return;
    }
    if (embedded && ::access(FolderOf(s.DataSource).c_str(), W_OK | X_OK) != 0) {
        const std::string folder = FolderOf(s.DataSource);
        r.Fail("connection",
               "the database's folder " + folder + " is read-only for this user (" + UserName() +
                   "), and SQLite writes its journal there: the service could save no record "
                   "of the terminals",
               "as root: chgrp " + g_operators + " " + folder + " && chmod 2770 " + folder);
        return;
    }
    // With the encryption the service asks for, so that the check meets what it meets.
    db.connection.SetConnectionString(BuildConnectionString(s.Provider, s.IntegratedSecurity,
                                                            s.DataSource, s.InitialCatalog,
                                                            s.UserID, s.Password) +
                                      EncryptAttribute(LoadEncryptSetting()));
    try {
        db.connection.Open();
    } catch (const std::exception& e) {
        // The search starts from the beginning after each replacement, and it ends because each
        // one shortens the text: at least four characters give way to three. The length test is
        // needed for that, as a password of "***" would be replaced by itself without end.
        std::string answer = e.what();
        // Whatever a back end puts into its message, the password does not leave here.
        if (s.Password.size() >= 4)
            for (size_t at; (at = answer.find(s.Password)) != std::string::npos;)
                answer.replace(at, s.Password.size(), "***");
        r.Fail("connection", "cannot connect to " + where + ": " + answer,
               embedded && ::access(s.DataSource.c_str(), F_OK) != 0
                   ? "build it: subsidy-setup create-database " + s.DataSource
                   : "check server, database, login and password, then store them again with "
                     "subsidy-setup connection");
        return;
    }
    // Set only once Open has returned without throwing; from here on the later steps may query.
    db.ok = true;
    r.Ok("connection", "connected to " + where);
}

// The client number, or -1.
int64_t CheckWorkstation(Report& r, Connected& db) {
    // Follows a chain: the store names the settings file, its [system] ClientName names this PC,
    // and the table ComClient turns the name into the number the roster is kept under. The links
    // up to the name are tested even without a connection, so a wrong file shows up although the
    // database cannot be reached.
    std::string path;
    try {
        RegKey key;
        // A key that cannot be opened leaves path empty and so shares the message for an empty
        // value: either way the remedy is to run the workstation sub-command.
        if (key.OpenKeyReadOnly(kWorkstationKeyPath)) path = key.ReadString("path");
    } catch (const std::exception& e) {
        r.Fail("workstation", e.what(), "subsidy-setup workstation NAME");
        return -1;
    }
    if (path.empty()) {
        r.Fail("workstation", "the store names no workstation settings file",
               "subsidy-setup workstation NAME, with this PC's name in the card system");
        return -1;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        r.Fail("workstation",
               "this user cannot read the workstation settings file " + path + ": " +
                   std::strerror(errno),
               ::access(path.c_str(), F_OK) != 0 ? "subsidy-setup workstation NAME"
                                                 : AddToOperators());
        return -1;
    }
    const std::string name = IniFile(path).ReadString("system", "ClientName", "");
    if (name.empty()) {
        r.Fail("workstation", path + " holds no [system] ClientName",
               "subsidy-setup workstation NAME");
        return -1;
    }
    if (!db.ok) {
        r.Skip("workstation",
               name + " (from " + path + "): its client number needs the connection");
        return -1;
    }
    try {
        sql::ResultSet rs =
            db.connection.Query(sql::queries::ClientNoByName, {{"A", sql::Value(name)}});
        if (rs.Empty()) {
            r.Fail("workstation",
                   name +
                       " is not in the card system's table ComClient: the service shows "
                       "\"您的客户机号为空，权限设置错误！\" and serves no terminal",
                   db.embedded ? "add this PC to the embedded database: subsidy-setup client add"
                               : "enter " + name +
                                     " in the card system's ComClient, or give this PC the name it "
                                     "has there: subsidy-setup workstation NAME");
            return -1;
        }
        // Only the first row is used. size_t{0} asks for the first column by its index, where
        // CheckRoster asks for its columns by name.
        const int64_t no = rs.Field(0, size_t{0}).AsInteger();
        r.Ok("workstation", name + " (from " + path + ") is client number " + std::to_string(no));
        // The cast brings each number found into the range 0 to 65535, so that -1 stays free to
        // mean that there is none; CheckRoster tests for a negative value.
        return static_cast<uint16_t>(no);
    } catch (const std::exception& e) {
        r.Fail("workstation", std::string("looking up the client number failed: ") + e.what(),
               "check the database");
        return -1;
    }
}

// One roster row that passed the port and speed tests of CheckRoster. The bus address comes from
// the column slDescription, and baud is a speed that IsLineSpeed has accepted, so it can be used
// as a divisor.
struct Terminal {
    int64_t station = 0;
    uint16_t busAddress = 0;
    uint32_t baud = 0;
};

// The terminals that share one port, in the order of the roster rows. CheckRoster creates an entry
// only by adding a terminal to it, so the list is not empty and terminals.front() may be used
// without a test; that terminal's speed is the one the port is first opened with.
struct PortUse {
    std::vector<Terminal> terminals;
    std::vector<int64_t> Stations() const {
        std::vector<int64_t> out;
        for (const Terminal& t : terminals) out.push_back(t.station);
        return out;
    }
};

// What the service waits between a request and its reply: the settings file's
// "Delay Write", 50 ms without it.
uint16_t DelayWriteOf(const std::string& service) {
    // ServiceFilePath depends on the folder that RunCheck hands to SetServiceFilesFolder, so this
    // may only be called after that.
    return static_cast<uint16_t>(
        IniFile(ServiceFilePath(service, ".ini")).ReadInteger("Delay Time", "Delay Write", 50));
}

// Polls sent to each terminal. It counts as silent only when none of them is answered, so a single
// lost reply does not make a failure.
constexpr unsigned kSurveyPolls = 3;

// The users who run the service: the members of the operators' group, and the users
// whose own group it is.
std::vector<std::string> Operators() {
    std::vector<std::string> out;
    const group* ops = ::getgrnam(g_operators.c_str());
    if (!ops) return out;
    // Copied out before the walk through the user database, because the record from getgrnam lies
    // in storage of the library that later calls may overwrite.
    const gid_t opsGid = ops->gr_gid;
    // The member list of a group need not name the users who have it as their primary group, so
    // those are gathered from the user database. The set keeps a user found both ways from being
    // tried twice and puts the names in order.
    std::set<std::string> members;
    for (char** m = ops->gr_mem; m && *m; ++m) members.insert(*m);
    ::setpwent();
    while (const passwd* pw = ::getpwent())
        if (pw->pw_gid == opsGid) members.insert(pw->pw_name);
    ::endpwent();
    return {members.begin(), members.end()};
}

std::vector<gid_t> GroupsOf(const std::string& user, gid_t primary) {
    // Room for 64 groups to begin with. If that is too little, getgrouplist returns -1 and leaves
    // the number needed in count, so the second call has room for all of them. The last resize
    // cuts the list to what was filled in: a user with 3 groups gets 3 entries, not 64.
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (::getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        ::getgrouplist(user.c_str(), primary, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    return groups;
}

// InGroup asks about the groups this process holds now; this one asks the user and group databases
// about a named user, who need not be logged in. A user they do not know is in no group.
bool InGroupOf(const std::string& user, gid_t gid) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return false;
    const std::vector<gid_t> groups = GroupsOf(user, pw->pw_gid);
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether user may open the device as the service opens it: tried by a child that
// takes on the user's identity and groups, since modes, access lists and the groups
// of a user who is not logged in tell less. The errno of the refusal, 0 when it opens
// (or fails for another reason than the user's rights).
int OpenErrorAs(const std::string& user, const std::string& device) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return ENOENT;
    // Taken out of the record before the next library calls, which may reuse the storage pw points
    // to.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::vector<gid_t> groups = GroupsOf(user, gid);
    // Empties the buffer before the fork, so that the child does not start with a copy of lines
    // still waiting to be printed.
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        // The order is essential: setuid gives up the right to change groups, so the supplementary
        // groups and the group have to be set while the process is still root. If any step fails
        // the child ends with EPERM and the user counts as refused, rather than the device being
        // tried with rights that are not the user's.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
            ::setuid(uid) != 0)
            ::_exit(EPERM);
        // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the line
        // from becoming the controlling terminal. The errno travels as the exit status, which has
        // room for it: on Linux EPERM is 1 and EACCES is 13. A device that is busy, for example,
        // gives 0, as that says nothing about rights. _exit ends the child without running the
        // exit handlers it inherited from the parent.
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : (errno == EACCES || errno == EPERM ? errno : 0));
    }
    // Waiting is taken up again when a signal interrupts it. A child that did not exit normally
    // has shown no refusal, so it yields 0.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// Run as root, the line's own check speaks for root: what matters is whether the
// operators may open it.
void CheckOperatorsOpen(Report& r, const std::string& what, const std::string& device,
                        const struct stat& st) {
    const std::vector<std::string> operators = Operators();
    if (operators.empty()) {
        r.Fail(what, "no user is in the operators' group " + g_operators + " to open it",
               "as root: usermod -aG " + g_operators + " USER for each user who runs the service");
        return;
    }
    // The refused are split in two because their remedies differ. With a device of group dialout,
    // a refused user who is not in dialout lands in outside and has to be added to it; a refused
    // member lands in inside, and there the device's mode has to change.
    std::string outside, inside, allowed;
    for (const std::string& user : operators) {
        // Opening is tried first and the group is looked up only after a refusal, so a user whom
        // an access list lets in counts as allowed without being in the device's group.
        std::string& list = OpenErrorAs(user, device) == 0 ? allowed
                            : InGroupOf(user, st.st_gid)   ? inside
                                                           : outside;
        list += (list.empty() ? "" : " ") + user;
    }
    const std::string deviceGroup = GroupName(st.st_gid);
    if (!outside.empty())
        r.Fail(what,
               "operators not in " + deviceGroup +
                   ", the group of the device, who may not open it: " + outside,
               "as root: usermod -aG " + deviceGroup + " USER for each of them, then log in again");
    if (!inside.empty())
        r.Fail(what, "operators in " + deviceGroup + " who may not open it all the same: " + inside,
               "let the group read and write the device (ls -l " + device +
                   "; a udev rule gives it its group and mode)");
    if (outside.empty() && inside.empty())
        r.Ok(what, "every operator may open it (" + allowed + ")");
}

// Declared ahead because CheckNetworkLine and CheckDevice both end with it.
void SurveyTerminals(Report& r, int port, const PortUse& use, const std::string& what,
                     uint16_t delay);

// The sub-code of the terminal's idle state from one more poll (acknowledging
// nothing): 0 standing by, else the fault it reports; -1 for no idle reply.
int IdleSubCode(TCvComm& line, const Terminal& t, uint16_t delay) {
    // Exchange works with the fields as they stand, so they are all set again for each terminal.
    // The speed is not among them: the caller has to have opened the line and set its Baud.
    line.Command = cmdPoll;
    line.HeadLen = kHeadLen;
    line.Station = static_cast<uint16_t>(t.station);
    line.BusAddress = t.busAddress;
    uint8_t request[kPollRequestLen];
    BuildPollPayload(request, kNoRecord, 0);
    uint8_t head[kHeadLen];
    uint8_t payload[kPollReplyLen] = {};
    if (!line.Exchange(request, kPollRequestLen, head, payload, kPollReplyLen, delay)) return -1;
    // The first byte is the state, the second its sub-code. In any state but idle the second byte
    // is not taken for a fault, hence -1.
    return payload[0] == stateIdle ? payload[1] : -1;
}

// The idle sub-codes as the window names them.
std::string TerminalFaultName(int code) {
    // Called for codes above 0 only. A 0, which means standing by, would end up in the default
    // branch and be called an unknown fault.
    switch (code) {
        case 1:
            return "in alarm (设备报警)";
        case 2:
            return "with a parameter error (参数错误)";
        case 8:
            return "with a loss-list error (挂失错误)";
        default:
            return "in an unknown fault (sub-code " + std::to_string(code) + ", 未知错误)";
    }
}

// How long a network line's connection may take to be made, for check.
constexpr unsigned kConnectWaitMs = 8000;

// The sink is a plain function whose parameters have no place for an object of the caller's, so
// the reason for a refusal reaches CheckRs485 through this variable. Other line events are let
// pass.
std::string g_rs485Refusal;
void NoteRs485Refusal(uint16_t, LineEvent event, const std::string&, const std::string& why) {
    if (event == LineEvent::rs485Refused) g_rs485Refusal = why;
}

// A local line's RS-485 values: sound, and taken by the driver as the service sets them.
void CheckRs485(Report& r, int port, const std::string& device, uint32_t baud) {
    // Ports are counted from 0 inside and from 1 in names: index 2 is COM3. The other checks build
    // their names in the same way.
    const std::string name = "COM" + std::to_string(port + 1);
    const PortStoreSettings s = ReadPortSettings(static_cast<uint16_t>(port));
    const std::string what = name + " RS-485";
    const std::string fault = Rs485StoreFault(s);
    // A line that uses no RS-485 mode gets no line of output at all. The fault is part of the
    // condition so that a faulty setting is reported even where the mode is empty or "off".
    if (fault.empty() && (s.rs485Mode.empty() || s.rs485Mode == "off")) return;
    const std::string mend = "subsidy-setup port " + name + " " + device +
                             " --rs485 off (an adapter that switches by itself), or "
                             "rts-on-send or rts-after-send";
    if (!fault.empty()) {
        r.Fail(what, fault + ": the service opens the line without RS-485 mode", mend);
        return;
    }
    // Cleared first, or the refusal of a port checked earlier would be reported for this one. The
    // sink is in place only while this one open runs and is taken out again before the result is
    // judged.
    g_rs485Refusal.clear();
    SetLineEventSink(&NoteRs485Refusal);
    // Opened through the terminal library, because the port's stored RS-485 values come into play
    // there; the OpenLine call in CheckDevice is given only the device and the speed.
    const uint16_t code = Open_Com(static_cast<uint16_t>(port), baud);
    SetLineEventSink(nullptr);
    Close_Com(static_cast<uint16_t>(port));
    if (!g_rs485Refusal.empty())
        r.Fail(what, g_rs485Refusal, mend);
    else if (code == kmOk)
        r.Ok(what, s.rs485Mode + ", taken by the driver");
}

// A port whose line is a serial device server on the network: whether it connects, the
// speed an RFC 2217 server confirmed, and one poll's time there and back.
void CheckNetworkLine(Report& r, int port, const PortUse& use, uint16_t delay) {
    const std::string name = "COM" + std::to_string(port + 1);
    const uint16_t index = static_cast<uint16_t>(port);
    const std::string address = ReadPortSettings(index).path;
    const std::string what = name + " " + address;
    const Terminal& first = use.terminals.front();
    const std::string serves =
        "stations " + JoinNumbers(use.Stations()) + " at " + std::to_string(first.baud) + " baud";
    kmline::LineAddress parsed;
    std::string why;
    // The parsed form serves the checks here: it gives the reason for a refusal, and its kind
    // decides the advice and whether a confirmed speed can be asked for. The connection itself is
    // opened by port index.
    if (!kmline::ParseLineAddress(address, parsed, why)) {
        r.Fail(what, "is no line address (" + serves + "): " + why,
               "subsidy-setup port " + name + " tcp://HOST:PORT or rfc2217://HOST:PORT");
        return;
    }
    TCvComm line(index);
    line.Baud = first.baud;
    // This only sets the connection going; whether it came about is told by AwaitLine, which waits
    // up to 8 seconds and leaves the reason in text. That is why the result of OpenPort is not
    // looked at.
    line.OpenPort();
    std::string text;
    if (AwaitLine(index, kConnectWaitMs, &text) != kmOk) {
        r.Fail(what, "does not connect (" + serves + "): " + text,
               parsed.kind == kmline::LineKind::rfc2217
                   ? "check that the device server is on and reachable, and that this port "
                     "of it speaks RFC 2217 (raw TCP: tcp://)"
                   : "check that the device server is on and reachable, and the port number");
        Close_Com(index);
        return;
    }
    // From here text gathers the parts of a single ok line, printed once the poll is done. A
    // failure about the speed is therefore printed before the line that says the port connects.
    text = "connects (" + serves + ")";
    // Only RFC 2217 carries line settings to the server and its answer back; over raw TCP there is
    // no speed to confirm.
    if (parsed.kind == kmline::LineKind::rfc2217) {
        const uint32_t confirmed = ConfirmedLineSpeed(index);
        text += ", the server confirmed " + std::to_string(confirmed) + " baud";
        if (confirmed != first.baud)
            r.Fail(name + " line speed",
                   "the server set " + std::to_string(confirmed) + " baud, not " +
                       std::to_string(first.baud),
                   "check the device server's settings for this port");
    }
    // One poll as the service sends it, without the pause before its reply: the time is
    // the line's, the network's and the server's.
    const auto start = std::chrono::steady_clock::now();
    // One poll and a delay of 0, where SurveyTerminals later uses kSurveyPolls and the configured
    // delay: a pause would be counted in the time measured here.
    const StrictCheckSurvey one =
        SurveyStrictCheck(line, static_cast<uint16_t>(first.station), first.busAddress, 1, 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Each byte takes ten bits on the line, with its start and stop bit, and the factor 1000 for
    // milliseconds makes that 10000 / baud per byte: about 0.52 ms at 19200 baud, so 100 bytes
    // take about 52 ms. Request and reply are both counted.
    const double lineMs = (2 + kHeadLen + kPollRequestLen + ReplyLength(kHeadLen, kPollReplyLen)) *
                          10000.0 / first.baud;
    char round[120];
    std::snprintf(round, sizeof round, "%.1f ms (%.1f ms of it the line's own time)", ms, lineMs);
    if (one.replies)
        text += ", one poll of station " + std::to_string(first.station) + " there and back in " +
                round;
    else
        text += ", station " + std::to_string(first.station) + " did not answer one poll";
    // Given up before SurveyTerminals, which opens the port again with a TCvComm of its own.
    Close_Com(index);
    r.Ok(what, text);
    SurveyTerminals(r, port, use, what, delay);
}

void CheckDevice(Report& r, int port, const PortUse& use, uint16_t delay) {
    // A network address has no device file, so the tests below for existence, type and rights
    // would all miss the point.
    if (kmline::IsNetworkAddress(ReadPortSettings(static_cast<uint16_t>(port)).path))
        return CheckNetworkLine(r, port, use, delay);
    const std::string name = "COM" + std::to_string(port + 1);
    const std::string device = ReadPortSettings(static_cast<uint16_t>(port)).path;
    const std::string what = name + " " + device;
    const uint32_t baud = use.terminals.front().baud;
    const std::string serves =
        "stations " + JoinNumbers(use.Stations()) + " at " + std::to_string(baud) + " baud";
    // stat follows symbolic links, so a stable name that udev gives an adapter is judged by the
    // device it leads to. The record is kept for its group, which the advice and
    // CheckOperatorsOpen need.
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        r.Fail(what, "does not exist (" + serves + ")",
               "plug in the adapter, or name its device: subsidy-setup port " + name + " DEVICE");
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        r.Fail(what, "is not a serial device (" + serves + ")",
               "subsidy-setup port " + name + " DEVICE");
        return;
    }
    // Opened directly before the terminal library gets its turn, because this status tells a held
    // line, refused settings, a missing device and missing rights apart, and each of them has a
    // remedy of its own.
    const kmline::OpenResult o = kmline::OpenLine(device, baud);
    switch (o.status) {
        case kmline::OpenStatus::ok:
            // Closed at once, since the open was exclusive: the attempts in the operators' names,
            // the RS-485 check and the survey each open the device again and need it free.
            kmline::CloseLine(o.fd);
            break;
        case kmline::OpenStatus::busy:
            r.Fail(what, "is held by another program (" + serves + ")",
                   "end the program that holds it (fuser -v " + device +
                       " names it; the service itself holds its lines while it runs)");
            return;
        case kmline::OpenStatus::setupFailed:
            r.Fail(what,
                   "refuses the line settings (" + serves + "): " + std::strerror(o.errnoValue),
                   "check the roster's line speed (slBaudRate) and the adapter");
            return;
        case kmline::OpenStatus::noDevice:
            r.Fail(
                what, std::string("cannot be opened: ") + std::strerror(o.errnoValue),
                "plug in the adapter, or name its device: subsidy-setup port " + name + " DEVICE");
            return;
        case kmline::OpenStatus::otherFailure:
            r.Fail(what,
                   "this user may not open it (" + std::string(std::strerror(o.errnoValue)) + ")",
                   o.errnoValue == EACCES || o.errnoValue == EPERM
                       ? "as root: usermod -aG " + GroupName(st.st_gid) + " " + UserName() +
                             ", then log in again"
                       : "check the device");
            return;
    }
    r.Ok(what, "opened exclusively by this user (" + serves + ")");
    // The operators run the service, not whoever runs this check.
    if (::geteuid() == 0) CheckOperatorsOpen(r, what, device, st);
    CheckRs485(r, port, device, baud);
    SurveyTerminals(r, port, use, what, delay);
}

// Each terminal of the port polled a few times, as the service polls it (nothing
// acknowledged, no card served): does it answer, and do its replies pass the strict
// reply check that the port's COM<n>Check may switch on?
void SurveyTerminals(Report& r, int port, const PortUse& use, const std::string& what,
                     uint16_t delay) {
    const std::string name = "COM" + std::to_string(port + 1);
    const PortStoreSettings settings = ReadPortSettings(static_cast<uint16_t>(port));
    // The line is opened once and shared by all terminals of the port; both ways out of the
    // function close it again. The first terminal's speed serves for opening, and the loop sets
    // each terminal's own.
    TCvComm line(static_cast<uint16_t>(port));
    line.Baud = use.terminals.front().baud;
    // A network line's connection is made in the background: it is waited for.
    const uint16_t opened =
        line.OpenPort() ? AwaitLine(static_cast<uint16_t>(port), kConnectWaitMs) : line.ErrorCode;
    if (opened != kmOk) {
        char text[100];
        GetError(opened, text);
        r.Fail(what, std::string("the terminal library cannot open it: ") + text,
               "check the device");
        // A network line may still be trying to connect when the wait runs out, so the port is
        // closed on this path too.
        Close_Com(static_cast<uint16_t>(port));
        return;
    }
    std::vector<int64_t> silent, failing;
    std::string lastError, fault, faults;
    unsigned replies = 0;
    for (const Terminal& t : use.terminals) {
        // The roster keeps a speed per terminal, so stations on one port may differ; the speed has
        // to be right before the first poll goes out.
        line.Baud = t.baud;
        const StrictCheckSurvey s = SurveyStrictCheck(line, static_cast<uint16_t>(t.station),
                                                      t.busAddress, kSurveyPolls, delay);
        // Asked only of a terminal that has answered, as a silent one would just cost another
        // wait. Of the results, 0 means standing by and -1 that no idle reply came; only a code
        // above 0 is a fault to report.
        if (s.replies > 0) {
            const int code = IdleSubCode(line, t, delay);
            if (code > 0)
                faults += (faults.empty() ? "" : ", ") + std::to_string(t.station) + " " +
                          TerminalFaultName(code);
        }
        replies += s.replies;
        if (s.replies == 0) {
            silent.push_back(t.station);
            // Overwritten by each silent station, so the message names all of them but gives the
            // reason of the last one only. The fault of the strict check is kept in the same way.
            lastError = s.lastError;
        }
        if (s.failing) {
            failing.push_back(t.station);
            fault = ReplyFaultName(s.lastFault);
        }
    }
    Close_Com(static_cast<uint16_t>(port));

    if (!silent.empty())
        r.Fail(what, "no answer from stations " + JoinNumbers(silent) + " (" + lastError + ")",
               "check that they are on and wired, and their bus address (slDescription) and "
               "line speed (slBaudRate) in the roster");
    if (!faults.empty())
        r.Fail(what, "terminals that report a fault: station " + faults,
               "see to each of them at the terminal (its display says what is wrong); the "
               "service serves no card there until it is cleared");
    const std::string check = name + " reply check";
    const std::string mode = settings.strictCheck ? "strict" : "none";
    // The verdict rests on two facts: whether the strict check is on and whether a reply failed
    // it. Only both together are a failure, because the service would then refuse those replies.
    // Failing replies with the check off are in order, with a word against switching it on;
    // passing replies with it off bring the advice that it can be. Without any reply nothing is
    // known, so the line is skipped.
    if (replies == 0) {
        r.Skip(check, mode + ": no terminal answered");
    } else if (!failing.empty() && settings.strictCheck) {
        r.Fail(check,
               "strict, but the replies of stations " + JoinNumbers(failing) + " fail it (" +
                   fault + "): the service refuses them",
               "subsidy-setup port " + name + " " + settings.path + " --check none");
    } else if (!failing.empty()) {
        r.Ok(check, "none, and so it stays: the replies of stations " + JoinNumbers(failing) +
                        " would fail the strict check (" + fault + ")");
    } else if (settings.strictCheck) {
        r.Ok(check, "strict, and every reply passes it");
    } else {
        r.Ok(check,
             "none; every reply passes the strict check, which can be switched on: "
             "subsidy-setup port " +
                 name + " " + settings.path + " --check strict");
    }
}

void CheckRoster(Report& r, Connected& db, int64_t clientNo, uint16_t delay) {
    // Client number 0 goes through; only the negative mark from CheckWorkstation stops here.
    if (!db.ok || clientNo < 0) {
        r.Skip("terminals", "the roster needs the connection and the client number");
        return;
    }
    // Keyed by port index, so the ports are checked in rising order and the terminals of one port
    // are handled together, wherever their rows stand in the roster.
    std::map<int, PortUse> ports;
    std::vector<std::string> outOfRange, badSpeed;
    size_t count = 0;
    try {
        sql::ResultSet rs =
            db.connection.Query(sql::queries::Roster(kSystemNo, static_cast<int>(clientNo)));
        // Counts every row, also those the loop leaves out. With three rows, one of them on an
        // invalid port and two on COM1, the line reads "3 on 1 port" and the third station is
        // named in a failure after it.
        count = rs.RowCount();
        for (size_t row = 0; row < rs.RowCount(); ++row) {
            const int64_t station = rs.Field(row, "slStationNo").AsInteger();
            const int64_t com = rs.Field(row, "slCom485").AsInteger();
            const int64_t baud = rs.Field(row, "slBaudRate").AsInteger();
            // The column holds the index, so 2 stands for COM3 and 9 is refused. The port is
            // tested before the speed, so a row with both values wrong is listed only under its
            // port.
            if (!IsPortIndex(com)) {
                outOfRange.push_back(std::to_string(station) + " (" + std::to_string(com) + ")");
                continue;
            }
            // The service serves no row whose line speed a line cannot be set to.
            if (!IsLineSpeed(baud)) {
                badSpeed.push_back(std::to_string(station) + " (" + std::to_string(baud) + ")");
                continue;
            }
            Terminal t;
            t.station = station;
            t.busAddress = static_cast<uint16_t>(rs.Field(row, "slDescription").AsInteger());
            t.baud = static_cast<uint32_t>(baud);
            ports[static_cast<int>(com)].terminals.push_back(t);
        }
    } catch (const std::exception& e) {
        r.Fail("terminals", std::string("reading the roster failed: ") + e.what(),
               "check the database's table ComStationList");
        return;
    }
    if (count == 0) {
        r.Fail("terminals",
               "ComStationList holds no subsidy terminal (system 1, kind 3) of client " +
                   std::to_string(clientNo),
               db.embedded ? "add them: subsidy-setup terminal add STATION --address A --port "
                             "COMn --speed BAUD"
                           : "enter this PC's terminals in the card system");
        return;
    }
    r.Ok("terminals", std::to_string(count) + " on " + std::to_string(ports.size()) +
                          (ports.size() == 1 ? " port" : " ports"));
    if (!outOfRange.empty()) {
        std::string list;
        for (const auto& s : outOfRange) list += (list.empty() ? "" : ", ") + s;
        r.Fail("terminals", "stations with a port index outside 0 to 8 (COM1 to COM9): " + list,
               "correct slCom485 of these stations");
    }
    if (!badSpeed.empty()) {
        std::string list;
        for (const auto& b : badSpeed) list += (list.empty() ? "" : ", ") + b;
        r.Fail("terminals", "stations with a line speed no line can be set to: " + list,
               "correct slBaudRate of these stations (for example 19200)");
    }
    // Only ports with at least one usable terminal are in the map; a port that no roster row names
    // is not opened, even if the store has settings for it.
    for (const auto& [port, use] : ports) CheckDevice(r, port, use, delay);
}

void CheckProgramFolder(Report& r, const std::string& service) {
    if (::access(service.c_str(), X_OK) != 0) {
        r.Fail("program", "no service at " + service + " that this user may run",
               "install the package, or give --service PATH");
        return;
    }
    // Taken from the path of the log rather than from that of the service, because the installed
    // service keeps its files in another folder than its executable.
    const std::string folder = FolderOf(ServiceFilePath(service, ".log"));
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        r.Fail("program",
               "this user may not write " + folder +
                   ", where the service keeps its event log and settings file: it stops at "
                   "start",
               AddToOperators());
        return;
    }
    // A file that does not exist yet is no failure: the folder has just been found writable, so it
    // can be made there. An existing one must grant both reading and writing, whatever the folder
    // allows.
    for (const char* ext : {".log", ".ini"}) {
        const std::string file = ServiceFilePath(service, ext);
        if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0) {
            r.Fail("program", "this user may not write " + file,
                   "as root: chgrp " + g_operators + " " + file + " && chmod 660 " + file);
            return;
        }
    }
    r.Ok("program", service + ": this user may write its event log and settings file in " + folder);
}

// The service sets the PC's clock when the server's date differs. An operator's
// process may do that only through the file capability cap_sys_time on the executable
// (permitted and effective, since the service does not raise capabilities itself).
void CheckClock(Report& r, const std::string& service) {
    const std::string mend = "as root: setcap cap_sys_time+ep " + service;
    const std::string without =
        "the service cannot set the PC's clock when the server's date differs; it then logs "
        "\"设置本机的时间错误\" and goes on";
    // Room for the longest form of the attribute: a 4-byte header, two pairs of 4-byte permitted
    // and inheritable words, and a 4-byte root user id, 24 bytes in all. The form without the user
    // id has 20.
    uint8_t raw[24] = {};
    const ssize_t n = ::getxattr(service.c_str(), "security.capability", raw, sizeof raw);
    if (n < 0) {
        // ENOTSUP comes from a file system that cannot hold the attribute, so setcap would not
        // help there and another remedy is given. ENODATA means only that nothing has been set on
        // this file.
        if (errno == ENOTSUP)
            r.Fail("clock",
                   "the file system of " + service + " keeps no file capabilities: " + without,
                   "keep the PC's date right by other means (an NTP client such as "
                   "systemd-timesyncd)");
        else if (errno == ENODATA)
            r.Fail("clock", service + " has no cap_sys_time: " + without, mend);
        else
            r.Fail("clock",
                   "cannot read the capabilities of " + service + ": " + std::strerror(errno),
                   mend);
        return;
    }
    // The words of the attribute are little-endian on every machine, so they are put together byte
    // by byte. Each byte is widened to uint32_t before the shift; as an int, a byte of 0x80 or
    // more shifted by 24 would not fit.
    auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(raw[at]) | static_cast<uint32_t>(raw[at + 1]) << 8 |
               static_cast<uint32_t>(raw[at + 2]) << 16 | static_cast<uint32_t>(raw[at + 3]) << 24;
    };
    // The word at offset 0 holds the revision and, in its lowest bit, the effective flag; the word
    // at 4 is the low half of the permitted set, where bit 25 lies. A value shorter than 12 bytes,
    // the header and one pair of words, counts as having neither.
    const bool effective = n >= 12 && (le32(0) & 0x000001);
    const bool permitted = n >= 12 && (le32(4) & (1u << kCapSysTime));
    if (!effective || !permitted) {
        r.Fail("clock", service + " has capabilities, but not cap_sys_time+ep: " + without, mend);
        return;
    }
    struct statvfs fs {};
    // The capability on the file is not enough, as the kernel passes over it when a program is
    // started from a nosuid mount. If statvfs itself fails, the verdict rests on the attribute
    // alone.
    if (::statvfs(service.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) {
        r.Fail("clock",
               service +
                   " has cap_sys_time, but its file system is mounted nosuid, which "
                   "ignores it: " +
                   without,
               "mount it without nosuid, or keep the date right by NTP");
        return;
    }
    r.Ok("clock", service + " may set the PC's clock (cap_sys_time)");
}

}  // namespace

// Settles who is asking before anything is looked at, since each later line speaks for this user.
// The steps then build on each other: the connection feeds the workstation check, and both feed
// the roster check. The program and clock checks depend on neither and run whatever came before.
// The result is 0 only when no failure was printed.
int RunCheck(const Args& args) {
    OptionTable options;
    options.withValue = {"--service", "--operators"};
    const Arguments a(args, options);
    if (a.Help()) {
        std::cout << CommandHelp("check");
        return 0;
    }
    const std::string service = a.Value("--service").value_or(kInstalledService);
    // The installed service keeps its files in the folder built into it; any other
    // (a copy in a folder of its own, a build's) beside itself.
    SetServiceFilesFolder(service == kInstalledService ? kServiceFilesDir : "");
    g_operators = a.Value("--operators").value_or(kOperatorsGroup);
    const group* ops = ::getgrnam(g_operators.c_str());
    // A group the caller named and that does not exist is a mistake in the command, so it is
    // thrown as bad usage. If the default group is missing, that is a finding about the PC and is
    // reported as a failure.
    if (!ops && a.Value("--operators"))
        throw UsageError("--operators: there is no group \"" + g_operators + "\" on this PC");

    Report report;
    // Every later line speaks for this user, who would not run the service.
    if (!ops) {
        report.Fail("operators",
                    "there is no group " + g_operators +
                        ", the group of the users who run the "
                        "service",
                    "install the package, or give --operators GROUP");
        std::cout.flush();
        return 1;
    }
    // Root passes without being a member; to make up for it, CheckDevice then also tries each
    // local device in the operators' names.
    if (::geteuid() != 0 && !InGroup(ops->gr_gid)) {
        report.Fail("operators",
                    "this user (" + UserName() + ") is not in the operators' group " + g_operators +
                        " and may not run the service; check speaks for the user "
                        "who runs it and stops here",
                    AddToOperators() + ", or run check as an operator");
        std::cout.flush();
        return 1;
    }
    CheckStore(report);
    Connected db;
    CheckConnection(report, db);
    const int64_t clientNo = CheckWorkstation(report, db);
    CheckRoster(report, db, clientNo, DelayWriteOf(service));
    CheckProgramFolder(report, service);
    CheckClock(report, service);
    std::cout.flush();
    return report.Failures() == 0 ? 0 : 1;
}
