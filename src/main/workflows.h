// The two migration workflows: the online one (modes 0, 2, 3 and 4) in one
// run on the source machine, and the staged one (mode 1) in three runs on
// a gateway machine and the source machine. Both run on the main task and
// come back when the run has ended without a process-ending failure.
#pragma once

#include <functional>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::run {

void defaultNetMode();
void intranetMode1();
void intranetMode2();
void intranetMode3();

// The environment checks of a migration: the first fatal failure ends the
// run with code 2.
void checkEnvironment();

// The procedures the workflows drive; the defaults are the real ones, and
// tests replace them to follow the state through a run.
struct WorkflowSteps {
    std::function<void()> checkNetwork;
    std::function<void()> checkEnv;
    std::function<void()> liveMigrateInstance;
    std::function<void()> waitRemoteMachine;
    std::function<void()> initRemoteServer;
    std::function<void()> sync;
    std::function<void()> afterSync;
    std::function<Status()> exitLiveMigrateInstance;
    std::function<void(const config::Tree&)> writeClientConfig;
    std::function<void()> releaseLock;
};
WorkflowSteps& workflowSteps();
// The real procedures.
WorkflowSteps defaultWorkflowSteps();
void resetWorkflowSteps();

}  // namespace lumaport::run
