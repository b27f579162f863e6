// Process-wide state of the inspect layer; src/README.md maps every value to
// its owner, writers, readers and guard.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "config/tree.h"
#include "inspect/system_facts.h"

namespace lumaport::inspect {

// "SysInfo.OsType" and "SysInfo.OsVersion", "unknown" when not found. Set by
// start-up before any other task starts, read-only afterwards.
extern config::StrMap gSysInfo;

// The fixed system paths that the facts and checks read; tests point them
// into a fixture before any task starts.
extern SystemPaths gSystemPaths;

// The mount table that the mount warning reads (/proc/self/mountinfo unless
// a test points it at a fixture before any task starts).
extern std::string gMountInfoPath;

// The effective user id that the root check decides on (geteuid unless a
// test replaces it before any task starts).
extern std::function<uid_t()> effectiveUserId;

}  // namespace lumaport::inspect
