#include "password_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Longer than any password the store can keep; a longer line is refused, not cut.
constexpr size_t kMaxLine = 1024;

// Echo must come back on whatever ends the prompt, Ctrl-C included.
termios g_saved;
volatile sig_atomic_t g_echoOff = 0;

void RestoreEchoAndDie(int sig) {
    if (g_echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// One line from fd, without its end; false at the end of input before any byte.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw PasswordInputError(std::string("cannot read the password: ") +
                                     std::strerror(errno));
        if (n == 0) return any;
        any = true;
        if (c == '\n') break;
        if (line.size() >= kMaxLine) throw PasswordInputError("the password line is too long");
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string Prompt(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    std::string line;
    const bool got = ReadLine(STDIN_FILENO, line);
    std::fputs("\n", stderr);
    if (!got) throw PasswordInputError("no password entered");
    return line;
}

}  // namespace

std::string ReadPassword() {
    std::string line;
    if (!::isatty(STDIN_FILENO)) {
        // Nothing at all is a mistake of the script (an empty file, a closed pipe), not
        // an empty password.
        if (!ReadLine(STDIN_FILENO, line))
            throw PasswordInputError(
                "standard input gave no password (it ended before a first line)");
        return line;
    }
    if (::tcgetattr(STDIN_FILENO, &g_saved) != 0)
        throw PasswordInputError(std::string("cannot use the terminal: ") + std::strerror(errno));
    struct sigaction sa {
    }, oldInt{}, oldTerm{}, oldHup{};
    sa.sa_handler = RestoreEchoAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);
    ::sigaction(SIGHUP, &sa, &oldHup);
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_echoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    struct Restore {
        struct sigaction oldInt, oldTerm, oldHup;
        ~Restore() {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
            g_echoOff = 0;
            ::sigaction(SIGINT, &oldInt, nullptr);
            ::sigaction(SIGTERM, &oldTerm, nullptr);
            ::sigaction(SIGHUP, &oldHup, nullptr);
        }
    } restore{oldInt, oldTerm, oldHup};
    const std::string first = Prompt("Database password: ");
    const std::string second = Prompt("The same again: ");
    if (first != second) throw PasswordInputError("the two entries differ; nothing was stored");
    return first;
}
