// Placeholders until signal handling and the workflows land: refuse honestly.
#include "logging/console.h"
#include "main/signals.h"
#include "main/workflows.h"
#include "procedures/cleanup.h"

namespace lumaport::run {

namespace {
[[noreturn]] void unavailable() {
    logging::printConsoleError("Migration runs are not available in this build.");
    procedures::failedClean(8);
}
}  // namespace

void handleSignal() {}
void defaultNetMode() { unavailable(); }
void intranetMode1() { unavailable(); }
void intranetMode2() { unavailable(); }
void intranetMode3() { unavailable(); }

}  // namespace lumaport::run
