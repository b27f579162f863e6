// Facts about the source system: distribution, kernel, file systems, sizes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/tree.h"

namespace lumaport::inspect {

// The fixed system paths, replaceable by tests; the program uses the real ones.
struct SystemPaths {
    std::string releaseGlob = "/etc/*release";
    std::string kernelConfigGz = "/proc/config.gz";
    std::string bootDir = "/boot";
    std::string efiDir = "/sys/firmware/efi";
    std::string diskStats = "/proc/diskstats";
    // Where the decompressed kernel configuration is copied (working
    // directory); empty: not copied.
    std::string kernelConfigCopy = "test.config";
};
// The paths in use (inspect/state.h holds them).
SystemPaths& systemPaths();

// Every fact is read fresh; nothing here is cached. Commands go through
// process::execute and process::runcmd.
config::StrMap getSystemInfo();
Result<config::StrMap> getOsByLsbrelease();
Result<config::StrMap> getOsByReleaseFile();
// Fails (after an error line) when the file cannot be opened or is empty;
// only the first MiB is read.
Result<config::StrMap> getConfigFromFile(const std::string& path);
config::StrMap getConfigFromBuf(const std::string& bytes);
std::string getKernelVersion();
Result<std::string> getKernelVersionByGrubby();
std::string getFileSystemTypeByMountPoint(const std::string& mountPoint);
bool isMountPoint(const std::string& path);
std::string getRootFileSystemType();
// Fills in `FileSystemType` of each element of the loaded user.json's
// `DataDisks` and gives the array (empty when there are no data disks).
config::Tree getDataDiskInfo();
std::string getDiskSize();
// Paths matching a shell-style pattern, in lexical order; an empty list when
// none match, an error when the listing itself failed.
Result<std::vector<std::string>> listPaths(const std::string& pattern);
Result<double> getFsSizeByMountPoint(const std::string& mountPoint);
Result<double> getFsSize();

}  // namespace lumaport::inspect
