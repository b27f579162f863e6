// The warning for mounts under the copied tree that the copy would take
// along onto the target: network shares, FUSE and memory file systems that
// are neither left out by the exclude list nor a data disk.
#pragma once

#include <string>
#include <vector>

#include "inspect/mounts.h"

namespace lumaport::run {

// The mounts among `mounts` that a copy of "/" would take along: of a
// foreign type, not "/" itself, not a data disk's mount point, not in the
// program's folder, not left out by the exclude `patterns`. Each mount point
// once, as the last mount on it shows it.
std::vector<inspect::Mount> copiedMounts(const std::vector<inspect::Mount>& mounts,
                                         const std::vector<std::string>& patterns,
                                         const std::vector<std::string>& dataDiskPoints, const std::string& programDir);

// "The nfs4 mount at /mnt/share (1.2 GiB used) would be copied onto the
// target; to leave it out, add the line "/mnt/share/*" to
// rsync_excludes_linux.txt."
std::string copiedMountWarning(const inspect::Mount& mount, const std::string& size);

// The warnings for this system, from its mount table, the exclude list in
// the working directory and the loaded user.json's data disks.
std::vector<std::string> copiedMountWarnings(const std::string& programDir);

// Prints and logs each warning.
void warnAboutCopiedMounts(const std::string& programDir);

}  // namespace lumaport::run
