// subsidy-setup trace: switches the frame trace of one port on or off through its store
// value, which the running service reads again within a second (link/frame_trace.h).
#include <iostream>
#include <string>

#include "arguments.h"
#include "link/frame_trace.h"
#include "link/terminal_library.h"
#include "setup_commands.h"
#include "setup_store.h"
#include "site_paths.h"

namespace {

// Changes only A to Z, whatever the locale: "ON" becomes "on", and other bytes stay as they are.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

}  // namespace

std::string TraceCommandHelp() {
    return "usage: subsidy-setup trace COMn on|off\n"
           "Switches the frame trace of port COMn (COM1 to COM9) on or off. The running\n"
           "service follows within a second, without a restart; the switch stays as set\n"
           "until it is set again. Each request and reply of the port is one line of the\n"
           "trace file beside the service's event log, named after the service like it\n"
           "(" CORVANE_SERVICE_FILES_DIR
           "/subsidy-service.trace on an installed site); it\n"
           "rotates at 4 MiB into .trace.1 to .trace.4 (the oldest is dropped).\n";
}

// Checks both words before the store is opened, so a wrong port or switch value leaves the store
// untouched.
int RunTrace(const Args& args) {
    OptionTable options;
    options.positionals = 2;
    options.wordNames = {"COMn", "on|off"};
    const Arguments a = Arguments(args, options);
    // Help is answered before the two words are read.
    if (a.Help()) {
        std::cout << TraceCommandHelp();
        return 0;
    }
    const int portIndex = PortIndexOfName(a.Words()[0]);
    if (portIndex < 0)
        throw UsageError("the port must be COM1 to " + PortName(kPortCount - 1) + ", not \"" +
                         a.Words()[0] + "\"");
    // The name is built again from the index, so the store value and the message carry the
    // program's own form of it, not the typed one.
    const std::string port = PortName(portIndex);
    const std::string value = Lower(a.Words()[1]);
    if (!IsTraceSwitchValue(value))
        throw UsageError("the trace is switched on or off, not \"" + a.Words()[1] + "\"");

    RegKey key;
    OpenForWriting(key, kPortsKeyPath);
    // Each port has its own value under the ports key: for COM3 it is "COM3Trace", holding the
    // word in lower case.
    WriteValue(key, port + "Trace", value);
    key.CloseKey();
    // Printed only after the value is written and the key closed.
    std::cout << port << " trace " << value << "\n";
    return 0;
}
