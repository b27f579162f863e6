// Environment checks of the source system. A failed check writes its lines
// and gives its error; the caller decides whether the run goes on.
#pragma once

#include <string>

#include "base/error.h"

namespace lumaport::inspect {

// report: every check runs and reports (a -check run); stop: the first fatal
// failure ends the checks (a migration, which then ends the run). A source
// not run as root ends the checks either way.
enum class OnFailure { report, stop };

// None when the checks ran to their end; otherwise the failure that ended
// them (in report mode only the root check can).
Status checkEnv(OnFailure onFailure);
Status checkGrub();
Status checkRsync();
Status checkSelinux();
Status checkVirtio();
void checkExt3();
bool checkUEFI();
bool checkInitrd(const std::string& module);

}  // namespace lumaport::inspect
