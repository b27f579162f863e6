// Process-wide state of one run that several subsystems share: the stage
// flags and stop channels of the cancellable stages, the transfer progress,
// and the values that start-up sets once.
#pragma once

#include <atomic>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace lumaport {

inline constexpr const char* clientVersion = LUMAPORT_VERSION;

// Set while the stage's loop runs; read by the signal task.
extern std::atomic<bool> gWaitStage;
extern std::atomic<bool> gInitStage;
extern std::atomic<bool> gSyncStage;
extern std::atomic<bool> gAfterStage;

// Unbuffered; a stop message is an Error whose text is "cancel waiting",
// "cancel initializing", "cancel syncing" or "cancel reconfiguring".
extern Channel<Error> gStopWaitChannel;
extern Channel<Error> gStopInitChannel;
extern Channel<Error> gStopSyncChannel;
extern Channel<Error> gStopAfterChannel;
// Carries "kill rsync" to the transfer runner and its answer back.
extern Channel<Error> gStopRsyncChannel;

// Last transfer progress shown, whole per cent.
extern std::atomic<int> gLastProgress;
// The user stopped the transfer.
extern std::atomic<bool> gStoppedRsync;

// Used size of the root file system in KiB; 0 when unknown.
extern std::atomic<double> gFsSize;
// The program's directory; the working directory after start-up.
extern std::string gCurDir;
// A -check run: checks report instead of ending the run.
extern std::atomic<bool> gCheckMode;
// A -clean run: start-up skips measuring the root file system.
extern std::atomic<bool> gForceClean;

}  // namespace lumaport
