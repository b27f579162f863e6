#include "main/copied_mounts.h"

#include <algorithm>
#include <filesystem>

#include "base/file_io.h"
#include "base/format.h"
#include "base/text.h"
#include "base/units.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"

namespace lumaport::run {

namespace {

constexpr const char* kExcludeFile = "rsync_excludes_linux.txt";
constexpr std::size_t kExcludeLimit = std::size_t{1} << 20;
// Time for one file system to tell its size; a share whose server is gone
// would otherwise hold the run.
constexpr std::chrono::milliseconds kSizeLimit{3000};

bool within(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

std::vector<std::string> excludePatterns() {
    const FileRead read = readFile(kExcludeFile, kExcludeLimit);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (read.error == 0 && start < read.bytes.size()) {
        std::size_t end = read.bytes.find('\n', start);
        if (end == std::string::npos) {
            end = read.bytes.size();
        }
        lines.push_back(read.bytes.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> dataDiskPoints() {
    return config::gUserConfig.read([](const config::Tree& t) {
        std::vector<std::string> points;
        const config::Tree* disks = t.is_object() ? config::lookup(t, "DataDisks") : nullptr;
        if (disks == nullptr || !disks->is_array()) {
            return points;
        }
        for (const auto& disk : *disks) {
            if (disk.is_object() && disk.contains("MountPoint") && disk["MountPoint"].is_string()) {
                points.push_back(disk["MountPoint"].get<std::string>());
            }
        }
        return points;
    });
}

}  // namespace

std::vector<inspect::Mount> copiedMounts(const std::vector<inspect::Mount>& mounts,
                                         const std::vector<std::string>& patterns,
                                         const std::vector<std::string>& dataDiskPoints,
                                         const std::string& programDir) {
    std::vector<inspect::Mount> found;
    for (const auto& mount : mounts) {
        // A later mount on the same point hides the earlier one.
        std::erase_if(found, [&](const inspect::Mount& m) { return m.point == mount.point; });
        const bool dataDisk =
            std::find(dataDiskPoints.begin(), dataDiskPoints.end(), mount.point) != dataDiskPoints.end();
        if (mount.point == "/" || mount.point.empty() || mount.point[0] != '/' || dataDisk ||
            !inspect::isForeignType(mount.type) || (!programDir.empty() && within(mount.point, programDir)) ||
            inspect::excludedByPatterns(mount.point, patterns)) {
            continue;
        }
        found.push_back(mount);
    }
    return found;
}

std::string copiedMountWarning(const inspect::Mount& mount, const std::string& size) {
    // Whoever mounts a FUSE file system names its point and its type: raw,
    // an escape sequence or a line end in them would forge console and log
    // lines that the fleet reads.
    return formatMessage(
        "The %s mount at %s (%s) would be copied onto the target; to leave it out, add the line \"%s\" to %s.",
        Args{escapeForTerminal(mount.type), escapeForTerminal(mount.point), size,
             escapeForTerminal(inspect::excludeLineFor(mount.point)), std::string(kExcludeFile)});
}

std::vector<std::string> copiedMountWarnings(const std::string& programDir) {
    std::vector<std::string> warnings;
    // The mount table names real paths: a program folder reached through a
    // link holds its mounts under its real path.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(programDir, ec);
    const std::string folder = ec ? programDir : real.string();
    for (const auto& mount : copiedMounts(inspect::listMounts(), excludePatterns(), dataDiskPoints(), folder)) {
        const auto used = inspect::usedBytes(mount.point, kSizeLimit);
        warnings.push_back(copiedMountWarning(mount, used ? humanSize(*used) + " used" : "size unknown"));
    }
    return warnings;
}

void warnAboutCopiedMounts(const std::string& programDir) {
    for (const auto& warning : copiedMountWarnings(programDir)) {
        logging::printConsoleWarn("%s", warning);
        logging::logInfo("%s", warning);
    }
}

}  // namespace lumaport::run
