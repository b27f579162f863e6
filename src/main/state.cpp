/*
 * Defines the run-control layer's process-wide values with their start-up contents and puts the
 * whole run's state back for tests; the pipe ends stay -1 until handleSignal creates them.
 */
#include "main/state.h"

#include "cloudapi/state.h"
#include "config/state.h"
#include "inspect/state.h"
#include "record/state.h"
#include "transfer/state.h"
#include "transport/state.h"

namespace lumaport::run {

int gSignalPipe[2] = {-1, -1};
std::atomic<bool> gTaskWaiting{false};
std::string gProgramPath;
// Built at static initialization from the real procedures.
WorkflowSteps gSteps = defaultWorkflowSteps();

namespace {

// Discards every pending message, so no stop request from one test reaches the next.
void drain(Channel<Error>& channel) {
    while (channel.tryRecv()) {
    }
}

}  // namespace

void resetRunStateForTests() {
    config::gUserConfig.unload();
    config::gClientConfig.unload();
    for (auto* flag : {&gWaitStage, &gInitStage, &gSyncStage, &gAfterStage, &gStoppedRsync, &gForceClean}) {
        *flag = false;
    }
    for (auto* channel :
         {&gStopWaitChannel, &gStopInitChannel, &gStopSyncChannel, &gStopAfterChannel, &gStopRsyncChannel}) {
        drain(*channel);
    }
    gLastProgress = 0;
    gFsSize = 0;
    gCurDir.clear();
    inspect::gSysInfo.clear();
    cloudapi::gAPIConfig.replace({});
    transport::gCloudAPIProxy = false;
    transport::gWorkerAPIProxy = false;
    transfer::gDiskStats = {0.0};
    transfer::gLastSectors = 0;
    transfer::gResumedTransfer = false;
    record::heldLines().reset();
}

}  // namespace lumaport::run
