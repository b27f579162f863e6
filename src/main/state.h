// Process-wide state of the run-control layer, and the one reset of the
// whole run's state for tests. src/README.md maps every value of every layer
// to its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <string>

#include "main/workflows.h"

namespace lumaport::run {

// Owned by signals.cpp: the handler writes the signal number into the pipe,
// the signal task reads it; a signal that arrives while gTaskWaiting is
// false is dropped.
extern int gSignalPipe[2];
extern std::atomic<bool> gTaskWaiting;

// Owned by startup.cpp: the path the program was started by (main task).
extern std::string gProgramPath;

// Owned by workflows.cpp: the procedures the workflows drive; tests replace
// entries before a workflow starts.
extern WorkflowSteps gSteps;

// Puts the values of a run back to how a process starts: both configuration
// trees unloaded, the stage flags, progress and modes cleared, the
// credentials, system facts, proxy flags and disk samples emptied, the stop
// channels drained. The log level and test doubles (command runners, stage
// calls, console writer, exit hook, paths) are left to the fixtures that set
// them, which put them back themselves.
void resetRunStateForTests();

}  // namespace lumaport::run
