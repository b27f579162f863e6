// Process-wide state of the process layer; src/README.md maps every value to
// its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <string>

#include "process/command.h"

namespace lumaport::process {

// The program runner and the child behind runcmd: the defaults run real
// programs, tests put fakes in place before any task starts.
extern ExecuteFn execute;
extern RunShellFn runShell;

// Owned by lock.cpp: where the lock file lives (tests move it), and whether
// this process holds it.
extern std::string gLockPath;
extern std::atomic<bool> gLockHeld;

}  // namespace lumaport::process
