/*
 * Gathers facts about the source system: the distribution and its version, kernel build options,
 * the kernel version, file system types and disk usage. Distribution facts come from lsb_release
 * when present, or else from the first readable release file, and any missing fact becomes
 * "unknown". Most facts come from commands: execute runs a program directly, while runcmd runs
 * shell pipelines, with paths quoted through shellQuote. getConfigFromBuf parses both key=value
 * release files and kernel configurations. getDataDiskInfo writes file system types back into the
 * user configuration.
 */
#include "inspect/system_facts.h"

#include <glob.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/file_io.h"
#include "base/text.h"
#include "config/state.h"
#include "inspect/state.h"
#include "logging/log.h"
#include "process/command.h"
#include "process/state.h"

namespace lumaport::inspect {

using logging::logError;
using logging::logInfo;

namespace {

constexpr const char* kOsType = "SysInfo.OsType";
constexpr const char* kOsVersion = "SysInfo.OsVersion";
constexpr std::size_t kConfigFileLimit = 1 << 20;
// A type outside this list is reported as "ext3".
const char* const kAcceptedTypes[] = {"ext2", "ext3", "ext4", "xfs", "btrfs"};

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Always returns at least one element, and a trailing line feed yields a final empty line. For
// example, "a\nb\n" gives "a", "b", "".
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        lines.emplace_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
        if (lf == std::string_view::npos) {
            return lines;
        }
        start = lf + 1;
    }
}

// "Release:\tvalue" -> "value": the part between the first and second ":".
std::optional<std::string> labelValue(const std::string& line) {
    // A line without a colon gives nullopt. Text after a second colon is dropped, so "Description:
    // A: B" yields "A".
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t next = line.find(':', colon + 1);
    return trimSpace(std::string_view(line).substr(colon + 1, next == std::string::npos ? next : next - colon - 1));
}

// How strongly a release-file key names the distribution (type) or its
// version: 0 not at all. The plain identifiers beat descriptive keys such as
// PRETTY_NAME's neighbours VERSION or DISTRIB_DESCRIPTION.
int typeRank(const std::string& key) {
    // Keys arrive lowercased. "distrib_codename" ranks 1 here, and "name" ranks 0.
    if (key == "id" || key == "distrib_id") {
        return 2;
    }
    return key.find("distrib") != std::string::npos ? 1 : 0;
}

int versionRank(const std::string& key) {
    // "version_id" and "distrib_release" rank 2. Any key that contains "release" or "version",
    // such as "version", ranks 1.
    if (key == "version_id" || key == "distrib_release") {
        return 2;
    }
    return key.find("release") != std::string::npos || key.find("version") != std::string::npos ? 1 : 0;
}

std::string queryFsType(const std::string& mountPoint) {
    // findmnt prints a header line and then the value, and sed keeps the second line. A path that
    // is not mounted therefore yields an empty string.
    const std::string type =
        trimLineFeeds(process::runcmd("findmnt -o FSTYPE " + process::shellQuote(mountPoint) + " | sed -n '2p'"));
    // A FUSE type is named by whoever mounted it.
    logInfo("Get FSTYPE of %s: %s", escapeForTerminal(mountPoint), escapeForTerminal(type));
    return type;
}

// Comparison ignores case, so "XFS" becomes "xfs". Any other type, including an empty one, becomes
// "ext3".
std::string acceptedOrExt3(const std::string& type) {
    const std::string l = lower(type);
    for (const char* accepted : kAcceptedTypes) {
        if (l == accepted) {
            return l;
        }
    }
    return "ext3";
}

}  // namespace

SystemPaths& systemPaths() { return gSystemPaths; }

// No match is a success with an empty list, and other glob errors fail. Without GLOB_NOSORT, glob
// sorts its matches, so callers taking front() get the alphabetically first path.
Result<std::vector<std::string>> listPaths(const std::string& pattern) {
    glob_t g{};
    const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> paths;
    if (rc == 0) {
        paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    }
    ::globfree(&g);
    if (rc == 0 || rc == GLOB_NOMATCH) {
        return Result<std::vector<std::string>>::success(std::move(paths));
    }
    return Result<std::vector<std::string>>::failure(rc == GLOB_NOSPACE ? "out of memory" : "read error in " + pattern);
}

// Release files are tried only when no lsb tool exists. try_emplace fills only the facts still
// missing.
config::StrMap getSystemInfo() {
    auto facts = getOsByLsbrelease();
    if (!facts.ok()) {
        facts = getOsByReleaseFile();
    }
    config::StrMap info = std::move(facts.value);
    info.try_emplace(kOsType, "unknown");
    info.try_emplace(kOsVersion, "unknown");
    return info;
}

Result<config::StrMap> getOsByLsbrelease() {
    std::string tool;
    if (process::commandExist("lsb_release")) {
        tool = "lsb_release";
    } else if (process::commandExist("lsb-release")) {
        tool = "lsb-release";
    } else {
        return Result<config::StrMap>::failure("lsb release not found");
    }
    config::StrMap facts;
    // A line holding "Distributor ID" sets the type, and a line holding "Release" sets the
    // version. A later matching line overwrites an earlier one.
    for (const std::string& line : splitLines(process::execute(tool, {"-a"}).out)) {
        const bool type = line.find("Distributor ID") != std::string::npos;
        const bool version = line.find("Release") != std::string::npos;
        if (!type && !version) {
            continue;
        }
        const auto value = labelValue(line);
        if (!value) {
            continue;
        }
        if (type) {
            facts[kOsType] = *value;
        }
        if (version) {
            facts[kOsVersion] = *value;
        }
    }
    return Result<config::StrMap>::success(std::move(facts));
}

Result<config::StrMap> getOsByReleaseFile() {
    // Only the first release file that reads successfully is used. An "all" entry means the file
    // had no key=value lines, so its first line becomes the type. Otherwise the highest-ranked key
    // wins, and `>=` lets a later key of equal rank replace an earlier one. A rank-2 "id" can
    // never be displaced by a rank-1 key.
    const auto paths = listPaths(systemPaths().releaseGlob);
    if (!paths.ok() || paths.value.empty()) {
        return Result<config::StrMap>::failure("release file not found");
    }
    config::StrMap entries;
    for (const std::string& path : paths.value) {
        auto read = getConfigFromFile(path);
        if (read.ok()) {
            entries = std::move(read.value);
            break;
        }
    }
    config::StrMap facts;
    if (auto all = entries.find("all"); all != entries.end()) {
        facts[kOsType] = all->second;
        facts[kOsVersion] = "unknown";
        return Result<config::StrMap>::success(std::move(facts));
    }
    int bestType = 0;
    int bestVersion = 0;
    for (const auto& [key, value] : entries) {
        const std::string k = lower(key);
        if (const int rank = typeRank(k); rank > 0 && rank >= bestType) {
            bestType = rank;
            facts[kOsType] = value;
        }
        if (const int rank = versionRank(k); rank > 0 && rank >= bestVersion) {
            bestVersion = rank;
            facts[kOsVersion] = value;
        }
    }
    return Result<config::StrMap>::success(std::move(facts));
}

Result<config::StrMap> getConfigFromFile(const std::string& path) {
    // Whatever could be read counts: a read error or an oversized file
    // gives the options found so far.
    const FileRead read = readFile(path, kConfigFileLimit);
    // An open failure and empty content both fail, and are logged.
    if (!read.opened) {
        logError("Cannot open %s.", path);
        return Result<config::StrMap>::failure("cannot open " + path);
    }
    if (read.bytes.empty()) {
        logError("%s is empty file.", path);
        return Result<config::StrMap>::failure(path + " is empty");
    }
    return Result<config::StrMap>::success(getConfigFromBuf(read.bytes));
}

// Each line with '=' maps the text before the first '=' to the text up to the second, so "A=b=c"
// stores A as "b". Later duplicate keys overwrite earlier ones. A kernel line
// "CONFIG_VIRTIO_BLK=y" yields "y", and "# CONFIG_X is not set" is skipped.
config::StrMap getConfigFromBuf(const std::string& bytes) {
    const std::vector<std::string> lines = splitLines(bytes);
    config::StrMap map;
    for (const std::string& line : lines) {
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::size_t next = line.find('=', eq + 1);
        map[line.substr(0, eq)] = line.substr(eq + 1, next == std::string::npos ? next : next - eq - 1);
    }
    if (map.empty()) {
        // front() always exists, because splitLines never returns an empty list.
        map["all"] = lines.front();
    }
    return map;
}

// When grubby answers, its default kernel is returned. For example, a running "5.4.0" and a
// default "5.10.0" give "5.10.0". Without grubby, the trimmed uname -r output is returned.
std::string getKernelVersion() {
    const std::string running = trimLineFeeds(trimSpace(process::execute("uname -r", {}).out));
    const auto grubby = getKernelVersionByGrubby();
    if (!grubby.ok()) {
        return running;
    }
    const std::string next = trimLineFeeds(grubby.value);
    return next == running ? running : next;
}

Result<std::string> getKernelVersionByGrubby() {
    const process::ExecResult r = process::execute("grubby --default-kernel", {});
    if (r.exitCode != 0) {
        return Result<std::string>::failure("execute grubby failed");
    }
    if (r.out.empty()) {
        return Result<std::string>::failure("no match");
    }
    // The output must contain exactly two slashes. "/boot/vmlinuz-4.18.0" yields "4.18.0", while
    // "/boot/efi/vmlinuz-x" fails. Any line feed is left for the caller to trim.
    const std::size_t first = r.out.find('/');
    const std::size_t second = first == std::string::npos ? first : r.out.find('/', first + 1);
    if (second == std::string::npos || r.out.find('/', second + 1) != std::string::npos) {
        return Result<std::string>::failure("bad version");
    }
    std::string file = r.out.substr(second + 1);
    if (file.rfind("vmlinuz-", 0) == 0) {
        file.erase(0, std::strlen("vmlinuz-"));
    }
    return Result<std::string>::success(std::move(file));
}

std::string getFileSystemTypeByMountPoint(const std::string& mountPoint) {
    // An empty mount point gives an empty type, and no command is run.
    if (mountPoint.empty()) {
        return "";
    }
    return acceptedOrExt3(queryFsType(mountPoint));
}

bool isMountPoint(const std::string& path) {
    // findmnt prints a data row only when the path is a mount target, so a non-empty second line
    // means it is a mount point.
    return !trimLineFeeds(process::runcmd("findmnt -o TARGET " + process::shellQuote(path) + " | sed -n '2p'")).empty();
}

std::string getRootFileSystemType() {
    const std::string type = queryFsType("/");
    // An overlay root is reported as "ext4"; other types go through acceptedOrExt3.
    return lower(type) == "overlay" ? "ext4" : acceptedOrExt3(type);
}

config::Tree getDataDiskInfo() {
    // The mount points are read and the types written back under the tree's
    // lock, but the commands run outside it.
    const std::vector<std::string> mountPoints = config::gUserConfig.read([](const config::Tree& t) {
        std::vector<std::string> out;
        const config::Tree* disks = config::lookup(t, "DataDisks");
        if (disks == nullptr || disks->is_null()) {
            return out;
        }
        const config::Tree& list = config::getArray(t, "DataDisks");
        for (std::size_t i = 0; i < list.size(); ++i) {
            out.push_back(config::getString(list[i], "MountPoint"));
        }
        return out;
    });
    // Without DataDisks, an empty array is returned and the tree is left unchanged.
    if (mountPoints.empty()) {
        return config::Tree::array();
    }
    std::vector<std::string> types;
    for (const std::string& mp : mountPoints) {
        types.push_back(getFileSystemTypeByMountPoint(mp));
    }
    return config::gUserConfig.update([&](config::Tree& t) {
        config::Tree& list = t["DataDisks"];
        // Types are written back by position. The bound on both sizes protects against a list that
        // changed length between the read and the update.
        for (std::size_t i = 0; i < types.size() && i < list.size(); ++i) {
            list[i]["FileSystemType"] = types[i];
        }
        return list;
    });
}

std::string getDiskSize() {
    // Sums the third df column over the lines for /dev/ devices. The result is text, and it may be
    // empty.
    return trimLineFeeds(process::runcmd("df | grep -e '^/dev/' | awk '{sum += $3};END {print sum}'"));
}

Result<double> getFsSizeByMountPoint(const std::string& mountPoint) {
    // du -s -k totals the tree in KiB, skipping paths that match the patterns of
    // rsync_excludes_linux.txt, and awk keeps the number. Empty output or trailing non-numeric
    // text gives an error with size 0.
    const std::string text = trimLineFeeds(process::runcmd("du " + process::shellQuote(mountPoint) +
                                                           " -s -k -X rsync_excludes_linux.txt | awk '{print $1}'"));
    if (text.empty()) {
        return Result<double>{0, Error{"get size of file system failed"}};
    }
    double size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return Result<double>{0, Error{"parse size \"" + text + "\": invalid syntax"}};
    }
    return Result<double>::success(size);
}

// Measures the root tree.
Result<double> getFsSize() { return getFsSizeByMountPoint("/"); }

}  // namespace lumaport::inspect
