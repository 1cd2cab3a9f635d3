// subsidy-setup client and terminal: this workstation (table ComClient) and its
// subsidy terminals (table ComStationList) in the embedded database, held to the rules
// that the service's roster load applies. On SQL Server the card system keeps these
// tables, and nothing here changes them.
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "arguments.h"
#include "data_module/connection_settings.h"
#include "data_module/data_module.h"
#include "data_module/workstation_identity.h"
#include "database/database.h"
#include "database/query_catalogue.h"
#include "link/roster_rules.h"
#include "link/terminal_library.h"
#include "setup_commands.h"
#include "setup_store.h"
#include "target_files.h"

namespace {

// The service works as system 1 of the card system; its terminals are of kind 3.
constexpr int kSystemNo = 1;
constexpr int kTerminalKind = 3;
constexpr int64_t kMaxClientNo = 0xFFFF;  // the client number travels in 16 bits

constexpr const char* kClientHelp =
    "usage: subsidy-setup client add [--number N]\n"
    "       subsidy-setup client change [--number N] [--name NAME [--file PATH]]\n"
    "       subsidy-setup client list\n"
    "       subsidy-setup client remove\n"
    "This PC as a workstation (table ComClient) of the embedded database, under the\n"
    "name its workstation settings file gives (subsidy-setup workstation NAME).\n"
    "  add       adds it, with client number N (1 to 65535) or the next free one\n"
    "  change    gives it client number N (its terminals go with it), or the name\n"
    "            NAME, which is written into the workstation settings file too (--file\n"
    "            as for subsidy-setup workstation)\n"
    "  list      every workstation, with its number of terminals\n"
    "  remove    removes it; it must have no terminals left\n"
    "On SQL Server the card system keeps ComClient: enter the PC there.\n";

// The limit of 256 is typed into this text, while TerminalAdd checks kMaxRosterTerminals: change
// them together.
constexpr const char* kTerminalHelp =
    "usage: subsidy-setup terminal add STATION --address A --port COMn --speed BAUD\n"
    "                                   [--name TEXT]\n"
    "       subsidy-setup terminal change STATION [--station N] [--address A]\n"
    "                                   [--port COMn] [--speed BAUD] [--name TEXT]\n"
    "       subsidy-setup terminal list\n"
    "       subsidy-setup terminal remove STATION\n"
    "This workstation's subsidy terminals (table ComStationList) of the embedded\n"
    "database, as the service loads them at its start.\n"
    "  STATION        the station number, 0 to 65535, not that of another terminal\n"
    "  --address A    the bus address on the line (slDescription), 0 to 65535, not\n"
    "                 that of another terminal on the same port\n"
    "  --port COMn    the port, COM1 to COM9 (slCom485 0 to 8); its device is named with\n"
    "                 subsidy-setup port\n"
    "  --speed BAUD   the line speed, one a line can be set to (9600, 19200, ...)\n"
    "  --name TEXT    the terminal's name in the card system (default 补助机STATION)\n"
    "At most 256 terminals per workstation, as many as the service serves.\n"
    "On SQL Server the card system keeps ComStationList: enter the terminals there.\n";

// A sql::Text takes two texts. The statements written out in these commands run on the embedded
// database alone, so one text fills both places.
sql::Text Same(const std::string& text) { return {text, text}; }

// Takes digits only, so a sign, a blank or an empty text is refused. At most 12 digits keeps the
// value far below the limit of int64_t, and stoll cannot overflow. Leading zeros are dropped:
// "007" gives 7. The range is left to the caller.
int64_t Whole(const std::string& what, const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 12 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) throw UsageError(what + " must be a whole number, not \"" + text + "\"");
    return std::stoll(text);
}

// The caller passes the name to show, since the number comes either as the word STATION or as the
// option --station.
int64_t StationNumber(const std::string& what, const std::string& text) {
    const int64_t n = Whole(what, text);
    if (!IsStationNumber(n))
        throw UsageError(what + " must be 0 to 65535 (the station number travels in 16 bits)");
    return n;
}

// The number goes into slDescription as text made by std::to_string, so an address typed as "007"
// is stored, and compared for duplicates, as "7".
int64_t BusAddress(const std::string& text) {
    const int64_t n = Whole("--address", text);
    if (!IsBusAddress(n))
        throw UsageError("--address must be 0 to 65535 (the bus address travels in 16 bits)");
    return n;
}

// Accepts either case and counts from 0, as slCom485 does: "com3" becomes "COM3" and gives 2. At
// most six characters leave three digits for stoll, so the conversion cannot overflow.
int64_t PortIndex(const std::string& text) {
    std::string port = text;
    for (char& c : port) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    const bool named = port.size() >= 4 && port.compare(0, 3, "COM") == 0 &&
                       port.find_first_not_of("0123456789", 3) == std::string::npos &&
                       port.size() <= 6;
    // A text that is no port name becomes -1 and shares the refusal of numbers out of range: COM0
    // also gives -1, and COM10 gives 9.
    const int64_t index = named ? std::stoll(port.substr(3)) - 1 : -1;
    if (!IsPortIndex(index)) throw UsageError("--port must be COM1 to COM9, not \"" + text + "\"");
    return index;
}

int64_t LineSpeed(const std::string& text) {
    const int64_t baud = Whole("--speed", text);
    if (!IsLineSpeed(baud))
        throw UsageError("--speed " + text +
                         " is no speed a line can be set to (for example 9600, 19200, 38400, "
                         "57600, 115200)");
    return baud;
}

// The embedded database the store names, open, with the service's roster tables.
struct Roster {
    // Declare the Roster before the Change that works on it. Locals are destroyed in reverse
    // order, so the rollback then still finds its connection.
    sql::Connection db;
    std::string path;

    sql::ResultSet Query(const std::string& text, const sql::Params& params = {}) {
        return db.Query(Same(text), params);
    }
    // The result is the number of rows the statement touched; ClientChange reports it and
    // TerminalRemove relies on it to see whether anything was deleted.
    int64_t Execute(const std::string& text, const sql::Params& params = {}) {
        return db.Execute(Same(text), params);
    }
    // For queries of a single number. No row and a NULL both give -1, so it suits counts and the
    // like, where -1 is no real answer.
    int64_t Int(const std::string& text, const sql::Params& params = {}) {
        const sql::ResultSet rs = Query(text, params);
        return rs.Empty() || rs.Field(0, size_t{0}).IsNull() ? -1
                                                             : rs.Field(0, size_t{0}).AsInteger();
    }
};

// The checks go from the store to the file to the tables, and each refusal comes before the next
// thing is touched. The commands that change the roster call this before they start a Change.
void OpenRoster(Roster& roster) {
    ConnectionSettings s;
    bool found = false;
    try {
        found = PeekConnectionSettings(s);
    } catch (const StoreError& e) {
        throw SetupError(e.what());
    }
    if (!found)
        throw SetupError(
            "the store holds no connection: build the embedded database first with "
            "subsidy-setup create-database FILE --use");
    // Decided from the settings alone, before any connection is made, so a SQL Server is not
    // contacted.
    if (!IsEmbeddedProvider(s.Provider))
        throw SetupError("the service's database is SQL Server (" + s.DataSource +
                         "), where the tables ComClient and ComStationList belong to the card "
                         "system: enter this PC and its terminals there. Nothing was changed");
    roster.path = s.DataSource;
    // This comes before Open, because SQLite by default creates an empty file where there is none.
    CheckExistingDatabase(roster.path);
    roster.db.SetConnectionString(BuildConnectionString(
        s.Provider, s.IntegratedSecurity, s.DataSource, s.InitialCatalog, s.UserID, s.Password));
    // The table query belongs inside the try as well: SQLite reads the file only when a statement
    // needs it, so a file that is no database may show itself here and not at Open.
    try {
        roster.db.Open();
        if (roster.Int("select count(*) from sqlite_master where type = 'table' and name in "
                       "('ComClient', 'ComStationList')") != 2)
            throw SetupError(roster.path +
                             " holds no table ComClient or ComStationList, so it is not the "
                             "service's database: build one with subsidy-setup create-database");
    } catch (const sql::Error& e) {
        throw SetupError("cannot open the embedded database " + roster.path + ": " + e.what());
    }
}

// One change of the roster, whole or not at all; the checks run inside it, so that
// another command at the same time cannot slip a duplicate in between.
class Change {
  public:
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take it at the first write, and
    // another command could then change the tables between this one's checks and its insert or
    // update.
    explicit Change(Roster& r) : r_(r) { r_.Execute("BEGIN IMMEDIATE"); }
    // Runs on every way out. When a check throws after BEGIN, the rollback undoes what was already
    // written. Its own errors are swallowed, because an exception that leaves a destructor ends
    // the program.
    ~Change() {
        if (!done_) try {
                r_.Execute("ROLLBACK");
            } catch (...) {
            }
    }
    // done_ is set after COMMIT has succeeded; if COMMIT throws, the destructor still rolls back.
    void Commit() {
        r_.Execute("COMMIT");
        done_ = true;
    }

  private:
    Roster& r_;
    bool done_ = false;
};

// This PC's name, as the service reads it at its start.
std::string ThisWorkstation() {
    // The load leaves the name in ClientName, which is not a local of this function, so it must
    // run before the test below.
    TSysData dm;
    dm.LoadWorkstationIdentity();
    if (ClientName.empty())
        throw SetupError(
            "this PC has no workstation name yet: give it one with subsidy-setup workstation "
            "NAME");
    return ClientName;
}

// The client number of name, -1 when ComClient does not hold it.
int64_t ClientNoOf(Roster& r, const std::string& name) {
    const sql::ResultSet rs = r.db.Query(sql::queries::ClientNoByName, {{"A", sql::Value(name)}});
    return rs.Empty() ? -1 : rs.Field(0, size_t{0}).AsInteger();
}

// For commands that cannot go on without this PC's row: a missing row becomes a refusal with
// advice, where ClientNoOf gives -1. Those that change something call it inside their Change, so
// the number still holds when they write.
int64_t ThisClientNo(Roster& r, const std::string& name) {
    const int64_t no = ClientNoOf(r, name);
    if (no < 0)
        throw SetupError("this workstation, " + name +
                         ", is not in ComClient: add it first with subsidy-setup client add");
    return no;
}

// 0 is refused too, in line with the automatic numbering of ClientAdd, which starts at 1.
int64_t ClientNumber(const std::string& text) {
    const int64_t n = Whole("--number", text);
    if (n < 1 || n > kMaxClientNo) throw UsageError("--number must be 1 to 65535");
    return n;
}

// Call it inside the Change, or the number could be taken between this check and the write. It
// does not know whose number is being changed, so a caller must leave out a workstation's present
// number itself.
void RefuseTakenNumber(Roster& r, int64_t number) {
    const sql::ResultSet rs = r.Query("select ClientName from ComClient where ClientNo = :N",
                                      {{"N", sql::Value(number)}});
    if (!rs.Empty())
        throw SetupError("client number " + std::to_string(number) + " is workstation " +
                         rs.Field(0, size_t{0}).AsString() + "'s; nothing was changed");
}

// Counts just the rows of this system and kind. ComStationList can hold other stations under the
// same client number, and ClientRemove looks for those separately.
int64_t TerminalCount(Roster& r, int64_t clientNo) {
    return r.Int(
        "select count(*) from ComStationList where slSystemNo = :S and slKind = :K and "
        "ClientNo = :C",
        {{"S", sql::Value(kSystemNo)},
         {"K", sql::Value(kTerminalKind)},
         {"C", sql::Value(clientNo)}});
}

// Splits off the verb and parses the rest. The options depend on the verb, so the caller has to
// look at the first word itself to choose the table before it calls this; the empty case is
// refused here.
std::pair<std::string, Arguments> Verb(const Args& args, const OptionTable& options,
                                       const char* verbs) {
    if (args.empty()) throw UsageError(std::string("missing ") + verbs);
    return {args[0], Arguments(Args(args.begin() + 1, args.end()), options)};
}

// Looks through the raw words before any parsing, so that help works without a verb and beside
// wrong options. It does not know which words are values: "--name -h" prints the help too. Words
// after "--" are not looked at.
bool HelpAsked(const Args& args, const char* help) {
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            std::cout << help;
            return true;
        }
    }
    return false;
}

int ClientAdd(const Arguments& a) {
    const std::string name = ThisWorkstation();
    // The number is checked before the database is opened, so a bad one is a usage error that
    // takes no lock.
    const std::optional<int64_t> wanted =
        a.Value("--number") ? std::optional<int64_t>(ClientNumber(*a.Value("--number")))
                            : std::nullopt;
    Roster r;
    OpenRoster(r);
    Change change(r);
    // Every number from 0 up means that the name is there; just -1 means it is not.
    if (const int64_t no = ClientNoOf(r, name); no >= 0)
        throw SetupError(name + " is already in ComClient, as client number " + std::to_string(no) +
                         "; nothing was changed");
    int64_t number = 0;
    if (wanted) {
        number = *wanted;
        RefuseTakenNumber(r, number);
    } else {
        // One above the highest number, not the first gap: with 1, 2 and 7 taken it gives 8. An
        // empty table has no maximum, and coalesce makes the first number 1. If 65535 is taken the
        // result is 65536, and the user must choose a number.
        number = r.Int("select coalesce(max(ClientNo), 0) + 1 from ComClient");
        if (number > kMaxClientNo)
            throw SetupError("ComClient holds client number 65535: give a free one with --number");
    }
    r.Execute("insert into ComClient (ClientNo, ClientName) values (:N, :A)",
              {{"N", sql::Value(number)}, {"A", sql::Value(name)}});
    // The success message follows the commit, so it is not printed for a change that was rolled
    // back.
    change.Commit();
    std::cout << "workstation " << name << " added to ComClient of " << r.path
              << " as client number " << number << "\n";
    return 0;
}

// Number and name can change in one call and share one Change: if the name is refused, the new
// number is rolled back with it.
int ClientChange(const Arguments& a) {
    if (!a.Has("--number") && !a.Has("--name")) throw UsageError("give --number N or --name NAME");
    if (a.Has("--file") && !a.Has("--name")) throw UsageError("--file goes with --name");
    const std::string name = ThisWorkstation();
    const std::optional<int64_t> number =
        a.Value("--number") ? std::optional<int64_t>(ClientNumber(*a.Value("--number")))
                            : std::nullopt;
    std::optional<std::string> newName = a.Value("--name");
    std::string file;
    // The name is checked and its file chosen before the database is opened, so a refusal at this
    // point leaves the tables alone.
    if (newName) {
        CheckWorkstationName(*newName);
        file = WorkstationFileFor(a.Value("--file"));
    }
    Roster r;
    OpenRoster(r);
    Change change(r);
    const int64_t old = ThisClientNo(r, name);
    std::string done;
    // The present number is skipped, because RefuseTakenNumber would find this workstation's own
    // row and refuse it. With nothing else to do, the message then says "unchanged".
    if (number && *number != old) {
        RefuseTakenNumber(r, *number);
        r.Execute("update ComClient set ClientNo = :N where ClientNo = :O",
                  {{"N", sql::Value(*number)}, {"O", sql::Value(old)}});
        // There is no condition on system or kind here: every station row of the client moves, or
        // rows of other systems would stay behind under a number that no longer exists. The
        // message therefore counts stations, not terminals.
        const int64_t moved =
            r.Execute("update ComStationList set ClientNo = :N where ClientNo = :O",
                      {{"N", sql::Value(*number)}, {"O", sql::Value(old)}});
        done = "client number " + std::to_string(*number) + " (was " + std::to_string(old) + "; " +
               std::to_string(moved) + " stations went with it)";
    }
    if (newName) {
        const int64_t other = ClientNoOf(r, *newName);
        if (other >= 0 && other != old)
            throw SetupError(*newName + " is already client number " + std::to_string(other) +
                             "; nothing was changed");
        // The row is sought by its number as it stands now. If the update above has just turned 5
        // into 9, the row is found under 9; without a new number it is still found under old.
        r.Execute("update ComClient set ClientName = :A where ClientNo = :N",
                  {{"A", sql::Value(*newName)}, {"N", sql::Value(number.value_or(old))}});
        // Before the database keeps the new name, so that a file that cannot be written
        // leaves both as they were.
        WriteWorkstationName(*newName, file);
        done += (done.empty() ? "" : ", ") + std::string("the name ") + *newName + " (was " + name +
                "; written to " + file + ")";
    }
    change.Commit();
    std::cout << "workstation " << name << " in ComClient of " << r.path << ": "
              << (done.empty() ? "unchanged" : done) << "\n";
    return 0;
}

int ClientList() {
    std::string name;
    // The list is useful on a PC without a name too, so that refusal is swallowed and no row gets
    // the mark.
    try {
        name = ThisWorkstation();
    } catch (const SetupError&) {
    }
    Roster r;
    OpenRoster(r);
    // Reads only, so no Change is opened and no write lock taken. The count is a subquery and not
    // a join, so a workstation without terminals still appears, with 0.
    const sql::ResultSet rs = r.Query(
        "select c.ClientNo, c.ClientName, (select count(*) from ComStationList s where "
        "s.ClientNo = c.ClientNo and s.slSystemNo = :S and s.slKind = :K) from ComClient c "
        "order by c.ClientNo",
        {{"S", sql::Value(kSystemNo)}, {"K", sql::Value(kTerminalKind)}});
    // -1 when this PC has no name or no row; the comparison below then marks no workstation that
    // has a number from ClientAdd.
    const int64_t thisNo = name.empty() ? -1 : ClientNoOf(r, name);
    std::cout << "workstations in ComClient of " << r.path << ":\n";
    if (rs.Empty()) std::cout << "  none: add this PC with subsidy-setup client add\n";
    for (size_t row = 0; row < rs.RowCount(); ++row) {
        const std::string n = rs.Field(row, size_t{1}).AsString();
        const int64_t terminals = rs.Field(row, size_t{2}).AsInteger();
        // Five places hold the widest client number, 65535, and keep the names in line.
        std::cout << "  " << std::setw(5) << rs.Field(row, size_t{0}).AsInteger() << "  " << n
                  << "  " << terminals << (terminals == 1 ? " terminal" : " terminals")
                  << (rs.Field(row, size_t{0}).AsInteger() == thisNo ? "  (this PC)" : "") << "\n";
    }
    return 0;
}

// Both counts and the delete run in one Change, so no terminal can be added to this workstation
// between the checks and the removal.
int ClientRemove() {
    const std::string name = ThisWorkstation();
    Roster r;
    OpenRoster(r);
    Change change(r);
    const int64_t no = ThisClientNo(r, name);
    // Checked first because the user can act on it with this tool; the wider count below would
    // include these rows and give less helpful advice.
    if (const int64_t terminals = TerminalCount(r, no); terminals > 0)
        throw SetupError(name + " still has " + std::to_string(terminals) +
                         " terminals: remove them first with subsidy-setup terminal remove "
                         "STATION; nothing was changed");
    // No terminals are left at this point, so whatever this finds is of another system or kind.
    // Deleting the client would leave such rows with a client number that ComClient does not hold.
    if (const int64_t stations = r.Int("select count(*) from ComStationList where ClientNo = :C",
                                       {{"C", sql::Value(no)}});
        stations > 0)
        throw SetupError(name + " still has " + std::to_string(stations) +
                         " stations of other systems of the card system in ComStationList; "
                         "nothing was changed");
    r.Execute("delete from ComClient where ClientNo = :N", {{"N", sql::Value(no)}});
    change.Commit();
    std::cout << "workstation " << name << " (client number " << no
              << ") removed from ComClient of " << r.path << "\n";
    return 0;
}

// One terminal as the command line gives it; unset fields keep the row's values.
struct TerminalFields {
    // The values are already in the form of the table: port is the index from 0, so COM1 is 0. The
    // STATION word is not among them; station is set by --station alone, which only the change
    // verb allows.
    std::optional<int64_t> station, address, port, baud;
    std::optional<std::string> name;
};

// Checks the options that were given and leaves the others unset. Both callers run it before they
// open the database, so a bad value is reported without taking the lock.
TerminalFields FieldsOf(const Arguments& a) {
    TerminalFields f;
    if (auto v = a.Value("--station")) f.station = StationNumber("--station", *v);
    if (auto v = a.Value("--address")) f.address = BusAddress(*v);
    if (auto v = a.Value("--port")) f.port = PortIndex(*v);
    if (auto v = a.Value("--speed")) f.baud = LineSpeed(*v);
    if (auto v = a.Value("--name")) {
        // "--name=" gives an empty text, which is refused and does not stand for the default name.
        if (v->empty() || HasControl(*v))
            throw UsageError("--name must be a text without control characters");
        f.name = *v;
    }
    return f;
}

// The duplicates the roster must not hold: a station number that another subsidy
// terminal of the card system has (the station number tells the terminals apart in
// their records), and a bus address that another terminal on the same port answers to.
// slID of the row being changed, or -1.
void RefuseDuplicates(Roster& r, int64_t clientNo, int64_t slID, int64_t station, int64_t address,
                      int64_t port) {
    // The search is not limited to this workstation: station 12 on another PC also blocks 12 here.
    // The left join keeps a terminal whose client number has no row in ComClient, which an inner
    // join would overlook.
    sql::ResultSet rs = r.Query(
        "select s.ClientNo, c.ClientName from ComStationList s left join ComClient c on "
        "c.ClientNo = s.ClientNo where s.slSystemNo = :S and s.slKind = :K and s.slStationNo = "
        ":T and s.slID <> :I",
        {{"S", sql::Value(kSystemNo)},
         {"K", sql::Value(kTerminalKind)},
         {"T", sql::Value(station)},
         {"I", sql::Value(slID)}});
    if (!rs.Empty()) {
        // Picks the wording only; a terminal of this workstation and one of another are refused
        // alike.
        const bool ours = rs.Field(0, size_t{0}).AsInteger() == clientNo;
        throw SetupError("station " + std::to_string(station) + " is already a terminal of " +
                         (ours ? std::string("this workstation")
                               : "workstation " + rs.Field(0, size_t{1}).AsString()) +
                         ": each terminal needs a station number of its own; nothing was changed");
    }
    // The address matters per line, so client and port are part of the condition: address 5 may be
    // on COM1 and on COM2, but not twice on COM1. slDescription is text, so it is compared as
    // text, with the blanks around it removed.
    rs = r.Query(
        "select slStationNo from ComStationList where slSystemNo = :S and slKind = :K and "
        "ClientNo = :C and slCom485 = :P and trim(slDescription) = :A and slID <> :I",
        {{"S", sql::Value(kSystemNo)},
         {"K", sql::Value(kTerminalKind)},
         {"C", sql::Value(clientNo)},
         {"P", sql::Value(port)},
         {"A", sql::Value(std::to_string(address))},
         {"I", sql::Value(slID)}});
    if (!rs.Empty())
        throw SetupError("bus address " + std::to_string(address) + " on " + PortName(port) +
                         " is already station " +
                         std::to_string(rs.Field(0, size_t{0}).AsInteger()) +
                         "'s: only one terminal on a line may answer to it; nothing was changed");
}

std::string Describe(int64_t station, int64_t address, int64_t port, int64_t baud) {
    return "station " + std::to_string(station) + ", bus address " + std::to_string(address) +
           " on " + PortName(port) + " at " + std::to_string(baud) + " baud";
}

// A note, not a failure: the terminal is already stored and the device can be named later. The
// command still returns 0.
void NotePortDevice(int64_t port) {
    RegKey key;
    std::string device;
    try {
        // A missing key and a store that throws StoreError here both leave device empty, and the
        // note is then printed.
        if (key.OpenKeyReadOnly(kPortsKeyPath)) device = key.ReadString(PortName(port));
    } catch (const StoreError&) {
    }
    if (device.empty())
        std::cerr << "subsidy-setup: note: " << PortName(port)
                  << " has no device in the store yet (the service would open "
                  << ReadPortSettings(static_cast<uint16_t>(port)).path
                  << "): name it with subsidy-setup port " << PortName(port) << " DEVICE\n";
}

int TerminalAdd(const Arguments& a) {
    // The word is there: the table in RunTerminal asks for exactly one, and Arguments throws when
    // it is missing.
    const int64_t station = StationNumber("STATION", a.Words()[0]);
    TerminalFields f = FieldsOf(a);
    // FieldsOf fills a field for each option given, so this test is what allows the plain
    // dereferences of address, port and baud further down.
    for (const char* required : {"--address", "--port", "--speed"})
        if (!a.Has(required)) throw UsageError(std::string(required) + " is required");
    const std::string name = ThisWorkstation();
    Roster r;
    OpenRoster(r);
    Change change(r);
    const int64_t clientNo = ThisClientNo(r, name);
    // Tested before the insert, hence ">=": a workstation that has reached the limit gets no
    // further terminal. The count is taken under the write lock, so two commands at once cannot
    // both take the last place.
    if (TerminalCount(r, clientNo) >= kMaxRosterTerminals)
        throw SetupError("this workstation has " + std::to_string(kMaxRosterTerminals) +
                         " terminals, as many as the service serves; nothing was changed");
    // There is no row of its own to leave out yet, hence -1 for slID.
    RefuseDuplicates(r, clientNo, -1, station, *f.address, *f.port);
    // slID is not in the list, so the table has to supply it. Without --name, station 12 is called
    // 补助机12.
    r.Execute(
        "insert into ComStationList (slStationNo, slStationName, slDescription, slCom485, "
        "slBaudRate, slSystemNo, slKind, slStatus, ClientNo) values (:T, :N, :A, :P, :B, :S, "
        ":K, 0, :C)",
        {{"T", sql::Value(station)},
         {"N", sql::Value(f.name.value_or("补助机" + std::to_string(station)))},
         {"A", sql::Value(std::to_string(*f.address))},
         {"P", sql::Value(*f.port)},
         {"B", sql::Value(*f.baud)},
         {"S", sql::Value(kSystemNo)},
         {"K", sql::Value(kTerminalKind)},
         {"C", sql::Value(clientNo)}});
    change.Commit();
    std::cout << "terminal added to " << name << ": "
              << Describe(station, *f.address, *f.port, *f.baud) << "\n";
    // After the commit, so that the note cannot appear for a terminal that was not stored.
    NotePortDevice(*f.port);
    return 0;
}

int TerminalChange(const Arguments& a) {
    const int64_t station = StationNumber("STATION", a.Words()[0]);
    TerminalFields f = FieldsOf(a);
    // Without this test a bare "change 12" would write the old values back and report a change.
    if (!f.station && !f.address && !f.port && !f.baud && !f.name)
        throw UsageError("give what changes: --station, --address, --port, --speed or --name");
    const std::string name = ThisWorkstation();
    Roster r;
    OpenRoster(r);
    Change change(r);
    const int64_t clientNo = ThisClientNo(r, name);
    // Looks among this workstation's own terminals only, so the terminal of another PC cannot be
    // changed from here even if its station number is given.
    const sql::ResultSet rs = r.Query(
        "select slID, slDescription, slCom485, slBaudRate, slStationName from ComStationList "
        "where slSystemNo = :S and slKind = :K and ClientNo = :C and slStationNo = :T",
        {{"S", sql::Value(kSystemNo)},
         {"K", sql::Value(kTerminalKind)},
         {"C", sql::Value(clientNo)},
         {"T", sql::Value(station)}});
    if (rs.Empty())
        throw SetupError("this workstation has no terminal with station number " +
                         std::to_string(station) + " (subsidy-setup terminal list shows them)");
    // The row is updated by slID because the station number itself may be what changes.
    const int64_t slID = rs.Field(0, size_t{0}).AsInteger();
    // A value the row holds that the service could not serve must be given anew.
    auto kept = [&](size_t column, bool (*valid)(int64_t), const char* option) {
        // A stored value that cannot be read as a number stays -1 and meets the same refusal as
        // one out of range.
        int64_t v = -1;
        try {
            v = rs.Field(0, column).AsInteger();
        } catch (const sql::Error&) {
        }
        // A usage error, since the user can mend the row by giving the option: if the stored speed
        // is not valid, a change of the name alone is refused until --speed comes with it.
        if (!valid(v))
            throw UsageError(std::string("the terminal's stored ") + option +
                             " is none the service serves: give " + option);
        return v;
    };
    const int64_t newStation = f.station.value_or(station);
    // Not value_or, which would evaluate its argument in any case: kept would then refuse a bad
    // stored value even when the option replaces it.
    const int64_t address = f.address ? *f.address : kept(1, IsBusAddress, "--address");
    const int64_t port = f.port ? *f.port : kept(2, IsPortIndex, "--port");
    const int64_t baud = f.baud ? *f.baud : kept(3, IsLineSpeed, "--speed");
    // Passing slID leaves the row itself out of the search; otherwise a terminal that keeps its
    // station number would be refused as its own duplicate.
    RefuseDuplicates(r, clientNo, slID, newStation, address, port);
    // Without --name, :N is NULL and coalesce keeps the stored name. The other columns are written
    // even when unchanged, with the values checked above.
    r.Execute(
        "update ComStationList set slStationNo = :T, slDescription = :A, slCom485 = :P, "
        "slBaudRate = :B, slStationName = coalesce(:N, slStationName) where slID = :I",
        {{"T", sql::Value(newStation)},
         {"A", sql::Value(std::to_string(address))},
         {"P", sql::Value(port)},
         {"B", sql::Value(baud)},
         {"N", f.name ? sql::Value(*f.name) : sql::Value()},
         {"I", sql::Value(slID)}});
    change.Commit();
    std::cout << "terminal " << station << " of " << name
              << " is now: " << Describe(newStation, address, port, baud) << "\n";
    // A change that leaves the port alone gives no note about its device.
    if (f.port) NotePortDevice(port);
    return 0;
}

int TerminalList() {
    const std::string name = ThisWorkstation();
    Roster r;
    OpenRoster(r);
    // Unlike the list of workstations, this one needs the PC's row, since the query goes by client
    // number.
    const int64_t clientNo = ThisClientNo(r, name);
    // The service's own roster query: what it lists is what the service loads.
    const sql::ResultSet rs =
        r.db.Query(sql::queries::Roster(kSystemNo, static_cast<int>(clientNo)));
    std::cout << "terminals of " << name << " (client number " << clientNo << ") in " << r.path
              << ":\n";
    if (rs.Empty())
        std::cout << "  none: add them with subsidy-setup terminal add STATION --address A "
                     "--port COMn --speed BAUD\n";
    for (size_t row = 0; row < rs.RowCount(); ++row) {
        const int64_t station = rs.Field(row, "slStationNo").AsInteger();
        const int64_t port = rs.Field(row, "slCom485").AsInteger();
        const int64_t baud = rs.Field(row, "slBaudRate").AsInteger();
        // A row from the query can still hold a port or a speed outside the rules. It is listed
        // with the reason, so that the user sees which terminal to change. The port is tested
        // first, and one reason is shown even if both are wrong.
        std::string refused;
        if (!IsPortIndex(port))
            refused = "port index " + std::to_string(port) + " is outside COM1 to COM9";
        else if (!IsLineSpeed(baud))
            refused = "no line can be set to " + std::to_string(baud) + " baud";
        std::cout << "  station " << station << ", bus address "
                  << rs.Field(row, "slDescription").AsString() << ", "
                  << (IsPortIndex(port) ? PortName(port) : "port index " + std::to_string(port))
                  << ", " << baud << " baud, group " << rs.Field(row, "grpName").AsString()
                  << (refused.empty() ? "" : "  (not served: " + refused + ")") << "\n";
    }
    return 0;
}

int TerminalRemove(const Arguments& a) {
    const int64_t station = StationNumber("STATION", a.Words()[0]);
    const std::string name = ThisWorkstation();
    Roster r;
    OpenRoster(r);
    Change change(r);
    const int64_t clientNo = ThisClientNo(r, name);
    // The row count does the work of a separate search: 0 means that this workstation has no such
    // terminal. System and kind in the condition protect other stations that have the same number.
    const int64_t removed = r.Execute(
        "delete from ComStationList where slSystemNo = :S and slKind = :K and ClientNo = :C and "
        "slStationNo = :T",
        {{"S", sql::Value(kSystemNo)},
         {"K", sql::Value(kTerminalKind)},
         {"C", sql::Value(clientNo)},
         {"T", sql::Value(station)}});
    // The throw leaves through the destructor of Change, which ends the transaction.
    if (removed == 0)
        throw SetupError("this workstation has no terminal with station number " +
                         std::to_string(station) + " (subsidy-setup terminal list shows them)");
    change.Commit();
    std::cout << "terminal " << station << " removed from " << name
              << " (its saved records stay in the database)\n";
    return 0;
}

}  // namespace

int RunClient(const Args& args) {
    // Before the verb is looked at, since "client --help" has none.
    if (HelpAsked(args, kClientHelp)) return 0;
    OptionTable list;
    OptionTable add;
    add.withValue = {"--number"};
    OptionTable change;
    change.withValue = {"--number", "--name", "--file"};
    const std::string verb = args.empty() ? "" : args[0];
    // remove shares the empty table of list, as neither takes an option or a word. A missing or
    // unknown verb gets it as well, so "client foo --number 3" complains about the option before
    // the verb is judged.
    const OptionTable& options = verb == "add" ? add : verb == "change" ? change : list;
    auto [v, a] = Verb(args, options, "add, change, list or remove");
    if (v == "add") return ClientAdd(a);
    if (v == "change") return ClientChange(a);
    if (v == "list") return ClientList();
    if (v == "remove") return ClientRemove();
    // Reached with a verb that is unknown but whose remaining words fit the empty table.
    throw UsageError("unknown \"" + v + "\": add, change, list or remove");
}

int RunTerminal(const Args& args) {
    if (HelpAsked(args, kTerminalHelp)) return 0;
    OptionTable fields;
    fields.withValue = {"--address", "--port", "--speed", "--name"};
    fields.positionals = 1;
    fields.wordNames = {"STATION"};
    // The copy is made after the word STATION has been set up, so change asks for it too;
    // --station, the new number, is then added to the copy alone. add takes its number from the
    // word and refuses the option.
    OptionTable change = fields;
    change.withValue.insert("--station");
    OptionTable remove;
    remove.positionals = 1;
    remove.wordNames = {"STATION"};
    OptionTable list;
    const std::string verb = args.empty() ? "" : args[0];
    // As in RunClient, a missing or unknown verb gets the table of list; Verb and the last line
    // then report it.
    const OptionTable& options = verb == "add"      ? fields
                                 : verb == "change" ? change
                                 : verb == "remove" ? remove
                                                    : list;
    auto [v, a] = Verb(args, options, "add, change, list or remove");
    if (v == "add") return TerminalAdd(a);
    if (v == "change") return TerminalChange(a);
    if (v == "list") return TerminalList();
    if (v == "remove") return TerminalRemove(a);
    throw UsageError("unknown \"" + v + "\": add, change, list or remove");
}

// Any other command gives an empty text, not an error.
std::string RosterHelp(const std::string& command) {
    return command == "client" ? kClientHelp : command == "terminal" ? kTerminalHelp : "";
}
