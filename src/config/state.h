// Process-wide state of one run that several subsystems share: the two
// configuration trees, the stage flags and stop channels of the cancellable
// stages, the transfer progress, and the values that start-up sets once.
// src/README.md maps every value to its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "config/tree.h"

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
// The program's directory; the working directory after start-up. Set by
// start-up before any other task starts, read-only afterwards.
extern std::string gCurDir;
// A -clean run: start-up skips measuring the root file system.
extern std::atomic<bool> gForceClean;

}  // namespace lumaport

namespace lumaport::config {

// user.json and client.json as loaded by start-up; each under its own lock.
extern LockedTree gUserConfig;
extern LockedTree gClientConfig;

// Owned by files.cpp: one temporary file serves every write of client.json,
// so two writers must not overlap.
extern std::mutex gWriteMutex;

}  // namespace lumaport::config
