/*
 * Carries out the connection, port, workstation, create-database and show commands of the
 * subsidy-setup tool, and finds the help text of a command by its name. Each Run function parses
 * its arguments against its own option table, answers a help request, and returns 0 on success;
 * failures leave as exceptions, UsageError for a bad command line and SetupError for a password,
 * file or store that will not do. The writing commands check what they can before they change
 * anything, because a file, a database and the store cannot be changed in one step. They meet in
 * the store at StorePath(): connection, port and workstation each write their own key,
 * create-database may write the connection too, and show reads them back. Connections go through
 * StoreConnection from both commands that write one, so both get the same check by reading back.
 */
#include "setup_commands.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>

#include "arguments.h"
#include "data_module/connection_settings.h"
#include "data_module/password_codec.h"
#include "data_module/workstation_identity.h"
#include "database/database.h"
#include "database/embedded.h"
#include "link/network_line.h"
#include "link/terminal_library.h"
#include "password_input.h"
#include "platform/gbk.h"
#include "platform/text_file.h"
#include "service_files/ini_file.h"
#include "setup_store.h"
#include "site_paths.h"
#include "target_files.h"

namespace {

// The store keeps the first 16 bytes of a password's GBK form and nothing after.
constexpr size_t kMaxPasswordBytes = 16;
// The upper limit of both time-outs. It has five digits, which is why TimeoutMs takes no text
// longer than that.
constexpr int kMaxTimeoutMs = 60000;

// Built once, on the first call, and shared afterwards. The CORVANE_ names between the pieces are
// macros that must expand to string literals, since the compiler joins them with the text beside
// them. A command without an entry here gets its text from another source in CommandHelp.
const std::map<std::string, std::string>& HelpTexts() {
    static const std::map<std::string, std::string> texts = {
        {"connection",
         "usage: subsidy-setup connection --provider P --server S --database D --user U\n"
         "                                [--windows-auth] [--empty-password] [--encrypt MODE]\n"
         "Writes the database connection into the store.\n"
         "  --provider P    \"SQLite\" for the embedded database, or a SQL Server provider:\n"
         "                  SQLOLEDB.1, SQLNCLI11.1, MSOLEDBSQL.1, ... (any other is\n"
         "                  refused)\n"
         "  --server S      SQL Server: host, host\\instance or host,port;\n"
         "                  SQLite: the absolute path of the database file\n"
         "  --database D    the database (catalog) on the server, for example Corvane\n"
         "  --user U        the SQL Server login\n"
         "  --windows-auth  log in as the operator's own account (Kerberos) instead of\n"
         "                  the login; no password is asked\n"
         "  --empty-password  store the login without a password; none is asked\n"
         "  --encrypt MODE  off, request or require: encryption of the server connection\n"
         "The password is read from standard input when it is not a terminal (its first\n"
         "line), else asked twice without echo. It is never taken from the command line\n"
         "and is stored enciphered, as the service stores it. An empty password, or an\n"
         "empty standard input, is refused. The embedded database asks for none.\n"},
        {"port",
         "usage: subsidy-setup port COMn (DEVICE | tcp://HOST:PORT | rfc2217://HOST:PORT)\n"
         "                          [--echo] [--check none|strict]\n"
         "                          [--reply-timeout MS] [--byte-timeout MS] [--force]\n"
         "                          [--rs485 MODE] [--rs485-delay-before MS]\n"
         "                          [--rs485-delay-after MS] [--net-delay MS]\n"
         "Names the line of a port (COM1 to COM9; the roster's port index 0 is COM1): a\n"
         "serial device, or a serial device server on the network, as raw TCP (the\n"
         "server's own line speed) or RFC 2217 (the service sets the roster's speed).\n"
         "HOST is a name, an IPv4 address or an IPv6 address in brackets.\n"
         "  --echo               the adapter hears its own requests (half duplex)\n"
         "  --check strict       refuse replies whose header or check bytes are wrong;\n"
         "                       none (as without the value): look at the first byte\n"
         "  --reply-timeout MS   time for the first byte of a reply, 1 to 60000 ms\n"
         "  --byte-timeout MS    time for each further byte, 1 to 60000 ms\n"
         "  --force              store a DEVICE that is no serial line all the same\n"
         "  --rs485 MODE         a local line's direction control by the driver: off (the\n"
         "                       adapter switches by itself), rts-on-send or\n"
         "                       rts-after-send (RTS high, or low, while sending)\n"
         "  --rs485-delay-before MS, --rs485-delay-after MS\n"
         "                       RTS switched that long before and after sending, 0 to 100\n"
         "  --net-delay MS       a network line's allowance for the network and the\n"
         "                       server, added to its time-outs, 0 to 1000 (default 30)\n"
         "The two time-outs apply to every port; without them the line speed sets them.\n"
         "A folder, a plain file or a device without line settings (/dev/null) is\n"
         "refused unless --force is given; a device that is not there yet (an adapter not\n"
         "plugged in) is stored with a note.\n"},
        {"workstation",
         "usage: subsidy-setup workstation NAME [--file PATH]\n"
         "Writes this PC's workstation name (its ClientName in the card system's table\n"
         "ComClient) into the workstation settings file and points the store at it.\n"
         "  --file PATH   the workstation settings file (default: the one the store\n"
         "                names, else workstation.ini beside the store; run as root,\n"
         "                only workstation.ini beside the store or the file --file names)\n"
         "An existing file must be an INI file: anything else is refused, and so is, run\n"
         "as root, a symbolic link or a file with other names.\n"},
        {"create-database",
         "usage: subsidy-setup create-database FILE [--sample] [--use] [--replace]\n"
         "                                     [--operators GROUP]\n"
         "Builds an embedded (SQLite) database with the service's tables and procedures.\n"
         "  --sample    with the sample data (workstation DEMO-PC, eight terminals on\n"
         "              COM1, cards 1001 to 1007)\n"
         "  --use       write the connection to it into the store\n"
         "  --replace   build it even where FILE exists (the old database is lost); an\n"
         "              existing file that is no SQLite database is refused\n"
         "  --operators GROUP  the group of the users who run the service (default\n"
         "              " CORVANE_OPERATORS_GROUP "): a warning says what to do when it may not\n"
         "              write the database or its folder\n"
         "Without --sample the database holds no workstation and no terminal: add them with\n"
         "subsidy-setup client add and subsidy-setup terminal add.\n"},
        {"show",
         "usage: subsidy-setup show\n"
         "Shows the settings as the service will read them; the password only as set or\n"
         "not set. A store that is missing or that this user may not read: exit code 1.\n"},
        {"check",
         "usage: subsidy-setup check [--service PATH] [--operators GROUP]\n"
         "Checks what the service would meet at start, without starting it: the store,\n"
         "the connection, this workstation's client number, its terminals and their\n"
         "devices, whether each terminal answers and passes the strict reply check (each\n"
         "is polled three times; no card is served), the folder of the service's event\n"
         "log and settings file and the right to set the clock. One line each, \"ok\" or\n"
         "what is wrong and how to mend it. Exit code 0 when all is well, 1 when\n"
         "something is not. Stop the service first: it holds its lines.\n"
         "  --service PATH      the service's executable (default " CORVANE_PROGRAM_DIR
         "/subsidy-service,\n"
         "                      whose files are in " CORVANE_SERVICE_FILES_DIR "; any other\n"
         "                      keeps them beside itself)\n"
         "  --operators GROUP   the group of the users who run the service "
         "(default " CORVANE_OPERATORS_GROUP ");\n"
         "                      run as root, check opens each line as each of its\n"
         "                      members and names those who may not; a user outside\n"
         "                      it is told so, and check stops there\n"
         "A terminal that reports a fault (an alarm, a parameter error) is named.\n"},
    };
    return texts;
}

// True means the help was printed and the caller must return at once. The Run functions call it
// straight after parsing, before they look at a value or the store, so help works without the
// required options and changes nothing.
bool Help(const std::string& command, const Arguments& a) {
    if (!a.Help()) return false;
    std::cout << CommandHelp(command);
    return true;
}

// Tells a missing option from one given with an empty value, so that the message fits the mistake.
// What comes back is never empty, but is otherwise unchecked: its form is for the caller to test.
std::string Required(const Arguments& a, const std::string& option) {
    auto v = a.Value(option);
    if (!v) throw UsageError(option + " is required");
    if (v->empty()) throw UsageError(option + " must not be empty");
    return *v;
}

// A text the store keeps and the service reads back exactly as given.
void CheckStoredText(const std::string& what, const std::string& text) {
    if (HasControl(text)) throw UsageError(what + " holds a control character or line break");
    if (HasEdgeBlanks(text))
        throw UsageError(what + " begins or ends with a blank, which reading it back drops");
}

// The stored-text check comes first, so a path with a blank in front is reported for the blank and
// not as a relative path. Whether the path exists is not looked at; callers that care do so
// themselves.
void CheckAbsolutePath(const std::string& what, const std::string& path) {
    CheckStoredText(what, path);
    if (path.empty() || path[0] != '/')
        throw UsageError(what +
                         " must be an absolute path (the service does not start in a "
                         "known folder)");
}

// host, host\instance or host,port, as the server box of the data-server dialog takes
// them. The checks keep out what would not name a server at all.
void CheckServerName(const std::string& server) {
    CheckStoredText("--server", server);
    // The message quotes only the first of these characters that occurs, even when there are
    // several.
    const auto bad = server.find_first_of(" ;=\"'{}");
    if (bad != std::string::npos)
        throw UsageError("--server holds \"" + server.substr(bad, 1) +
                         "\": give host, host\\instance or host,port");
    const size_t comma = server.find(',');
    const size_t slash = server.find('\\');
    if (comma != std::string::npos && slash != std::string::npos)
        throw UsageError("--server: give either host\\instance or host,port, not both");
    // At most one separator is left here. With neither, cut is npos and substr takes the whole
    // text as host. For "db1,1433" the comma is at 3, so the host is "db1" and the port "1433";
    // for "db1\main" the host is "db1".
    const size_t cut = comma != std::string::npos ? comma : slash;
    const std::string host = server.substr(0, cut);
    if (host.empty()) throw UsageError("--server names no host");
    // A separator at the very end leaves nothing after it: in "db1\" the slash is at 3 and the
    // size is 4, so 3 + 1 >= 4 refuses it.
    if (slash != std::string::npos && slash + 1 >= server.size())
        throw UsageError("--server: the instance after \"\\\" is missing");
    if (comma != std::string::npos) {
        const std::string port = server.substr(comma + 1);
        // The length and digit tests guard the std::stoi calls below, which would throw on an
        // empty text or a number too large for int. "0" and "65536" pass here and are refused by
        // the range; a second comma, as in "db1,14,33", fails here because the port text is then
        // "14,33".
        const bool digits = !port.empty() && port.size() <= 5 &&
                            port.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
            throw UsageError("--server: the port after \",\" must be 1 to 65535");
    }
}

// Throws SetupError and not UsageError, as the password does not come from the command line. It
// must run before StoreConnection: the messages promise that nothing was stored. An empty password
// passes here; RunConnection refuses that case itself.
void CheckPassword(const std::string& password) {
    if (HasControl(password))
        throw SetupError("the password holds a control character; nothing was stored");
    // Tested before the conversion below, so that the length is measured on a text that GBK can
    // hold in full.
    if (!FitsGbk(password))
        throw SetupError(
            "the password holds a character that GBK cannot hold; nothing was "
            "stored");
    // The length counts in GBK bytes, not in characters or UTF-8 bytes. Eight Chinese characters
    // take 16 bytes and pass, although they are 24 bytes in UTF-8; nine take 18 and are refused.
    if (Utf8ToGbk(password).size() > kMaxPasswordBytes)
        throw SetupError(
            "the store keeps at most 16 bytes of a password (a Chinese character "
            "takes two); nothing was stored");
    if (HasEdgeBlanks(password))
        throw SetupError(
            "the password begins or ends with a blank, which the service drops "
            "when it reads it back; nothing was stored");
}

// Never returns 0, and RunPort relies on that: it uses 0 for an option that was not given. Leading
// zeros are accepted, so "00500" gives 500. The five-digit limit keeps std::stoi from overflowing;
// "99999" is converted and then refused by the range.
int TimeoutMs(const std::string& option, const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(text) < 1 || std::stoi(text) > kMaxTimeoutMs)
        throw UsageError(option + " must be a whole number of ms from 1 to " +
                         std::to_string(kMaxTimeoutMs));
    return std::stoi(text);
}

// Why DEVICE can be no serial line, or empty: a folder, a plain file, a device that
// has no line settings (/dev/null). A device that is not there yet (an adapter not
// plugged in) is none of these, nor is one that cannot be opened now (held by the
// service, or not this user's to open): what is known of it does not refuse it.
std::string DeviceRefusal(const std::string& device) {
    struct stat st {};
    // stat follows symbolic links, so a link to a serial device is judged by the device it leads
    // to.
    if (::stat(device.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return device + " is a folder, not a serial device";
    if (S_ISREG(st.st_mode)) return device + " is a plain file, not a serial device";
    // Block devices, pipes and sockets end here. Only character devices are opened below, so this
    // command does not open a pipe, for instance, and disturb its other end.
    if (!S_ISCHR(st.st_mode)) return device + " is not a serial device";
    // O_NONBLOCK: a line without carrier must not hold the command.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    termios t{};
    // The real test: a character device such as /dev/null can be opened but has no terminal
    // settings, so tcgetattr fails on it. The result is kept in a variable because the descriptor
    // has to be closed before either return. The settings themselves are not used and nothing is
    // set on the line.
    const bool line = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    return line ? std::string()
                : device + " is a device without line settings, not a serial device";
}

// Compares the fields that SaveConnectionSettings is given, for the check in StoreConnection. A
// field added to ConnectionSettings has to be added here as well, or its loss in the store would
// go unnoticed. The Encrypt value is not part of the struct and is written separately by
// RunConnection.
bool SameSettings(const ConnectionSettings& a, const ConnectionSettings& b) {
    return a.DataSource == b.DataSource && a.InitialCatalog == b.InitialCatalog &&
           a.UserID == b.UserID && a.Password == b.Password && a.Provider == b.Provider &&
           a.IntegratedSecurity == b.IntegratedSecurity;
}

// Through the data module's own save routine and codec, so that what is stored is what
// the service stores; read back as the service reads it, so that a store that dropped
// the write is an error and not a silent success.
void StoreConnection(const ConnectionSettings& settings) {
    {
        // Nothing is written through this key. The block ends its life before
        // SaveConnectionSettings runs, so it is not still open while the data module works on the
        // same settings.
        RegKey key;
        OpenForWriting(key, kConnectionKeyPath);
    }
    try {
        SaveConnectionSettings(settings);
    } catch (const StoreError& e) {
        // The data module's StoreError becomes a SetupError here and at the read below, so the
        // commands that call this function need to deal with only one type of failure.
        throw SetupError(e.what());
    }
    ConnectionSettings back;
    bool found = false;
    try {
        found = PeekConnectionSettings(back);
    } catch (const StoreError& e) {
        throw SetupError(e.what());
    }
    // Both halves are needed: found is false when the store has no connection at all, and the
    // comparison catches a value that came back changed. At this point the write has already been
    // made, and the error does not undo it.
    if (!found || !SameSettings(back, settings))
        throw SetupError("the store " + StorePath() +
                         " did not keep the connection as written; check the file");
}

// Goes to standard output, so the password appears only as "empty" or "set". Keep it that way when
// adding fields.
std::string Describe(const ConnectionSettings& s) {
    return "Provider=" + s.Provider + ", Data Source=" + s.DataSource +
           ", Initial Catalog=" + s.InitialCatalog + ", User ID=" + s.UserID +
           ", Integrated Security=" + s.IntegratedSecurity + ", password " +
           (s.Password.empty() ? "empty" : "set");
}

// Every operator's service saves the terminals' records into the database, and SQLite
// writes its journal beside it: the operators' group must be able to write both. Why
// it cannot, with what to do; empty when it can.
std::string OperatorsCannotWrite(const std::string& path, const std::string& folder,
                                 const std::string& group, gid_t gid) {
    struct stat file {
    }, dir{};
    // If either of the two cannot be examined, the answer is the same as for no problem: the
    // result feeds a warning only, and there would be nothing definite to say.
    if (::stat(path.c_str(), &file) != 0 || ::stat(folder.c_str(), &dir) != 0) return {};
    // All the bits of a mask must be there, hence the comparison with the mask and not with zero.
    // A group file of mode 0640 has 040 of the wanted 060 and so does not count as writable.
    auto may = [gid](const struct stat& st, mode_t groupBits, mode_t otherBits) {
        return (st.st_gid == gid && (st.st_mode & groupBits) == groupBits) ||
               (st.st_mode & otherBits) == otherBits;
    };
    const bool fileOk = may(file, S_IRGRP | S_IWGRP, S_IROTH | S_IWOTH);
    // Creating a file in a folder takes write and search permission on the folder, so execute is
    // asked for here where the file needs read.
    const bool dirOk = may(dir, S_IWGRP | S_IXGRP, S_IWOTH | S_IXOTH);
    if (fileOk && dirOk) return {};
    // The text continues "may not write" in the message below, which is why the case where both
    // fail reads "nor its folder".
    const std::string what = !fileOk && !dirOk ? path + " nor its folder " + folder
                             : !fileOk         ? path
                                               : "the folder " + folder + " (for the journal)";
    // The proposed 2770 includes the setgid bit, so that files created in the folder later, such
    // as the journal, take the folder's group. It is also the kind of folder that SharedFolder
    // recognises.
    return "the operators' group " + group + " may not write " + what +
           ": their service could save no record of the terminals. Mend: chgrp " + group + " " +
           folder + " " + path + " && chmod 2770 " + folder + " && chmod 660 " + path +
           ", or build the database in the folder the operators share";
}

// The card system's two settings that the service reads at every start (the card
// type and the identifier mark), at the values it takes without them: a database
// without the rows would show an error box for each at every start.
void AddCardSystemDefaults(const std::string& path) {
    // sql::Text takes two texts for a statement; these statements are the same in both places.
    const auto same = [](const char* text) { return sql::Text{text, text}; };
    try {
        sql::Connection c;
        // The path is quoted because it becomes a value in a connection string, where a ";" in a
        // file name would otherwise end the value early.
        c.SetConnectionString("Provider=SQLite;Data Source=" +
                              sql::ConnectionString::QuoteValue(path));
        c.Open();
        // Both inserts leave existing rows alone, but their conditions differ: the card type is
        // added only when ComCardType has no row at all, while comconfig may hold other rows and
        // is searched for 'pmark' alone.
        c.Execute(
            same("insert into ComCardType (crdVersion, crdArithmetic) select 5, 0 where "
                 "not exists (select 1 from ComCardType)"));
        c.Execute(
            same("insert into comconfig (cfgname, cfgvalue) select 'pmark', '2' where not "
                 "exists (select 1 from comconfig where cfgname = 'pmark')"));
    } catch (const std::exception& e) {
        // The new database file stays behind after this error, and the message says so.
        // RunCreateDatabase is left before its --use step, so the store does not yet point at the
        // file, and a second attempt at the same path needs --replace.
        throw SetupError(std::string("the database was built, but its card settings were not "
                                     "written: ") +
                         e.what());
    }
}

// A folder that the site shares among its operators: setgid and group-writable.
bool SharedFolder(const std::string& dir) {
    // Files created in a setgid folder take the folder's group and not their creator's. That is
    // what lets RunCreateDatabase open the file to its group with mode 0660. A folder that cannot
    // be examined counts as not shared.
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID) &&
           (st.st_mode & S_IWGRP);
}

std::string DefaultWorkstationFile() { return FolderOf(StorePath()) + "/workstation.ini"; }

// A key that cannot be opened gives an empty text, the same as a value that is stored empty, and
// callers treat both as not set. A StoreError is not caught here: WorkstationFileFor and RunShow
// each turn it into a SetupError.
std::string ReadStoreString(const std::string& keyPath, const std::string& name) {
    RegKey key;
    if (!key.OpenKeyReadOnly(keyPath)) return {};
    return key.ReadString(name);
}

}  // namespace

// Looks in three places in order: trace has its own function, the commands in the table above come
// next, and any other name, even an unknown one, is handed to RosterHelp.
std::string CommandHelp(const std::string& command) {
    if (command == "trace") return TraceCommandHelp();
    auto it = HelpTexts().find(command);
    return it == HelpTexts().end() ? RosterHelp(command) : it->second;
}

// The order is deliberate: options, then whether the store can be written, then the password, then
// the writes. A mistake in the command line is therefore reported before the operator is asked for
// anything, and a refused password leaves the store untouched.
int RunConnection(const Args& args) {
    OptionTable options;
    options.switches = {"--windows-auth", "--empty-password"};
    options.withValue = {"--provider", "--server", "--database", "--user", "--encrypt"};
    const Arguments a = Arguments(args, options);
    if (Help("connection", a)) return 0;

    ConnectionSettings s;
    s.Provider = Required(a, "--provider");
    CheckStoredText("--provider", s.Provider);
    // This one flag decides how --server is checked, whether a password is asked for, and whether
    // the missing-file note at the end applies.
    const bool embedded = IsEmbeddedProvider(s.Provider);
    if (!embedded && !IsSqlServerProvider(s.Provider))
        throw UsageError("--provider \"" + s.Provider + "\" is none of " + AcceptedProviders());
    s.DataSource = Required(a, "--server");
    if (embedded)
        CheckAbsolutePath("--server (the database file)", s.DataSource);
    else
        CheckServerName(s.DataSource);
    // The database and user names are required for the embedded database too, although it has no
    // login.
    s.InitialCatalog = Required(a, "--database");
    CheckStoredText("--database", s.InitialCatalog);
    s.UserID = Required(a, "--user");
    CheckStoredText("--user", s.UserID);
    const bool windowsAuth = a.Has("--windows-auth");
    // An empty value means that the login is used, and show prints it that way. With "SSPI" the
    // password stays empty, but --user is still required and stored.
    s.IntegratedSecurity = windowsAuth ? "SSPI" : "";
    const auto encrypt = a.Value("--encrypt");
    if (encrypt && *encrypt != "off" && *encrypt != "request" && *encrypt != "require")
        throw UsageError("--encrypt must be off, request or require");

    // Checked before the password is asked for, so that nobody types it in vain.
    if (std::string why = StoreWriteProblem(StorePath()); !why.empty()) throw SetupError(why);
    // The embedded database has no login: nothing to ask.
    if (!windowsAuth && !embedded && !a.Has("--empty-password")) {
        try {
            s.Password = ReadPassword();
        } catch (const PasswordInputError& e) {
            throw SetupError(e.what());
        }
        // An empty line or an empty standard input looks the same as a forgotten password, for
        // example in a script whose pipe delivered nothing. Storing a login without one therefore
        // takes the explicit switch, which skips this block altogether.
        if (s.Password.empty())
            throw SetupError(
                "the password is empty; nothing was stored. Give --empty-password to store "
                "a login without a password");
        CheckPassword(s.Password);
    }
    StoreConnection(s);
    // Written only after the connection was stored and verified. Without --encrypt this command
    // writes no Encrypt value, and show describes an unset one as "request".
    if (encrypt) {
        RegKey key;
        OpenForWriting(key, kConnectionKeyPath);
        WriteValue(key, "Encrypt", *encrypt);
    }
    std::cout << "connection stored in " << StorePath() << ": " << Describe(s)
              << (encrypt ? ", Encrypt=" + *encrypt : std::string()) << "\n";
    // Only a note, and the exit code stays 0: the connection may be stored before the database is
    // built.
    if (embedded && ::access(s.DataSource.c_str(), F_OK) != 0)
        std::cerr << "subsidy-setup: note: " << s.DataSource
                  << " does not exist yet; build it with subsidy-setup create-database\n";
    return 0;
}

// A port's line on the network, "tcp://HOST:PORT" or "rfc2217://HOST:PORT": true for
// one, refused (exit 2, with why) when it is malformed; false for a device path.
bool IsLineAddress(const std::string& value) {
    // Only the form of an address decides between the two kinds. Once the text looks like a
    // network address, a malformed one throws and never falls back to being taken for a device
    // path.
    if (!kmline::IsNetworkAddress(value)) return false;
    // Parsed only to find faults. The result is dropped, and RunPort stores the text as the
    // operator gave it.
    kmline::LineAddress address;
    std::string why;
    if (!kmline::ParseLineAddress(value, address, why))
        throw UsageError("\"" + value + "\" is no line address: " + why);
    return true;
}

// The RS-485 and network options of port, checked as the service checks the values
// it reads from the store.
struct LineOptions {
    // An option that was not given stays without a value, which is different from one given as
    // empty or "0". WriteLineOptions skips the former, so this command does not overwrite what an
    // earlier one stored.
    std::optional<std::string> rs485, before, after, netDelay;
};

// Only reads and checks, so RunPort can call it before it opens the store. Whether an option is
// allowed depends on the kind of line: the RS-485 ones need a local line, the allowance a network
// line.
LineOptions ReadLineOptions(const Arguments& a, bool network) {
    LineOptions o;
    o.rs485 = a.Value("--rs485");
    o.before = a.Value("--rs485-delay-before");
    o.after = a.Value("--rs485-delay-after");
    o.netDelay = a.Value("--net-delay");
    if (network && (o.rs485 || o.before || o.after))
        throw UsageError(
            "--rs485 and its delays are for a local line: a device server switches its own "
            "line");
    if (!network && o.netDelay) throw UsageError("--net-delay is for a network line");
    // Has to be caught here: below, value_or("") makes an empty mode and an absent one look the
    // same to Rs485StoreFault.
    if (o.rs485 && o.rs485->empty())
        throw UsageError("--rs485 is off, rts-on-send or rts-after-send");
    PortStoreSettings s;
    s.rs485Mode = o.rs485.value_or("");
    s.rs485DelayBefore = o.before.value_or("");
    s.rs485DelayAfter = o.after.value_or("");
    // Judges only the values of this command line. RS-485 settings already in the store for the
    // port are not read or combined with them.
    if (std::string fault = Rs485StoreFault(s); !fault.empty()) throw UsageError(fault);
    if (o.netDelay) {
        const std::string& v = *o.netDelay;
        // Unlike the time-outs, 0 is a valid value here, which is why the option is kept as
        // optional text and not as a number with 0 for "not given". Four digits are enough for
        // 1000; "1001" passes the length test and is refused by the range.
        if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(v) > 1000)
            throw UsageError("--net-delay must be a whole number of ms from 0 to 1000");
    }
    return o;
}

// The value names are the port's name with a suffix, so these settings belong to one port, unlike
// the two time-outs that RunPort writes under plain names.
void WriteLineOptions(RegKey& key, const std::string& port, const LineOptions& o) {
    if (o.rs485) WriteValue(key, port + kRs485Suffix, *o.rs485);
    if (o.before) WriteValue(key, port + kRs485DelayBeforeSuffix, *o.before);
    if (o.after) WriteValue(key, port + kRs485DelayAfterSuffix, *o.after);
    if (o.netDelay) WriteValue(key, port + kNetDelaySuffix, *o.netDelay);
}

// Each piece starts with its own comma, so the result can be appended to RunPort's line as it is,
// and is empty when no option was given.
std::string DescribeLineOptions(const LineOptions& o) {
    std::string text;
    if (o.rs485) text += ", RS-485 " + *o.rs485;
    if (o.before) text += ", RTS " + *o.before + " ms before sending";
    if (o.after) text += ", RTS " + *o.after + " ms after sending";
    if (o.netDelay) text += ", network allowance " + *o.netDelay + " ms";
    return text;
}

// Everything is parsed and checked before the key is opened for writing, so a refused option
// leaves the port as it was. After the writes only notes follow, which do not change the exit
// code.
int RunPort(const Args& args) {
    OptionTable options;
    options.switches = {"--echo", "--force"};
    options.withValue = {"--check",    "--reply-timeout",      "--byte-timeout",
                         "--rs485",    "--rs485-delay-before", "--rs485-delay-after",
                         "--net-delay"};
    options.positionals = 2;
    options.wordNames = {"COMn", "DEVICE"};
    const Arguments a = Arguments(args, options);
    if (Help("port", a)) return 0;

    const int portIndex = PortIndexOfName(a.Words()[0]);
    // A negative index means that the word names no port. The highest port in the message comes
    // from kPortCount, so it follows a change of that constant; the help text has COM9 written out
    // and does not.
    if (portIndex < 0)
        throw UsageError("the port must be COM1 to " + PortName(kPortCount - 1) + ", not \"" +
                         a.Words()[0] + "\"");
    // The name is built again from the index, so the store's value names do not depend on how the
    // operator spelled the port.
    const std::string port = PortName(portIndex);
    const std::string device = a.Words()[1];
    const bool network = IsLineAddress(device);
    if (!network) CheckAbsolutePath("DEVICE", device);
    const LineOptions lineOptions = ReadLineOptions(a, network);
    std::optional<std::string> check = a.Value("--check");
    if (check && *check != "none" && *check != "strict")
        throw UsageError("--check is none or strict, not \"" + *check + "\"");
    // 0 stands for "not given", as TimeoutMs accepts nothing below 1. The writes and the printed
    // line below both test for it.
    int replyMs = 0, byteMs = 0;
    if (auto v = a.Value("--reply-timeout")) replyMs = TimeoutMs("--reply-timeout", *v);
    if (auto v = a.Value("--byte-timeout")) byteMs = TimeoutMs("--byte-timeout", *v);
    // Worked out even when --force is given, because the reason is printed again as a note after
    // the device has been stored. A network address is no path on this PC and is not examined.
    const std::string refusal = network ? std::string() : DeviceRefusal(device);
    if (!refusal.empty() && !a.Has("--force"))
        throw SetupError(refusal + "; nothing was stored. Give --force to store it all the same");

    RegKey key;
    OpenForWriting(key, kPortsKeyPath);
    WriteValue(key, port, device);
    // Echo is written every time, so running the command again without --echo turns it off. The
    // reply check, the time-outs and the line options are written only when given, and otherwise
    // keep what the store holds.
    WriteValue(key, port + "Echo", a.Has("--echo") ? "1" : "0");
    if (check) WriteValue(key, port + "Check", *check);
    // No port name in front: the two time-outs are shared by the ports, so giving them for one
    // port changes them for the others as well.
    if (replyMs) WriteValue(key, "ReplyTimeout", std::to_string(replyMs));
    if (byteMs) WriteValue(key, "ByteTimeout", std::to_string(byteMs));
    WriteLineOptions(key, port, lineOptions);
    key.CloseKey();

    std::cout << port << " is " << device << (a.Has("--echo") ? ", with echo" : "")
              << (check ? ", " + *check + " reply check" : "")
              << (replyMs ? ", reply time-out " + std::to_string(replyMs) + " ms" : "")
              << (byteMs ? ", byte time-out " + std::to_string(byteMs) + " ms" : "")
              << DescribeLineOptions(lineOptions) << "\n";
    if (network) return 0;  // subsidy-setup check says whether it connects
    struct stat st {};
    // The two notes exclude each other. A device that is absent got no refusal from DeviceRefusal
    // and is reported by the first; the second can be reached only with --force, since a refusal
    // without it has already thrown.
    if (::stat(device.c_str(), &st) != 0)
        std::cerr << "subsidy-setup: note: " << device << " does not exist now ("
                  << std::strerror(errno) << "); the service opens it when it starts\n";
    else if (!refusal.empty())
        std::cerr << "subsidy-setup: note: " << refusal << " (stored as --force asks)\n";
    return 0;
}

// The name becomes a value in an INI file, where a line break would end it early.
// WriteWorkstationName also relies on it not being empty when it reads the name back.
void CheckWorkstationName(const std::string& name) {
    if (name.empty()) throw UsageError("the workstation name must not be empty");
    CheckStoredText("the workstation name", name);
    if (!FitsGbk(name))
        throw UsageError("the workstation name holds a character that GBK cannot hold");
}

// Picks the file in the order --file, the path in the store, workstation.ini beside the store.
// Whichever it is goes through CheckWorkstationTarget at the end. It only chooses and checks;
// WriteWorkstationName does the writing.
std::string WorkstationFileFor(const std::optional<std::string>& fileOption) {
    std::string file;
    if (fileOption) {
        file = *fileOption;
        CheckAbsolutePath("--file", file);
    } else {
        try {
            file = ReadStoreString(kWorkstationKeyPath, "path");
        } catch (const StoreError& e) {
            throw SetupError(e.what());
        }
        const std::string byDefault = DefaultWorkstationFile();
        // The store is the operators' to change: root writes where root says.
        if (RunByRoot() && !file.empty() && file != byDefault)
            throw SetupError("the store names " + file +
                             " as the workstation settings file; run as root, subsidy-setup "
                             "writes only the file its command line names, or " +
                             byDefault + ": give --file " + file + " if that is the file meant");
        if (file.empty()) file = byDefault;
    }
    // Nothing is written to the store yet, but the caller writes the settings file first and the
    // store second. Testing now avoids changing the file and then finding that the store cannot be
    // made to name it.
    if (std::string why = StoreWriteProblem(StorePath()); !why.empty()) throw SetupError(why);
    CheckWorkstationTarget(file);
    return file;
}

void WriteWorkstationName(const std::string& name, const std::string& file) {
    // The file first: the store then never names a file without the name in it.
    try {
        IniFile(file).WriteString("system", "ClientName", name);
    } catch (const IniWriteError& e) {
        throw SetupError(std::string(e.what()) + ": " + std::strerror(errno));
    }
    // Read through a new IniFile object and not the one that wrote. A missing value comes back as
    // "" and can never equal the name, because CheckWorkstationName has refused an empty one.
    if (IniFile(file).ReadString("system", "ClientName", "") != name)
        throw SetupError(file + " did not keep the workstation name");
    // Reached only when the file has proved to hold the name, so a failure above leaves the
    // store's path as it was.
    RegKey key;
    OpenForWriting(key, kWorkstationKeyPath);
    WriteValue(key, "path", file);
}

int RunWorkstation(const Args& args) {
    OptionTable options;
    options.withValue = {"--file"};
    options.positionals = 1;
    options.wordNames = {"NAME"};
    const Arguments a = Arguments(args, options);
    if (Help("workstation", a)) return 0;

    const std::string name = a.Words()[0];
    CheckWorkstationName(name);
    // The name is checked before the file is looked for, and both before anything is written.
    const std::string file = WorkstationFileFor(a.Value("--file"));
    WriteWorkstationName(name, file);
    std::cout << "workstation " << name << " written to " << file << "; the store names it\n";
    return 0;
}

// Works in the order checks, build, permissions, card settings, connection. With --replace the old
// database is lost at the build, so whatever can be tested beforehand, including the store for
// --use, comes ahead of it.
int RunCreateDatabase(const Args& args) {
    OptionTable options;
    options.switches = {"--sample", "--use", "--replace"};
    options.withValue = {"--operators"};
    options.positionals = 1;
    options.wordNames = {"FILE"};
    const Arguments a = Arguments(args, options);
    if (Help("create-database", a)) return 0;

    const std::string given = a.Words()[0];
    if (given.empty()) throw UsageError("FILE must not be empty");
    const std::string operators = a.Value("--operators").value_or(kOperatorsGroup);
    const group* ops = ::getgrnam(operators.c_str());
    // A group that was named must exist. When the default group is missing, the command goes on
    // and merely leaves out the permission warning at the end, having no group id to test against.
    if (!ops && a.Value("--operators"))
        throw UsageError("--operators: there is no group \"" + operators + "\" on this PC");
    // The id is copied out at once, because getgrnam returns a pointer to static storage that a
    // later group lookup may overwrite.
    const std::optional<gid_t> opsGid = ops ? std::optional<gid_t>(ops->gr_gid) : std::nullopt;
    std::error_code ec;
    // The connection needs an absolute path. Normalising works on the text alone: "../data/./a.db"
    // given in /srv/tmp becomes "/srv/data/a.db". Symbolic links are not resolved.
    const std::string path = std::filesystem::absolute(given, ec).lexically_normal().string();
    if (ec) throw SetupError("cannot make " + given + " an absolute path: " + ec.message());
    CheckStoredText("FILE", path);
    const std::string folder = FolderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw SetupError("the folder " + folder + " does not exist");
    // lstat looks at the name itself, so even a symbolic link that leads nowhere counts as
    // existing. With --replace such a link is then refused as no plain file, and its target is not
    // touched.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!a.Has("--replace"))
            throw SetupError(path +
                             " exists and may hold the site's payment records; give "
                             "--replace to build a new database in its place");
        if (!S_ISREG(st.st_mode)) throw SetupError(path + " is not a plain file");
        CheckDatabaseTarget(path);
    }
    // Tested before the build, so that an unwritable store does not come to light only after the
    // old database has been replaced.
    if (a.Has("--use")) {
        if (std::string why = StoreWriteProblem(StorePath()); !why.empty()) throw SetupError(why);
    }

    try {
        sql::CreateEmbeddedDatabase(path, a.Has("--sample"));
    } catch (const std::exception& e) {
        throw SetupError(std::string("the database was not built: ") + e.what());
    }
    // Every operator's service writes its records into it: in the operators' shared
    // folder the group must be able to, and the folder has given the file its group.
    if (SharedFolder(folder)) SetModeNoFollow(path, 0660);
    if (!a.Has("--sample")) AddCardSystemDefaults(path);
    std::cout << "embedded database built at " << path
              << (a.Has("--sample") ? ", with the sample data" : "") << "\n";
    // Runs after the mode was set above, so it judges the final permissions. It only warns: the
    // database is built and usable by its owner, and the exit code stays 0.
    if (opsGid) {
        if (std::string why = OperatorsCannotWrite(path, folder, operators, *opsGid); !why.empty())
            std::cerr << "subsidy-setup: warning: " << why << "\n";
    }

    // The same result as the connection command with the SQLite provider, but with the default
    // catalog and user names in place of the options required there. The absolute path made above
    // goes in, as that command would demand.
    if (a.Has("--use")) {
        ConnectionSettings s;
        s.Provider = "SQLite";
        s.DataSource = path;
        s.InitialCatalog = kDefaultInitialCatalog;
        s.UserID = kDefaultUserID;
        s.Password.clear();
        s.IntegratedSecurity.clear();
        StoreConnection(s);
        std::cout << "connection stored in " << StorePath() << ": " << Describe(s) << "\n";
    }
    return 0;
}

// One "  name  value" line of show.
void Line(const std::string& name, const std::string& value) {
    // setw applies only to the next item, so the name is padded to 20 columns and the value is
    // not. A name such as "Integrated Security", with 19 characters, still fits; a longer one
    // would push its value to the right.
    std::cout << "  " << std::left << std::setw(20) << name << " " << value << "\n";
}

// Changes nothing. The store is tested for existence and readability first; once the first line is
// out, a store failure ends the list part way with an error.
int RunShow(const Args& args) {
    const Arguments a(args, OptionTable{});
    if (Help("show", a)) return 0;

    // What the service would read from a store it cannot read is its built-in
    // defaults, and showing them as the settings would mislead.
    const std::string store = StorePath();
    // Only ENOENT means that there is no store. Another failure, such as a folder this user may
    // not search, falls through to the next test, which reports it as a matter of permission with
    // the system's reason.
    if (::access(store.c_str(), F_OK) != 0 && errno == ENOENT)
        throw SetupError("there is no store at " + store +
                         ": write it with subsidy-setup connection (or create-database FILE "
                         "--use), workstation and port");
    if (::access(store.c_str(), R_OK) != 0)
        throw SetupError("this user may not read the store " + store + ": " + std::strerror(errno) +
                         " (run show as root, or as an operator)");
    std::cout << "store: " << store << "\n";

    try {
        ConnectionSettings s;
        std::cout << "connection (" << kConnectionKeyPath << "):\n";
        if (!PeekConnectionSettings(s)) {
            std::cout << "  not set: the service will show its data-server dialog\n";
        } else {
            Line("Provider",
                 s.Provider + (IsEmbeddedProvider(s.Provider) ? "  (the embedded database)"
                                                              : "  (SQL Server through FreeTDS)"));
            Line("Data Source", s.DataSource);
            Line("Initial Catalog", s.InitialCatalog);
            Line("User ID", s.UserID);
            Line("Password", s.Password.empty() ? "not set" : "set");
            Line("Integrated Security",
                 s.IntegratedSecurity.empty() ? "(empty: the login above)" : s.IntegratedSecurity);
            const std::string encrypt = LoadEncryptSetting();
            Line("Encrypt", encrypt.empty() ? "(not set: request)" : encrypt);
        }
        bool ownKey = false;
        {
            RegKey key;
            // Tells only that the store has a cipher key value, not that it is used. The text
            // below needs both facts: a key equal to the default together with an existing value
            // means that the stored one was passed over or is the same.
            ownKey = key.OpenKeyReadOnly(kSecurityKeyPath) && key.ValueExists(kCipherKeyValueName);
        }
        std::cout << "password cipher key: "
                  << (PasswordCipherKey() != kDefaultPasswordCipherKey ? "the store's own"
                      : ownKey ? "the built-in default (the store's value is not 16 "
                                 "hexadecimal digits, or equals it)"
                               : "the built-in default")
                  << "\n";

        const std::string wsPath = ReadStoreString(kWorkstationKeyPath, "path");
        std::cout << "workstation (" << kWorkstationKeyPath << "):\n";
        Line("path", wsPath.empty() ? "(not set)" : wsPath);
        if (!wsPath.empty()) {
            const std::string name = IniFile(wsPath).ReadString("system", "ClientName", "");
            // Readability is tested ahead of the name, since a file that cannot be read would
            // otherwise show up as an empty name.
            Line("ClientName", ::access(wsPath.c_str(), R_OK) != 0 ? "(the file cannot be read)"
                               : name.empty()                      ? "(empty)"
                                                                   : name);
        }

        std::cout << "ports (" << kPortsKeyPath << "):\n";
        for (uint16_t i = 0; i < kPortCount; ++i) {
            const PortStoreSettings p = ReadPortSettings(i);
            const std::string name = PortName(i);
            // Looked up separately because ReadPortSettings supplies a path even for a port
            // without a stored one, so its result alone cannot show which paths are defaults.
            const bool stored = !ReadStoreString(kPortsKeyPath, name).empty();
            Line(name, p.path + (stored ? "" : " (default)") + (p.echo ? ", echo" : "") +
                           (p.strictCheck ? ", strict reply check" : ""));
        }
        // The time-outs are stored once for the ports together, so the settings of the first port
        // serve to show them.
        const PortStoreSettings p0 = ReadPortSettings(0);
        auto ms = [](unsigned v) {
            // 0 means that no time-out is set, in which case the line speed determines it.
            return v ? std::to_string(v) + " ms" : std::string("from the line speed");
        };
        Line("ReplyTimeout", ms(p0.replyMs));
        Line("ByteTimeout", ms(p0.byteMs));
    } catch (const StoreError& e) {
        // The lines printed so far are sent out before the exception leaves, so they appear ahead
        // of the error message.
        std::cout.flush();
        throw SetupError(e.what());
    }
    return 0;
}
