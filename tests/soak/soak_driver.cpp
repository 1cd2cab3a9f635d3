// soak_driver: the engine as a process of its own, for the crash-restart test. It
// does what the program's start-up does for the engine (the data module's connection,
// the pause event, the port table, the subsidy commands, the roster, the polling
// thread) without a window, and runs until it is killed or sent SIGTERM.
//
//   soak_driver FOLDER DATABASE
//
// The store is $CORVANE_REGISTRY and the pause event $CORVANE_SUBEVENT_NAME, as for
// the service; the settings file and the event log are FOLDER/subsidy-service.ini and
// .log. The PC clock is never set: the clock check's attempts fail and are logged.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "common/system_params.h"
#include "data_module/data_module.h"
#include "engine/engine.h"
#include "ini_files/event_log.h"
#include "link/port_objects.h"
#include "platform/clock.h"
#include "platform/named_event.h"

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
    SetCurrentClock(&clock);
    SettingsFileName = dir + "/subsidy-service.ini";
    LogFileName = dir + "/subsidy-service.log";
    try {
        SysData = std::make_unique<TSysData>();
        SysData->Corvane.SetConnectionString(std::string("Provider=SQLite;Data Source=") + argv[2]);
        SysData->Corvane.SetCommandTimeout(1);
        SysData->Corvane.Open();
        SystemNo = 1;
        ClientNo = 1;
        SubEvent.Create(SubEventName());
        CreatePortTable();
        PrepareSubsidyCommands();
        if (!EngineFormShow(nullptr, nullptr)) {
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
    StopEngine();
    ReleaseEngine();
    ReleaseSubsidyCommands();
    ReleasePortTable();
    return 0;
}
