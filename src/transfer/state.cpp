/*
 * Defines the transfer layer's shared state and its starting values: one 0.0 disk sample, the
 * default runner, "/" as source and a 5000 ms retry pause.
 */
#include "transfer/state.h"

#include "transfer/transfer.h"

namespace lumaport::transfer {

std::vector<double> gDiskStats{0.0};
double gLastSectors = 0;
process::ExecuteFn executeRsync = executeRsyncDefault;
std::string gSourceRoot = "/";
std::atomic<long long> gRetryPauseMs{5000};
std::atomic<bool> gMeasureEnded{false};
std::atomic<bool> gResumedTransfer{false};
UncopiedPaths gPassUncopied;
std::mutex gRunningMutex;
pid_t gRunningPid = 0;

}  // namespace lumaport::transfer
