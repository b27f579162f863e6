// rsync.log as the last pass left it: one line per item, the names from the
// source tree, which every user of the server can shape, and millions of
// lines on a big server. The report keeps the largest files in bounded
// memory; what it keeps must be what a full sort would give, and each file
// must stay one line of it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "long_lines.h"
#include "transfer/last_pass.h"

using lumaport::transfer::ChangedFile;
using lumaport::transfer::LastPassChanges;

namespace {

// Sizes that collide often, so that the order of equal sizes counts too.
std::optional<std::uint64_t> sizeOf(const std::string& name) {
    if (name.size() % 5 == 0) {
        return std::nullopt;
    }
    return name.size() % 7;
}

LastPassChanges collect(const std::string& log, std::size_t keep) {
    std::istringstream in(log);
    return lumaport::transfer::collectLastPass(in, keep, sizeOf);
}

// The longest line of a real log: the date, time and pid, the flags, and a
// path of PATH_MAX bytes each escaped by rsync to five.
constexpr std::size_t kLongestRealLine = 64 + 4096 * 5;

// Lines of `log` that name a sent file, taken one by one; nullopt when one
// is longer than a real log holds or holds a NUL byte.
std::optional<std::uint64_t> sentLines(std::string_view log) {
    std::uint64_t sent = 0;
    while (!log.empty()) {
        const std::string_view line = log.substr(0, log.find('\n'));
        if (line.size() > kLongestRealLine || line.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        sent += lumaport::transfer::sentFileName(line) ? 1 : 0;
        log.remove_prefix(std::min(log.size(), line.size() + 1));
    }
    return sent;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool largerFirst(const ChangedFile& a, const ChangedFile& b) {
    return a.size != b.size ? a.size > b.size : a.path < b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string log = fuzz::expandLongRuns(data, size);
    const LastPassChanges all = collect(log, static_cast<std::size_t>(-1));
    const LastPassChanges few = collect(log, 3);

    if (all.count != all.largest.size() || few.count != all.count ||
        few.largest.size() != std::min<std::uint64_t>(all.count, 3)) {
        fail("the count depends on how many files are kept");
    }
    // Read in lines as the log holds them: none lost, split or joined.
    if (const auto sent = sentLines(log); sent && *sent != all.count) {
        fail("the lines read are not the lines of the log");
    }
    if (!std::is_sorted(all.largest.begin(), all.largest.end(), largerFirst)) {
        fail("the files are not largest first");
    }
    // The bounded selection keeps the head of the full order.
    for (std::size_t i = 0; i < few.largest.size(); ++i) {
        if (few.largest[i].path != all.largest[i].path || few.largest[i].size != all.largest[i].size) {
            fail("the kept files are not the largest");
        }
    }
    for (const auto& file : all.largest) {
        if (file.path.empty() || file.path.front() != '/') {
            fail("a path is not from the source root");
        }
    }

    // One line per file, and one more that says the list was cut.
    for (const LastPassChanges* changes : {&all, &few}) {
        const std::string report = lumaport::transfer::renderLastPass(*changes);
        const auto lines = static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n'));
        if (lines != changes->largest.size() + (changes->count > changes->largest.size() ? 1 : 0)) {
            fail("the report's lines are not the files");
        }
    }
    if (few.count > 0) {
        const std::string warning = lumaport::transfer::lastPassWarning(few, "/root/last-pass-changes.txt");
        if (warning.find('\n') != std::string::npos) {
            fail("the warning breaks its console line");
        }
    }
    return 0;
}
