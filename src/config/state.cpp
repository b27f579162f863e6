/*
 * Defines the shared values declared in state.h and their starting state: every flag false,
 * progress and size zero, gCurDir empty, each stop channel built with 0, and both trees empty
 * objects that are not loaded.
 */
#include "config/state.h"

namespace lumaport {

std::atomic<bool> gWaitStage{false};
std::atomic<bool> gInitStage{false};
std::atomic<bool> gSyncStage{false};
std::atomic<bool> gAfterStage{false};

Channel<Error> gStopWaitChannel(0);
Channel<Error> gStopInitChannel(0);
Channel<Error> gStopSyncChannel(0);
Channel<Error> gStopAfterChannel(0);
Channel<Error> gStopRsyncChannel(0);

std::atomic<int> gLastProgress{0};
std::atomic<bool> gStoppedRsync{false};

std::atomic<double> gFsSize{0};
std::string gCurDir;
std::atomic<bool> gForceClean{false};

}  // namespace lumaport

namespace lumaport::config {

LockedTree gUserConfig;
LockedTree gClientConfig;
std::mutex gWriteMutex;

}  // namespace lumaport::config
