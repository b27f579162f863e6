/*
 * Defines the procedures layer's process-wide state declared in state.h.
 */
#include "procedures/state.h"

namespace lumaport::procedures {

std::function<void(int)> gExitHook;
std::mutex gCleanMutex;
// A default-constructed id equals no thread's id, so no task starts out as the cleaner.
std::atomic<std::thread::id> gCleaner{};
StageCalls gCalls = defaultStageCalls();

}  // namespace lumaport::procedures
