// Pre-flight validation of the target before a run changes anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/tree.h"
#include "main/capacity.h"

namespace lumaport::run {

// Why the target cannot take the migration: the console line and the log
// line of the refusal.
struct Refusal {
    std::string console;
    std::string log;
};

// What the target check found: a refusal, or the instance record and what
// each target disk receives.
struct TargetCheck {
    std::optional<Refusal> refusal;
    std::optional<config::Tree> record;
    std::vector<DiskFit> fits;
};

// Asks the cloud about the target and judges it as a run would, logging the
// sizes; changes nothing.
TargetCheck checkTarget();

// Whether this run copies this machine's files (stages 1 and 3 of the staged
// mode run on the gateway, whose disks are not what the target receives).
bool copiesThisMachine();

// Returns when the target may be migrated; else ends the run with code 2.
void validateBeforeStartRunning();

}  // namespace lumaport::run
