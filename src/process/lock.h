// One client at a time (the lock file /tmp/lumaport.lock), and detaching
// from the terminal in daemon mode. getLock and setDaemon run in the main
// task before any other task exists; releaseLock may run in any task.
#pragma once

#include <string>

#include "base/error.h"

namespace lumaport::process {

// The program's file name: the process search looks for it, and a running
// client's process has it as its name.
inline constexpr const char* kProgramName = "lumaport";

// True when this process may run; false when another client holds the lock.
// A lock file left by a run that was killed is taken over.
bool getLock();
// Whether getLock would give true now, asked without taking the lock: no
// lock file, or one left by a run that no longer exists.
bool lockFree();
// Removes the lock file when this process holds the lock, after writing the
// run's final status; a lock file that belongs to another client is left
// alone.
void releaseLock();
// Lock file path (tests may point it elsewhere).
void setLockPath(std::string path);

// The launcher passes this variable to the detached copy, which removes it
// from its own environment again.
inline constexpr const char* kDetachedMarker = "LUMAPORT_DETACHED";

// The running program, as the kernel knows it.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// In the launcher: starts the detached copy (the running program, with the
// same arguments) and ends with status 0. In the copy: gives 0. On failure:
// -1 and the error.
Result<int> setDaemon();

}  // namespace lumaport::process
