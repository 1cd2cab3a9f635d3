/*
 * Sorts the words of one sub-command into positionals, switches and options with values, in one
 * pass from left to right. The constructor does all the checking and throws at the first misfit,
 * then compares the number of positionals with the table. Has and Value just look up what that
 * pass stored, under the option's name with its dashes. After a help request the pass stops early,
 * so callers must ask Help() before they rely on the words.
 */
#include "arguments.h"

Arguments::Arguments(const std::vector<std::string>& args, const OptionTable& options) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            help_ = true;
            return;
        }
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is a word, but "-5" is taken as an option unless "--" came before it.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            words_.push_back(arg);
            continue;
        }
        // The first "=" splits, so "--file=a=b" gives the value "a=b"; without one, substr takes
        // the whole word.
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        if (options.switches.count(name)) {
            if (eq != std::string::npos) throw UsageError(name + " takes no value");
            switches_.insert(name);
        } else if (options.withValue.count(name)) {
            if (values_.count(name)) throw UsageError(name + " is given twice");
            if (eq != std::string::npos) {
                values_[name] = arg.substr(eq + 1);
            } else {
                if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
                // The next word is the value even when it starts with a dash.
                values_[name] = args[++i];
            }
        } else if (name == "--password" || name == "-p") {
            throw UsageError(
                "the password is never taken from the command line, where other users "
                "can read it: give it on standard input or at the prompt");
        } else {
            throw UsageError("unknown option " + name);
        }
    }
    if (words_.size() < options.positionals) {
        std::string missing;
        for (size_t i = words_.size(); i < options.positionals && i < options.wordNames.size(); ++i)
            missing += (missing.empty() ? "" : " ") + options.wordNames[i];
        throw UsageError("missing " + missing);
    }
    if (words_.size() > options.positionals)
        throw UsageError("unexpected argument \"" + words_[options.positionals] + "\"");
}

bool Arguments::Has(const std::string& option) const {
    return switches_.count(option) || values_.count(option);
}

std::optional<std::string> Arguments::Value(const std::string& option) const {
    auto it = values_.find(option);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}
