// Environment checks of the source system. In a -check run (gCheckMode) each
// reports and the run goes on; in a migration the first fatal failure ends
// the run with code 2 through the failure clean-up.
#pragma once

#include <string>

namespace lumaport::inspect {

void checkEnv();
void checkGrub();
void checkRsync();
void checkSelinux();
void checkVirtio();
void checkExt3();
bool checkUEFI();
bool checkInitrd(const std::string& module);

}  // namespace lumaport::inspect
