#pragma once
// Where the database password comes from: never the command line (other users see a
// process's arguments), but standard input when that is not a terminal (a script
// pipes it in), else a prompt on the terminal with echo switched off.
#include <stdexcept>
#include <string>

class PasswordInputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// From a pipe or file: its first line without the line end (an input that ends
// before any byte is an error). From a terminal: asked twice without echo; the two must agree.
// Throws PasswordInputError when it cannot be read or the two entries differ.
std::string ReadPassword();
