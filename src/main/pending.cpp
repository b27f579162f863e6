// Placeholders until start-up, pre-flight, signals and workflows land.
#include "logging/console.h"
#include "main/preflight.h"
#include "main/signals.h"
#include "main/startup.h"
#include "main/workflows.h"
#include "procedures/cleanup.h"

namespace lumaport::run {

namespace {
// Prints the same console error for every caller and ends through failedClean with the status it
// is given, so no caller here returns.
[[noreturn]] void unavailable(int code) {
    logging::printConsoleError("Migration runs are not available in this build.");
    procedures::failedClean(code);
}
}  // namespace

// Start-up ends with status 1, validation with 2 and each workflow with 8.
void initClient(std::string&) { unavailable(1); }
// This and handleSignal do nothing, so their callers go on.
void setFileSystemSize() {}
void validateBeforeStartRunning() { unavailable(2); }
void handleSignal() {}
void defaultNetMode() { unavailable(8); }
void intranetMode1() { unavailable(8); }
void intranetMode2() { unavailable(8); }
void intranetMode3() { unavailable(8); }

}  // namespace lumaport::run
