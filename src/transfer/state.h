// Process-wide state of the transfer layer; src/README.md maps every value
// to its owner, writers, readers and guard.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "process/command.h"
#include "transfer/uncopied.h"

namespace lumaport::transfer {

// Disk-activity samples; one 0.0 at start, one more per tick of the wait for
// the target (main task). Read once when the transfer starts.
extern std::vector<double> gDiskStats;
// The previous reading of the sectors-written total (main task only).
extern double gLastSectors;

// Runs one rsync pass; same shape as process::execute. Tests put a fake in
// place before the transfer task starts.
extern process::ExecuteFn executeRsync;

// Owned by transfer.cpp: the tree that is copied ("/"; tests point it at a
// fixture) and the pause before a connection failure is retried.
extern std::string gSourceRoot;
extern std::atomic<long long> gRetryPauseMs;
// Set by the compression measurement just before it ends a running rsync on
// purpose, so that the runner does not log that end as a failure.
extern std::atomic<bool> gMeasureEnded;
// The paths the rsync runs of the current pass could not copy (transfer
// task only).
extern UncopiedPaths gPassUncopied;
// Set by the workflow when the run resumes a stopped transfer: the changes
// made before this run were watched by no one.
extern std::atomic<bool> gResumedTransfer;
// The rsync that the default runner is waiting for: the pid of the child it
// spawned, which leads its own process group, or 0. Its waiter clears the
// pid under the mutex before it reaps the child, so whoever holds the
// mutex and sees a pid may signal that group: it cannot belong to anyone
// else yet. Owned by rsync_process.cpp.
extern std::mutex gRunningMutex;
extern pid_t gRunningPid;

}  // namespace lumaport::transfer
