// Process-wide state of the procedures layer; src/README.md maps every value
// to its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "procedures/remote.h"

namespace lumaport::procedures {

// Owned by cleanup.cpp: the test's replacement of the process end.
extern std::function<void(int)> gExitHook;
// Owned by cleanup.cpp: held by the one clean-up that runs until the process
// ends, so that any later caller blocks on it (only a test's exit hook lets
// it go again); gCleaner is the task holding it.
extern std::mutex gCleanMutex;
extern std::atomic<std::thread::id> gCleaner;

// Owned by remote.cpp: what the stage loops call; tests replace entries
// before a stage starts.
extern StageCalls gCalls;

}  // namespace lumaport::procedures
