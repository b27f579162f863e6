// Which paths of the tree rsync leaves out of the copy, decided from the
// exclude list the passes give it.
//
// Paths here are relative to the copied tree, without a leading "/"; the
// empty path is the tree's root itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaport::journal {

// Which paths a full pass leaves out: the program's folder and the exclude
// list, decided as rsync decides them. rsync checks a name of a
// --files-from list against the rules but not the folders above it, so the
// journal must decide those folders itself, exactly, or not be used.
//
// Immutable once made: any thread may ask it.
class JournalFilter {
public:
    enum class Kind { directory, other, unknown };

    // `root`: the copied tree as an absolute path; `programDir`: the
    // program's folder as an absolute path, excluded ahead of the list like
    // every pass excludes it (--exclude=, its wildcards escaped);
    // `excludeText`: the list's lines, as --exclude-from reads them.
    JournalFilter(std::string root, std::string_view programDir, std::string_view excludeText)
        : JournalFilter(std::move(root), std::vector<std::string>{std::string(programDir)}, excludeText) {}
    // The program's folder under each name the passes exclude it by (the
    // path it was started from, and its real path when a link leads there).
    JournalFilter(std::string root, const std::vector<std::string>& programDirs, std::string_view excludeText);

    // The path relative to the tree, or nullopt when `absolute` lies
    // outside it.
    std::optional<std::string> relative(std::string_view absolute) const;
    // nullopt when every rule is decided as rsync decides it; otherwise
    // why not (for the log), and the journal cannot be used.
    const std::optional<std::string>& unsure() const { return unsure_; }
    // Whether a full pass leaves the path out: a directory above it is
    // excluded (each met as a directory, top-down, as rsync's recursion
    // meets them), or the path itself as the `kind` it is. `unknown` (a name
    // that is gone): excluded as either kind. Never the root.
    bool excluded(std::string_view rel, Kind kind) const;
    // Whether nothing at or under the directory `rel` is copied.
    bool excludedDir(std::string_view rel) const { return excluded(rel, Kind::directory); }
    // Whether no name directly in the directory `rel` is copied, whatever
    // its name and kind (the directory itself may be: /proc with "/proc/*"),
    // or the directory is excluded. False whenever that cannot be proven:
    // a false answer only costs the caller some work.
    bool excludesAllUnder(std::string_view rel) const;

private:
    struct Rules;
    bool excludedAs(std::string_view rel, bool directory) const;

    std::string root_;
    std::shared_ptr<const Rules> rules_;
    std::optional<std::string> unsure_;
};

}  // namespace lumaport::journal
