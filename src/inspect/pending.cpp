// Placeholder until the environment checks land: refuses honestly.
#include "inspect/checks.h"
#include "logging/console.h"
#include "procedures/cleanup.h"

namespace lumaport::inspect {

void checkEnv() {
    logging::printConsoleError("Environment checks are not available in this build.");
    procedures::failedClean(2);
}

}  // namespace lumaport::inspect
