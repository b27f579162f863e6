/*
 * Defines the process layer's shared globals: replaceable program runners and lock-file state.
 */
#include "process/state.h"

namespace lumaport::process {

ExecuteFn execute = executeDefault;
RunShellFn runShell = runShellDefault;

std::string gLockPath = "/tmp/lumaport.lock";
std::atomic<bool> gLockHeld{false};

}  // namespace lumaport::process
