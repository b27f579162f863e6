// Waiting for the restarted target, preparing it, and reconfiguring it.
//
// Each runs as a watched wait on the main task: an elapsed-time line, a
// ten-minute limit, and a stop channel looked at once a cycle. A procedure
// returns only on success; every other outcome ends the run through the
// failure clean-up with the stage's exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "config/tree.h"
#include "transport/worker_api.h"

namespace lumaport::procedures {

void waitRemoteMachine();  // else ends the run with code 4
void initRemoteServer();   // else ends the run with code 5
void afterSync();          // else ends the run with code 7

// What the stage loops ask of the worker and the transfer runner, and how
// they are paced. The defaults are the real calls, one cycle a second and
// ten minutes at most; tests replace them before a stage starts.
struct StageCalls {
    std::function<Status()> waitRemoteServer;
    std::function<Result<config::Tree>()> prepare;
    std::function<Result<config::Tree>(std::int64_t)> initRemoteRsyncServer;
    std::function<Result<config::Tree>(std::int64_t)> afterSync;
    std::function<Result<config::Tree>()> transmittedSize;
    std::function<Status()> syncFile;
    // Takes the reference reading before the first disk-activity sample.
    std::function<void()> startDiskStat;
    // Takes one disk-activity sample and keeps it for the pass count.
    std::function<void()> recordDiskStat;
    // The failure clean-up (it ends the process).
    std::function<void(int)> failedClean;
    std::chrono::milliseconds cycle{1000};
    std::chrono::milliseconds maxWait{600'000};
};
StageCalls& stageCalls();
// The real calls and pacing.
StageCalls defaultStageCalls();
// What the default init_server call tells the worker, read from the system
// (it fills in FileSystemType of user.json's DataDisks).
transport::SourceFacts sourceFacts();
void resetStageCalls();

// Ends the run through the failure clean-up with `code`. Every stage, the
// workflows and the signal task end the run this way.
[[noreturn]] void endRun(int code);

}  // namespace lumaport::procedures
