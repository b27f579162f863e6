// The mounts of the source system that the copy of the root tree would take
// along: rsync and the size estimate cross every mount point, so a network
// share, a FUSE mount or a memory file system under the tree lands on the
// target's system disk.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaport::inspect {

struct Mount {
    std::string point;
    std::string type;
};

// The mounts of a mountinfo text (/proc/self/mountinfo), in its order, with
// the kernel's octal escapes of the mount point undone.
std::vector<Mount> parseMountInfo(std::string_view text);
// The mounts the process sees; empty when the table cannot be read.
std::vector<Mount> listMounts();

// Whether a file system of this type is one whose content does not belong
// on the target's disk: network shares, FUSE, memory file systems.
bool isForeignType(const std::string& type);

// Whether the rsync exclude patterns (the lines of an exclude file) leave
// the content of the directory `path` out of a copy of "/".
bool excludedByPatterns(const std::string& path, const std::vector<std::string>& patterns);

// `path` with rsync's wildcard characters and the backslash escaped, as a
// pattern that holds a wildcard must write them.
std::string escapeWildcards(const std::string& path);

// The exclude line that leaves the content of `path` out and keeps the
// directory itself (the new machine may mount something there again).
std::string excludeLineFor(const std::string& path);

// Used bytes of the file system at `path`; nullopt when it cannot be told
// within `limit` (a network share whose server is gone never answers).
std::optional<double> usedBytes(const std::string& path, std::chrono::milliseconds limit);

}  // namespace lumaport::inspect
