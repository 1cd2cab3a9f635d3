#pragma once
// termsim's command language (see the usage text in options.cpp): one line, one
// command, run against the bus.
#include <string>

namespace termsim {

class Bus;

// Runs one command line; an empty line or one starting with '#' does nothing, and a
// bad one is reported on standard error and changes nothing.
void RunCommand(Bus& bus, const std::string& line);

}  // namespace termsim
