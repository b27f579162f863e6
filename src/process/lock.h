// One client at a time (the lock file /tmp/lumaport.lock), and detaching
// from the terminal in daemon mode.
#pragma once

#include <string>

#include "base/error.h"

namespace lumaport::process {

// True when this process may run; false when another client holds the lock.
bool getLock();
void releaseLock();
// Lock file path (tests may point it elsewhere).
void setLockPath(std::string path);

// In the launcher: starts the detached copy and ends with status 0. In the
// copy: gives 0. On failure: -1 and the error.
Result<int> setDaemon();

}  // namespace lumaport::process
