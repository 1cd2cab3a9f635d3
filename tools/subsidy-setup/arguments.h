#pragma once
// The command line of one sub-command: its positional words and its options, each
// option either a switch ("--echo") or one that takes a value ("--file PATH" or
// "--file=PATH"). Anything the sub-command does not know is a usage error.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct OptionTable {
    std::set<std::string> switches;      // "--echo"
    std::set<std::string> withValue;     // "--file"
    size_t positionals = 0;              // exactly this many words
    std::vector<std::string> wordNames;  // for the message when some are missing
};

class Arguments {
  public:
    // Throws UsageError naming the argument that does not fit options. "--help" and "-h"
    // set Help() and stop the parsing, so that help is given whatever else is there.
    Arguments(const std::vector<std::string>& args, const OptionTable& options);

    bool Help() const { return help_; }
    const std::vector<std::string>& Words() const { return words_; }
    bool Has(const std::string& option) const;
    std::optional<std::string> Value(const std::string& option) const;

  private:
    bool help_ = false;
    std::vector<std::string> words_;
    std::set<std::string> switches_;
    std::map<std::string, std::string> values_;
};
