// last-pass-changes.txt: the files that the last rsync pass still had to
// copy, read from the lines that pass appended to rsync.log. Data written
// while the copy runs (databases, mail spools) shows up here; those writers
// belong stopped by the pre-script before the last pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace lumaport::transfer {

inline constexpr const char* kLastPassFile = "last-pass-changes.txt";
// The report lists at most this many files; the count covers all of them.
inline constexpr std::size_t kLastPassListed = 1000;

struct ChangedFile {
    std::uint64_t size = 0;
    std::string path;
};

struct LastPassChanges {
    // Every file the pass sent.
    std::uint64_t count = 0;
    // The largest of them, largest first (equal sizes by path).
    std::vector<ChangedFile> largest;
};

// The name of the file that a line of rsync.log says was sent
// ("2024/05/01 12:00:00 [123] <f.st...... var/lib/db"), or nullopt for every
// other line (directories, links, deletions, attribute changes, totals).
std::optional<std::string_view> sentFileName(std::string_view line);

// Reads rsync.log lines from `log` and keeps the `keep` largest files in
// bounded memory, whatever the number of lines. `sizeOf` gives the size of a
// file by its name in the log (nullopt when it is gone: listed as 0).
LastPassChanges collectLastPass(std::istream& log, std::size_t keep,
                                const std::function<std::optional<std::uint64_t>(const std::string&)>& sizeOf);

// The report's text: "<size in bytes>\t/<path>" per file; empty when nothing
// changed. A list cut at `keep` files starts with a "#" line saying so. The
// path is written with escapeControls (backslash included), so that each
// line is one file whatever its name holds.
std::string renderLastPass(const LastPassChanges& changes);

// The console warning: the count, the three largest paths, where the report
// is and what to do about it.
std::string lastPassWarning(const LastPassChanges& changes, const std::string& reportPath);

// Follows the passes of one transfer: remembers where rsync.log ended
// before the last pass, and after a successful transfer of two or more
// passes writes the report beside it and holds the warning for the console.
class LastPassWatch {
public:
    // `sourceRoot`: the copied tree, where the names of the log are found.
    LastPassWatch(int passes, std::string sourceRoot);
    void passStarting(int pass);
    // The copy passes are over: what rsync.log gets later (the
    // verification's lines) is no part of the last pass.
    void copyEnded();
    void transferEnded(bool succeeded);

private:
    int passes_;
    std::string sourceRoot_;
    std::optional<std::uint64_t> logStart_;
    // rsync.log as it was when the last pass started: read from there, so
    // that the offset and the lines come from one file even if the name is
    // made to point elsewhere in between.
    Fd log_;
    std::optional<std::uint64_t> logEnd_;
};

}  // namespace lumaport::transfer
