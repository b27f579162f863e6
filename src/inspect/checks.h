// Environment checks of the source system. In a -check run (gCheckMode) each
// reports and the run goes on; in a migration the first fatal failure ends
// the run with code 2 through the failure clean-up.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace lumaport::inspect {

// The effective user id that the root check decides on (geteuid unless a
// test replaces it).
extern std::function<uid_t()> effectiveUserId;

void checkEnv();
void checkGrub();
void checkRsync();
void checkSelinux();
void checkVirtio();
void checkExt3();
bool checkUEFI();
bool checkInitrd(const std::string& module);

}  // namespace lumaport::inspect
