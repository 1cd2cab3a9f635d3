// subevent: sets, resets or shows the service's pause event from another program.
//
//   subevent set|reset|status [--name NAME]
//
// Exit codes: 0 done, 1 the event could not be opened or created, 2 bad usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/named_event.h"

namespace {

int Usage(const char* why) {
    std::fprintf(stderr,
                 "subevent: %s\n"
                 "usage: subevent set|reset|status [--name NAME]\n"
                 "  set     hold the service's terminal traffic\n"
                 "  reset   let it go on\n"
                 "  status  print \"set\" or \"reset\"\n"
                 "  --name  the event's name (default \"%s\")\n",
                 why, SubEventName().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    std::string name = SubEventName();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--name") {
            if (i + 1 >= argc) return Usage("--name needs a value");
            name = argv[++i];
            if (name.empty() || name.find('/') != std::string::npos)
                return Usage("the name must be non-empty and hold no \"/\"");
        } else if (arg.rfind("--name=", 0) == 0) {
            name = arg.substr(7);
            if (name.empty() || name.find('/') != std::string::npos)
                return Usage("the name must be non-empty and hold no \"/\"");
        } else if (arg == "-h" || arg == "--help") {
            Usage("sets, resets or shows the named pause event");
            return 0;
        } else if (command.empty() && (arg == "set" || arg == "reset" || arg == "status")) {
            command = arg;
        } else {
            return Usage(("unexpected argument \"" + arg + "\"").c_str());
        }
    }
    if (command.empty()) return Usage("no command given");

    // Created when the service has not made it yet; the service then opens this one.
    NamedEvent event;
    if (!event.Create(name)) {
        std::fprintf(stderr, "subevent: cannot open or create event \"%s\" (%s): %s\n",
                     name.c_str(), SharedMemoryName(name).c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = true;
    if (command == "set") {
        ok = event.Set();
    } else if (command == "reset") {
        ok = event.Reset();
    } else {
        const WaitResult r = event.Wait(0);
        if (r == WaitResult::Failed)
            ok = false;
        else
            std::puts(r == WaitResult::Signaled ? "set" : "reset");
    }
    if (!ok) {
        std::fprintf(stderr, "subevent: cannot %s event \"%s\": %s\n", command.c_str(),
                     name.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
