/*
 * Turns measured source sizes into one fit per target disk and warns about each disk the source
 * would overfill. diskFits pairs each measured data-disk mount with its user.json Size and puts
 * the system disk first, capacityWarnings compares both sides in bytes, and warnAboutCapacity
 * prints and logs the result while the run goes on.
 */
#include "main/capacity.h"

#include <cmath>

#include "base/format.h"
#include "base/units.h"
#include "logging/console.h"
#include "logging/log.h"

namespace lumaport::run {

namespace {

constexpr double kBytesPerKiB = 1024;
constexpr double kBytesPerGiB = 1024.0 * 1024 * 1024;

// Cuts the fraction toward zero, so an Index of 2.7 names "data disk 2" rather than the "2.700000"
// that to_string of a double gives.
std::string wholeText(double value) { return std::to_string(static_cast<long long>(std::trunc(value))); }

}  // namespace

std::vector<std::string> capacityWarnings(const std::vector<DiskFit>& disks) {
    std::vector<std::string> warnings;
    for (const auto& disk : disks) {
        // Only a strictly larger source warns: 1048576 KiB is exactly 1 GiB, so it overfills a 0.5
        // GiB target but not a 1 GiB one.
        const double source = disk.sourceKiB * kBytesPerKiB;
        const double target = disk.targetGiB * kBytesPerGiB;
        if (source > target) {
            warnings.push_back(
                formatMessage("The source uses %s but the target's %s holds %s; the copy may run "
                              "out of space.",
                              Args{humanSize(source), disk.name, humanSize(target)}));
        }
    }
    return warnings;
}

std::vector<DiskFit> diskFits(double rootKiB, const config::Tree& record, const config::Tree& dataDisks,
                              const std::vector<std::optional<double>>& measured) {
    std::vector<DiskFit> fits;
    double dataKiB = 0;
    bool allMeasured = true;
    // Stops at the shorter list. An unmeasured disk clears allMeasured and adds nothing; a
    // measured disk without a Size still counts in dataKiB, so its share is kept off the system
    // disk.
    for (std::size_t i = 0; i < dataDisks.size() && i < measured.size(); ++i) {
        if (!measured[i]) {
            allMeasured = false;
            continue;
        }
        dataKiB += *measured[i];
        const config::Tree& disk = dataDisks[i];
        const std::optional<double> size = config::optNumber(disk, "Size");
        if (!size) {
            continue;
        }
        const std::optional<double> index = config::optNumber(disk, "Index");
        const std::string name = "data disk " + (index ? wholeText(*index) : std::to_string(i + 1)) + " (" +
                                 config::optString(disk, "MountPoint").value_or("") + ")";
        fits.push_back({name, *measured[i], *size});
    }
    // A root of 10 GiB with 3 GiB under data mounts gives the system disk 7 GiB; skipped when root
    // is unknown (0) or any data disk went unmeasured.
    if (rootKiB != 0 && allMeasured) {
        fits.insert(fits.begin(),
                    DiskFit{"system disk", rootKiB - dataKiB, config::getNumber(record, "SystemDisk.DiskSize")});
    }
    return fits;
}

void warnAboutCapacity(const std::vector<DiskFit>& disks) {
    for (const auto& warning : capacityWarnings(disks)) {
        logging::printConsoleWarn("%s", warning);
        logging::logInfo("%s", warning);
    }
}

}  // namespace lumaport::run
