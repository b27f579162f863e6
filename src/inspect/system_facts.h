// Facts about the source system: distribution, kernel, file systems, sizes.
#pragma once

#include <string>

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
};
SystemPaths& systemPaths();

// "SysInfo.OsType" and "SysInfo.OsVersion", "unknown" when not found.
extern config::StrMap gSysInfo;

config::StrMap getSystemInfo();
Result<config::StrMap> getOsByLsbrelease();
Result<config::StrMap> getOsByReleaseFile();
// nullopt-like: an empty map with ok=false when the file cannot be opened or is empty.
Result<config::StrMap> getConfigFromFile(const std::string& path);
config::StrMap getConfigFromBuf(const std::string& bytes);
std::string getKernelVersion();
Result<std::string> getKernelVersionByGrubby();
std::string getFileSystemTypeByMountPoint(const std::string& mountPoint);
bool isMountPoint(const std::string& path);
std::string getRootFileSystemType();
config::Tree getDataDiskInfo();
std::string getDiskSize();
Result<double> getFsSizeByMountPoint(const std::string& mountPoint);
Result<double> getFsSize();

}  // namespace lumaport::inspect
