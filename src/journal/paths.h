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
    // The heap the paths take: each entry's node, its share of the bucket
    // array and its name's own allocation, as the allocator hands them out.
    std::size_t bytes() const { return bytes_; }
    const std::unordered_map<std::string, bool>& paths() const { return paths_; }

private:
    std::unordered_map<std::string, bool> paths_;
    std::size_t bytes_ = 0;
};

// The heap one path of `size` bytes takes in JournalPaths.
std::size_t pathEntryBytes(std::size_t size);
// The most that building a pass's lists from `paths` takes beyond the
// paths themselves (the lists, their order, the looks at the folders).
std::size_t listBuildingBytes(const JournalPaths& paths);

// One pass's lists, NUL-separated for --files-from with --from0.
struct PassLists {
    // Files, links, directories without their content, and names that no
    // longer exist (deleted on the target).
    std::string flat;
    // Directories copied with everything under them (-r).
    std::string whole;
    // The tree's root is listed: its modes and times, and the names
    // directly in it that its quick check finds changed (a journaled name
    // in it is in `flat` too, copied whatever the quick check says).
    bool root = false;
    std::size_t count = 0;
    // A hard-linked file whose other names the lists lack: rsync would
    // write it anew and leave them behind, so the pass must be a full one.
    std::optional<std::string> linkedElsewhere;
};

// What the lists need to know of the tree as it is now.
class TreeLook {
public:
    virtual ~TreeLook() = default;
    // lstat of a relative path (the empty one: the tree's root); nullopt
    // when it does not exist. The caller has seen every folder above it
    // to be a real folder.
    virtual std::optional<struct stat> lstat(const std::string& rel) const = 0;
    enum class Depth { children, all };
    // Calls `each` for every name in the folder `rel` (`children`) or below
    // it (`all`) with its lstat, never following a link.
    virtual void walk(const std::string& rel, Depth depth,
                      const std::function<void(const std::string& rel, const struct stat& st)>& each) const = 0;
};

// The tree on disk below an absolute root.
class DiskTree : public TreeLook {
public:
    explicit DiskTree(std::string root);
    std::optional<struct stat> lstat(const std::string& rel) const override;
    void walk(const std::string& rel, Depth depth,
              const std::function<void(const std::string& rel, const struct stat& st)>& each) const override;

private:
    std::string root_;
};

// A path whose folder above is no longer a real folder (gone, or now a
// link or a file) is replaced by the highest such folder: a full pass
// would copy that name as what it is now, and nothing below it. Names that
// are gone are deleted on the target; paths under a whole directory or a
// deleted one are left out. The hard links of every listed file, those
// found in whole directories included, must all be listed.
PassLists buildPassLists(const JournalPaths& paths, const TreeLook& tree);

}  // namespace lumaport::journal
