// Placeholders until start-up and pre-flight validation land: refuse honestly.
#include "logging/console.h"
#include "main/preflight.h"
#include "main/startup.h"
#include "procedures/cleanup.h"

namespace lumaport::run {

void initClient(std::string&) {
    logging::printConsoleError("Migration runs are not available in this build.");
    procedures::failedClean(1);
}
void setFileSystemSize() {}
void validateBeforeStartRunning() { procedures::failedClean(2); }

}  // namespace lumaport::run
