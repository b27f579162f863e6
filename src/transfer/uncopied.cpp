#include "transfer/uncopied.h"

#include <set>

#include "base/format.h"
#include "base/text.h"

namespace lumaport::transfer {

namespace {

constexpr std::size_t kShown = 3;

// The quoted path of an error line about one path: `file has vanished:
// "/a"`, `rsync: [sender] send_files failed to open "/a": Permission
// denied (13)`. rsync's own summary ("rsync error: ...") names none.
std::string_view quotedPath(std::string_view line) {
    if (line.starts_with("rsync error:") || line.starts_with("rsync warning:")) {
        return {};
    }
    if (!line.starts_with("rsync: ") && !line.starts_with("file has vanished: ")) {
        return {};
    }
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (open == std::string_view::npos || close <= open + 1) {
        return {};
    }
    return line.substr(open + 1, close - open - 1);
}

}  // namespace

void UncopiedPaths::add(std::string_view err, std::size_t tailLimit) {
    if (err.size() >= tailLimit) {
        cut = true;
        // The first line of a cut tail is a part of one.
        const auto newline = err.find('\n');
        err.remove_prefix(newline == std::string_view::npos ? err.size() : newline + 1);
    }
    std::set<std::string_view> seen;
    while (!err.empty()) {
        const auto end = err.find('\n');
        const std::string_view line = err.substr(0, end);
        err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
        const std::string_view path = quotedPath(line);
        if (path.empty() || !seen.insert(path).second) {
            continue;
        }
        ++count;
        if (first.size() < kShown) {
            first.emplace_back(path);
        }
    }
}

std::string UncopiedPaths::warning() const {
    std::string names;
    // The names come from the source's files: shown escaped, as every path
    // from outside input is.
    for (const std::string& path : first) {
        names += (names.empty() ? "" : ", ") + escapeForTerminal(path);
    }
    if (count > first.size()) {
        names += ", ...";
    }
    return formatMessage("rsync could not copy %s%d paths on the last pass (see rsync.log): %s",
                         {std::string(cut ? "at least " : ""), static_cast<long long>(count), names});
}

}  // namespace lumaport::transfer
