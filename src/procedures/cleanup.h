// The two clean-ups that end a run: the failure clean-up with its stage's
// exit code, and the forced clean-up of a -clean run.
#pragma once

#include <functional>

namespace lumaport::procedures {

// Records the state, leaves migration mode when due, removes temporary
// files, releases the lock, prints "Exit." and ends the process with `code`.
// Only one runs; a second caller blocks until the process has ended.
[[noreturn]] void failedClean(int code);
// Abandons the migration and ends the process with 0.
[[noreturn]] void forceClean();

// Tests replace the process end: the hook is given the code and must not
// return (it throws).
void setExitHookForTest(std::function<void(int)> hook);

}  // namespace lumaport::procedures
