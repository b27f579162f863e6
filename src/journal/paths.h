// The paths of the change journal: which changed paths a pass must copy,
// and the lists that rsync reads them from (--files-from).
//
// Paths here are relative to the copied tree, without a leading "/"; the
// empty path is the tree's root itself.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumaport::journal {

// What a pass copies: every path journaled since the pass before it began.
// `whole`: a created or renamed directory, copied with everything under it.
class JournalPaths {
public:
    void add(const std::string& rel, bool whole);
    void clear();
    void merge(const JournalPaths& other);
    std::size_t size() const { return paths_.size(); }
    // An estimate of the memory the paths hold.
    std::size_t bytes() const { return bytes_; }
    const std::unordered_map<std::string, bool>& paths() const { return paths_; }

private:
    std::unordered_map<std::string, bool> paths_;
    std::size_t bytes_ = 0;
};

// One pass's lists, NUL-separated for --files-from with --from0.
struct PassLists {
    // Files, links, directories without their content, and names that no
    // longer exist (deleted on the target).
    std::string flat;
    // Directories copied with everything under them (-r).
    std::string whole;
    std::size_t count = 0;
    // A hard-linked file whose other names the lists lack: rsync would
    // write it anew and leave them behind, so the pass must be a full one.
    std::optional<std::string> linkedElsewhere;
};

// lstat of a relative path in the copied tree; nullopt when it does not
// exist.
using StatFn = std::function<std::optional<struct stat>(const std::string& rel)>;

// Names that are gone are replaced by the highest gone directory above
// them (its deletion removes them all); paths under a whole directory or a
// deleted one are left out.
PassLists buildPassLists(const JournalPaths& paths, const StatFn& lstatRel);

}  // namespace lumaport::journal
