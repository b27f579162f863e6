// Placeholder until the clean-ups land: ends the run with its code.
#include "procedures/cleanup.h"

#include "logging/console.h"
#include "process/lock.h"

namespace lumaport::procedures {

namespace {
std::function<void(int)> gExitHook;
}

void setExitHookForTest(std::function<void(int)> hook) { gExitHook = std::move(hook); }

[[noreturn]] void failedClean(int code) {
    if (gExitHook) {
        gExitHook(code);
    }
    process::releaseLock();
    logging::printConsoleInfo("Exit.");
    exitProcess(code);
}

[[noreturn]] void forceClean() { failedClean(0); }

}  // namespace lumaport::procedures
