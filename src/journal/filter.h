// Which paths of the tree rsync leaves out of the copy, decided from the
// exclude list the passes give it.
//
// Paths here are relative to the copied tree, without a leading "/"; the
// empty path is the tree's root itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaport::journal {

// Which paths a full pass leaves out: the program's folder and the exclude
// list, decided as rsync decides them. rsync checks a name of a
// --files-from list against the rules but not the folders above it, so the
// journal must decide those folders itself, exactly, or not be used.
class JournalFilter {
public:
    enum class Kind { directory, other, unknown };

    // `root`: the copied tree as an absolute path; `programDir`: the
    // program's folder, excluded like every pass excludes it;
    // `excludeText`: the exclude list's lines.
    JournalFilter(std::string root, std::string_view programDir, std::string_view excludeText);

    // The path relative to the tree, or nullopt when `absolute` lies
    // outside it.
    std::optional<std::string> relative(std::string_view absolute) const;
    // nullopt when every rule is decided as rsync decides it; otherwise
    // why not (for the log), and the journal cannot be used.
    const std::optional<std::string>& unsure() const { return unsure_; }
    // Whether a full pass leaves the path out: a directory above it is
    // excluded, or the path itself as the `kind` it is. `unknown` (a name
    // that is gone): excluded as either kind.
    bool excluded(std::string_view rel, Kind kind) const;
    // Whether nothing at or under the directory `rel` is copied.
    bool excludedDir(std::string_view rel) const { return excluded(rel, Kind::directory); }
    // Whether every name directly inside the folder `rel` is excluded,
    // whatever its name and kind (or the folder itself is).
    bool excludesAllUnder(std::string_view rel) const {
        return excludedDir(rel) || excluded(std::string(rel) + "/\x01", Kind::unknown);
    }

private:
    struct Rule {
        std::string pattern;
        bool anchored = false;
        bool directoryOnly = false;
        bool wildcard = false;
    };
    bool matches(const Rule& rule, std::string_view prefix, std::string_view component, bool ancestor) const;

    std::string root_;
    std::vector<Rule> rules_;
    std::optional<std::string> unsure_;
};

}  // namespace lumaport::journal
