/*
 * Asks the system for the host name and upper-cases it by plain ASCII arithmetic, so the locale
 * plays no part.
 */
#include "data_module/data_server_dialog.h"

#include <unistd.h>

std::string GetLocalComputerName() {
    char buffer[16] = {};
    if (gethostname(buffer, sizeof buffer) != 0) return {};
    buffer[sizeof buffer - 1] = '\0';  // a truncated name need not be terminated
    std::string name(buffer);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}
