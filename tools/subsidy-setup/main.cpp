// subsidy-setup: what a site's administrator does to set up the service on a PC. It
// reads and writes the same per-machine store as the service (/etc/corvane/registry.reg,
// or $CORVANE_REGISTRY) through the service's own routines.
//
// Exit codes: 0 done (check: all well), 1 not done (check: something is wrong),
// 2 bad usage.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "arguments.h"
#include "setup_commands.h"
#include "setup_store.h"

namespace {

constexpr const char* kOverview =
    "usage: subsidy-setup COMMAND [OPTIONS]   (subsidy-setup COMMAND --help for one)\n"
    "Sets up the subsidy communication service on this PC.\n"
    "  connection       the database connection (the password from standard input or a\n"
    "                   prompt, stored enciphered)\n"
    "  port             the serial device of a port COM1 to COM9\n"
    "  workstation      this PC's workstation name in the card system\n"
    "  client           this PC in the embedded database's table ComClient\n"
    "  terminal         its terminals in the embedded database's table ComStationList\n"
    "  create-database  build an embedded database, and use it on request\n"
    "  show             the settings as the service will read them\n"
    "  check            what the service would meet at start, without starting it\n"
    "  trace            switch a port's frame trace on or off while the service runs\n"
    "The store is /etc/corvane/registry.reg, or the file named by $CORVANE_REGISTRY.\n"
    "Exit codes: 0 done, 1 not done (check: something is wrong), 2 bad usage.\n";

using Command = int (*)(const Args&);

// Names must match exactly. A new command needs its line here and in kOverview, which is typed by
// hand; nullptr tells main that the name is unknown.
Command Find(const std::string& name) {
    if (name == "connection") return RunConnection;
    if (name == "port") return RunPort;
    if (name == "workstation") return RunWorkstation;
    if (name == "client") return RunClient;
    if (name == "terminal") return RunTerminal;
    if (name == "create-database") return RunCreateDatabase;
    if (name == "show") return RunShow;
    if (name == "check") return RunCheck;
    if (name == "trace") return RunTrace;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        // A missing command is bad usage, so the text goes to the error stream; asked for with
        // --help, it goes to standard output.
        std::cerr << kOverview;
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::cout << kOverview;
        return 0;
    }
    const Command command = Find(name);
    if (!command) {
        std::cerr << "subsidy-setup: unknown command \"" << name << "\"\n" << kOverview;
        return 2;
    }
    try {
        // The command gets the words after its own name. argc is at least 2 here, so the range is
        // valid and is empty when nothing follows.
        return command(Args(argv + 2, argv + argc));
    } catch (const UsageError& e) {
        // This handler must stand before the one for std::exception, which UsageError also derives
        // from; otherwise bad usage would end with code 1 and without the command's help.
        std::cerr << "subsidy-setup " << name << ": " << e.what() << "\n" << CommandHelp(name);
        return 2;
    } catch (const SetupError& e) {
        // The command line was understood but the work could not be done, so the help text is left
        // out.
        std::cerr << "subsidy-setup " << name << ": " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        // Catches the remaining standard exceptions, so that they end in a message and code 1 and
        // not in std::terminate.
        std::cerr << "subsidy-setup " << name << ": " << e.what() << "\n";
        return 1;
    }
}
