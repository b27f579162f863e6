// The early capacity warning of pre-flight: a source larger than the target
// disk it goes to is reported, and the run goes on (sizes on a live system
// are estimates, and the exclude list can make the copy smaller).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/tree.h"

namespace lumaport::run {

// One target disk and what the source puts on it.
struct DiskFit {
    // "system disk", "data disk 1 (/data)"
    std::string name;
    double sourceKiB = 0;
    double targetGiB = 0;
};

// The warnings for the disks that the source would overfill, in order:
// "The source uses %s but the target's %s holds %s; the copy may run out of
// space."
std::vector<std::string> capacityWarnings(const std::vector<DiskFit>& disks);

// What goes where: the root file system's used size (0 when unknown) minus
// the data-disk mount points onto the system disk of the instance record,
// each mount point onto its user.json data disk's `Size`. `measured` holds
// the size of each `DataDisks` entry in order, nullopt when it could not be
// measured; the system disk is left out then, as its share is unknown.
std::vector<DiskFit> diskFits(double rootKiB, const config::Tree& record, const config::Tree& dataDisks,
                              const std::vector<std::optional<double>>& measured);

// Prints and logs each warning.
void warnAboutCapacity(const std::vector<DiskFit>& disks);

}  // namespace lumaport::run
