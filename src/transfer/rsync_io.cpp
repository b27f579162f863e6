/*
 * Sums the kernel's read and write counters over the rsync processes below the runner's child.
 * sample() takes the child's pid from runningRsync(), rsyncTree() snapshots each /proc/<pid>/stat
 * into a parent map and walks it down from that pid, and each rsync found has its /proc/<pid>/io
 * parsed into seen_. Totals come from seen_, so an exited process still adds its last count.
 */
#include "transfer/rsync_io.h"

#include <dirent.h>

#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/file_io.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

namespace {

// The most bytes read from any one /proc file, for both the stat and the io texts.
constexpr std::size_t kProcFileLimit = 4096;

// Takes the number after "key:" on the first line that starts with exactly the key and a colon,
// with leading spaces skipped: key "rchar" reads 512 from "rchar: 512" but ignores "rcharx: 5". A
// bad value there gives nullopt, not a later match.
std::optional<std::uint64_t> fieldValue(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(at, end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && line.front() == ' ') {
                line.remove_prefix(1);
            }
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (ec != std::errc{} || ptr == line.data()) {
                return std::nullopt;
            }
            return value;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// Every rsync process of the tree that `root` leads, found by walking the
// parent links of all processes.
std::vector<pid_t> rsyncTree(pid_t root) {
    std::vector<pid_t> found;
    if (root <= 0) {
        return found;
    }
    // Keyed by pid; entries that are not all digits, such as "self", and unparsable stats are left
    // out.
    std::map<pid_t, ProcStat> all;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            pid_t pid = 0;
            const std::string_view name(entry->d_name);
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (ec != std::errc{} || ptr != name.data() + name.size() || pid <= 0) {
                continue;
            }
            const FileRead stat = readFile("/proc/" + std::string(name) + "/stat", kProcFileLimit);
            if (auto parsed = parseProcStat(stat.bytes)) {
                all.emplace(pid, std::move(*parsed));
            }
        }
        ::closedir(dir);
    }
    if (const auto self = all.find(root); self != all.end() && self->second.name == "rsync") {
        found.push_back(root);
    }
    // The list grows while it is scanned, so every descendant becomes a parent in turn, wrappers
    // included, and only the rsync ones are reported.
    std::vector<pid_t> parents = {root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (const auto& [pid, stat] : all) {
            if (stat.parent == parents[i]) {
                parents.push_back(pid);
                if (stat.name == "rsync") {
                    found.push_back(pid);
                }
            }
        }
    }
    return found;
}

}  // namespace

std::optional<IoCount> parseProcIo(std::string_view text) {
    const auto read = fieldValue(text, "rchar");
    const auto written = fieldValue(text, "wchar");
    if (!read || !written) {
        return std::nullopt;
    }
    return IoCount{*read, *written};
}

std::optional<ProcStat> parseProcStat(std::string_view text) {
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    // The name ends at the last ')', since it may hold parentheses; the parent starts four
    // characters on, so "7 (rsync) S 1 ..." gives parent 1.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 >= text.size()) {
        return std::nullopt;
    }
    // ") S 1234 ..."
    std::string_view rest = text.substr(close + 4);
    pid_t parent = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (ec != std::errc{} || ptr == rest.data()) {
        return std::nullopt;
    }
    return ProcStat{parent, std::string(text.substr(open + 1, close - open - 1))};
}

IoCount RsyncIoProbe::sample() {
    for (const pid_t pid : rsyncTree(runningRsync())) {
        const FileRead io = readFile("/proc/" + std::to_string(pid) + "/io", kProcFileLimit);
        if (auto count = parseProcIo(io.bytes)) {
            // The newest count replaces the pid's earlier one; a pid no longer found keeps its
            // last entry.
            seen_[pid] = *count;
        }
    }
    // With no rsync ever found, the total is zero.
    IoCount total;
    for (const auto& [pid, count] : seen_) {
        total.read += count.read;
        total.written += count.written;
    }
    return total;
}

}  // namespace lumaport::transfer
