/*
 * Scans every numeric process folder under a proc mount for regular files the process can write.
 * It finds them two ways: through descriptors whose fdinfo flags grant write access, and through
 * shared, writable, file-backed mappings in its maps text. Each source yields a path together with
 * a device and inode. filesOpenForWriting then keeps one entry per device and inode. fdinfoFlags
 * and sharedWritableMappings only parse text, and any folder that cannot be opened or read is
 * skipped.
 */
#include "journal/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "base/fd.h"
#include "base/file_io.h"

namespace lumaport::journal {

namespace {

// A maps text of a process with thousands of mappings runs to a few MiB.
constexpr std::size_t kMaxMapsBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxFdinfoBytes = 64 * 1024;

bool allDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<std::string> readLink(const std::string& path) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminating NUL, and a result that fills the whole buffer may have been
    // cut, so it is refused, as is an empty one.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        return std::nullopt;
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

// Calls `each` with the names of a folder's entries.
template <typename Each>
void forEachEntry(const std::string& path, Each each) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        each(std::string_view(entry->d_name));
    }
    ::closedir(dir);
}

void addWritableDescriptors(const std::string& pidDir, std::vector<OpenFile>& out) {
    forEachEntry(pidDir + "/fd", [&](std::string_view fd) {
        if (!allDigits(fd)) {
            return;
        }
        const std::string link = pidDir + "/fd/" + std::string(fd);
        const FileRead info = readFile(pidDir + "/fdinfo/" + std::string(fd), kMaxFdinfoBytes);
        // Unreadable fdinfo or a missing flags line drops the descriptor. O_ACCMODE keeps only the
        // access mode, so "0100002" gives 2 (O_RDWR), which is kept, while 0 (O_RDONLY) is not.
        const std::optional<int> flags = info.error == 0 ? fdinfoFlags(info.bytes) : std::nullopt;
        if (!flags || (*flags & O_ACCMODE) == O_RDONLY) {
            return;
        }
        struct stat st {};
        std::optional<std::string> path = readLink(link);
        // stat follows the fd link to the open object itself, so device and inode are the held
        // file's even if its name now leads elsewhere. Names not starting with '/' (pipes,
        // sockets, anonymous inodes) are skipped.
        if (!path || !path->starts_with('/') || ::stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        out.push_back({std::move(*path), st.st_dev, st.st_ino});
    });
}

}  // namespace

std::optional<int> fdinfoFlags(std::string_view fdinfo) {
    for (std::size_t at = 0; at < fdinfo.size();) {
        const auto end = fdinfo.find('\n', at);
        const std::string_view line = fdinfo.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.starts_with("flags:")) {
            const std::string value(line.substr(6));
            char* stop = nullptr;
            // The flags are octal, and strtol skips the tab after the colon: "flags:\t0100002"
            // parses as octal 0100002.
            const long flags = std::strtol(value.c_str(), &stop, 8);
            // No digits at all after "flags:" counts as no flags rather than zero.
            if (stop == value.c_str()) {
                return std::nullopt;
            }
            return static_cast<int>(flags);
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::vector<OpenFile> sharedWritableMappings(std::string_view maps) {
    std::vector<OpenFile> out;
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        std::string_view line = maps.substr(0, end);
        // A last line without a newline consumes the rest of the text.
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
        // address perms offset dev inode [path]; the path, which may hold
        // blanks, starts after the blanks that follow the inode.
        std::string_view field[5];
        bool whole = true;
        // Each of the five leading fields ends at one blank. A line with fewer blanks, such as a
        // cut one, is not whole and is skipped.
        for (std::string_view& f : field) {
            const auto blank = line.find(' ');
            if (blank == std::string_view::npos) {
                whole = false;
                break;
            }
            f = line.substr(0, blank);
            line.remove_prefix(blank + 1);
        }
        const std::string_view perms = field[1];
        // Position 1 'w' means writable and position 3 's' means shared ('p' would be private), as
        // in "rw-s".
        if (!whole || perms.size() < 4 || perms[1] != 'w' || perms[3] != 's') {
            continue;
        }
        while (line.starts_with(' ')) {
            line.remove_prefix(1);
        }
        const auto colon = field[3].find(':');
        const unsigned long long inode = std::strtoull(std::string(field[4]).c_str(), nullptr, 10);
        // Anonymous and pseudo mappings, with inode 0 or a name like "[heap]", are skipped.
        if (!line.starts_with('/') || inode == 0 || colon == std::string_view::npos) {
            continue;
        }
        // The device field is hexadecimal major:minor, so "08:01" gives makedev(8, 1).
        const unsigned long long major = std::strtoull(std::string(field[3].substr(0, colon)).c_str(), nullptr, 16);
        const unsigned long long minor = std::strtoull(std::string(field[3].substr(colon + 1)).c_str(), nullptr, 16);
        out.push_back({std::string(line), ::makedev(major, minor), static_cast<ino_t>(inode)});
    }
    return out;
}

std::vector<OpenFile> filesOpenForWriting(const std::string& proc) {
    std::vector<OpenFile> found;
    forEachEntry(proc, [&](std::string_view pid) {
        if (!allDigits(pid)) {
            return;
        }
        const std::string pidDir = proc + "/" + std::string(pid);
        addWritableDescriptors(pidDir, found);
        const FileRead maps = readFile(pidDir + "/maps", kMaxMapsBytes);
        // A maps text cut at the cap is dropped whole instead of being parsed in part.
        if (maps.error == 0 && !maps.cut) {
            for (OpenFile& mapped : sharedWritableMappings(maps.bytes)) {
                found.push_back(std::move(mapped));
            }
        }
    });
    // A file held by several processes, or through both a descriptor and a mapping, is kept once,
    // under the first path found.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<OpenFile> once;
    for (OpenFile& f : found) {
        if (seen.insert({f.dev, f.ino}).second) {
            once.push_back(std::move(f));
        }
    }
    return once;
}

}  // namespace lumaport::journal
