#pragma once
// The line most engine tests serve: one termsim terminal (bus address 1, station 5) on
// COM1 at 19200 baud with its ledger in the world's folder, a reply time-out that a
// loaded machine keeps, and the visits one after another (Delay WaitFor 5 ms, the other
// delays 0). The caller keeps the simulator declared before the world, so that it goes
// last.
#include <memory>
#include <string>
#include <vector>

#include "engine_world.h"
#include "termsim_process.h"

inline std::unique_ptr<TermsimProcess> StartOneTerminalLine(EngineWorld& w) {
    auto sim = std::make_unique<TermsimProcess>(
        std::vector<std::string>{"--terminal", "1:5", "--ledger", w.dir + "/ledger.jsonl"});
    w.UsePort(0, sim->DevicePath());
    w.SetStoreValue("ReplyTimeout", "1000");
    w.AddTerminal(5, "1", 0);
    WriteDelays(5, 0, 0, 0);
    return sim;
}
