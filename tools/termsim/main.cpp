// termsim: a simulated RS-485 bus of subsidy terminals behind one serial device.
// See the usage text in options.cpp for the command line and the commands.
#include <signal.h>
#include <sys/prctl.h>

#include "bus.h"
#include "options.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    auto opt = termsim::ParseArgs(argc, argv);
    if (!opt) return 2;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // A character lasts 86.8 us at 115200 baud; the default 50 us of timer slack would
    // blur the paced line.
    prctl(PR_SET_TIMERSLACK, 1UL);
    termsim::Bus bus(std::move(*opt));
    return bus.Run(g_stop);
}
