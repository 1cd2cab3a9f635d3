// subevent: sets, resets or shows the service's pause event from another program.
//
//   subevent set|reset|status [--name NAME]
//
// Exit codes: 0 done, 1 the event could not be opened or created, 2 bad usage,
// 3 an object of that name is there but is refused (of a user who is not one of the
// operators, of another group, open to others, or no event of the service's).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/named_event.h"

namespace {

// Returns the exit code for bad usage, so that main can report and leave in one statement. The
// --help branch prints the same text but returns 0 itself.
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

// The number is given even when the user database has no entry for it, as with a deleted user. The
// name is copied into the text at once, because getpwuid may reuse its buffer on the next call and
// RefusalReason names two users in one message.
std::string UserName(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    std::string text = "user " + std::to_string(uid);
    if (pw && pw->pw_name) text += " (" + std::string(pw->pw_name) + ")";
    return text;
}

// Built like UserName: the bare number when the group has no entry, and the name copied before
// getgrgid can reuse its buffer.
std::string GroupName(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    std::string text = "group " + std::to_string(gid);
    if (gr && gr->gr_name) text += " (" + std::string(gr->gr_name) + ")";
    return text;
}

// What is wrong with the object that stands under the event's name.
std::string RefusalReason(const EventProblemInfo& p) {
    // Four octal digits with leading zeros, as chmod takes them: 0660 prints as "0660". A longer
    // value would be cut by snprintf, not written past the buffer.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(p.mode));
    // A named operators' group means that the event is shared with that group. This picks the
    // wording, and the mode to expect, in the cases below.
    const bool shared = !p.operators.empty();
    switch (p.problem) {
        case EventProblem::NotOwner:
            if (shared)
                return "it belongs to " + UserName(p.owner) + ", who is not one of the operators " +
                       "(group " + p.operators + "), and whoever owns it can hold or release " +
                       "the service's terminal traffic";
            return "it belongs to " + UserName(p.owner) + ", not to " + UserName(::geteuid()) +
                   ", and whoever owns it can hold or release the service's terminal traffic";
        case EventProblem::WrongGroup:
            return "it belongs to " + GroupName(p.group) + ", not to the operators' group " +
                   p.operators + ", and that group's members could hold the terminal traffic";
        case EventProblem::WrongMode:
            if (shared)
                return std::string("its mode is ") + mode +
                       ", so others than the operators may use it (an event of theirs is 0660)";
            return std::string("its mode is ") + mode +
                   ", so others than its owner may use it (an event is 0600)";
        case EventProblem::WrongSize:
            return "it is " + std::to_string(static_cast<long long>(p.size)) +
                   " bytes long, which no event of the service is";
        case EventProblem::NotAnEvent:
            return "it is not an event of the service";
        case EventProblem::Shrunk:
            return "its size was changed while it was in use";
        // Problems without a text of their own, a plain system error among them, are told by their
        // errno value.
        default:
            return std::strerror(p.err);
    }
}

}  // namespace

// The whole command line is checked before the event is touched, so bad usage never creates one.
int main(int argc, char** argv) {
    std::string command;
    std::string name = SubEventName();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--name") {
            if (i + 1 >= argc) return Usage("--name needs a value");
            // The next word is taken whatever it is: "--name set" names the event "set" and still
            // leaves the command missing. When --name is given twice, the last one counts.
            name = argv[++i];
            if (name.empty() || name.find('/') != std::string::npos)
                return Usage("the name must be non-empty and hold no \"/\"");
        } else if (arg.rfind("--name=", 0) == 0) {
            // 7 is the length of "--name=". With nothing behind it the name is empty and is
            // refused below.
            name = arg.substr(7);
            if (name.empty() || name.find('/') != std::string::npos)
                return Usage("the name must be non-empty and hold no \"/\"");
        } else if (arg == "-h" || arg == "--help") {
            Usage("sets, resets or shows the named pause event");
            return 0;
        } else if (command.empty() && (arg == "set" || arg == "reset" || arg == "status")) {
            // Just the first command word is taken; in "set reset" the second falls through to the
            // unexpected argument.
            command = arg;
        } else {
            return Usage(("unexpected argument \"" + arg + "\"").c_str());
        }
    }
    if (command.empty()) return Usage("no command given");

    // Created when the service has not made it yet; the service then opens this one.
    NamedEvent event;
    // This runs for status too, so asking for the state can also create the event.
    if (!event.Create(name)) {
        const EventProblemInfo p = event.Problem();
        // A system error means that no event could be had, exit code 1. Any other problem
        // describes an object that exists and was refused, exit code 3.
        if (p.problem == EventProblem::System) {
            std::fprintf(stderr, "subevent: cannot open or create event \"%s\" (%s): %s\n",
                         name.c_str(), SharedMemoryName(name).c_str(), std::strerror(p.err));
            return 1;
        }
        std::fprintf(stderr,
                     "subevent: refusing event \"%s\": %s: %s.\n"
                     "Remove it (as its owner or root: rm %s), then start the service again so "
                     "that it makes its own.\n",
                     name.c_str(), p.path.c_str(), RefusalReason(p).c_str(), p.path.c_str());
        return 3;
    }
    bool ok = true;
    if (command == "set") {
        ok = event.Set();
    } else if (command == "reset") {
        ok = event.Reset();
    } else {
        // A wait of zero asks for the state without blocking. Any result but Signaled and Failed
        // is shown as "reset".
        const WaitResult r = event.Wait(0);
        if (r == WaitResult::Failed)
            ok = false;
        else
            std::puts(r == WaitResult::Signaled ? "set" : "reset");
    }
    if (!ok) {
        // The only way an open event fails: it was changed under our hands.
        const EventProblemInfo p = event.Problem();
        std::fprintf(stderr, "subevent: cannot %s event \"%s\": %s: %s\n", command.c_str(),
                     name.c_str(), p.path.c_str(), RefusalReason(p).c_str());
        // The same code as for a refusal at opening, since in both cases the object under the name
        // is not usable.
        return 3;
    }
    return 0;
}
