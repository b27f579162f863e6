/*
 * Defines the inspect layer's process-wide values, which default to the live mount table and
 * geteuid.
 */
#include "inspect/state.h"

#include <unistd.h>

namespace lumaport::inspect {

config::StrMap gSysInfo;
SystemPaths gSystemPaths;
std::string gMountInfoPath = "/proc/self/mountinfo";
std::function<uid_t()> effectiveUserId = [] { return ::geteuid(); };

}  // namespace lumaport::inspect
