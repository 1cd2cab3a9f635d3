// soak_driver: the engine as a process of its own, for the crash-restart test. It
// runs the program's start-up order (service_lifetime.h) on a connection of its own,
// without a window, then the first showing's engine part, and runs until it is killed
// or sent SIGTERM.
//
//   soak_driver FOLDER DATABASE
//
// The store is $CORVANE_REGISTRY and the pause event $CORVANE_SUBEVENT_NAME, as for
// the service; the settings file and the event log are FOLDER/subsidy-service.ini and
// .log; the workstation is the one the store's workstation settings file names. The
// PC clock is never set: the clock check's attempts fail and are logged.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/service_lifetime.h"
#include "data_module/data_module.h"
#include "platform/clock.h"

namespace {

class NoSetClock : public Clock {
  public:
    DateTime Now() override { return system_.Now(); }
    bool SetLocalTime(const DateTime&) override { return false; }

  private:
    SystemClock system_;
};

volatile sig_atomic_t stopRequested = 0;
void OnTerm(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: soak_driver FOLDER DATABASE\n");
        return 2;
    }
    const std::string dir = argv[1];
    static NoSetClock clock;
    ServiceLifetime service;
    try {
        auto dataModule = std::make_unique<TSysData>();
        dataModule->Corvane.SetConnectionString(std::string("Provider=SQLite;Data Source=") +
                                                argv[2]);
        dataModule->Corvane.SetCommandTimeout(1);
        dataModule->Corvane.Open();
        ServiceStart start;
        start.openedDataModule = std::move(dataModule);
        start.clock = &clock;
        start.executablePath = dir + "/subsidy-service";
        service.Start(std::move(start));
        if (!service.FirstShowing(nullptr, nullptr)) {
            std::fprintf(stderr, "soak_driver: the roster did not load\n");
            return 3;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_driver: %s\n", e.what());
        return 1;
    }
    std::printf("running\n");
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    while (!stopRequested) pause();
    service.Closing();
    return 0;
}
