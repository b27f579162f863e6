// The verification pass's standard output: rsync's itemized changes and its
// closing statistics, read in the chunks the pipe gives. The names in it
// come from the source tree, which every user of the server can shape. What
// the collector finds must not depend on where the chunks break, and each
// difference must stay one line of the report.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "long_lines.h"
#include "transfer/verify.h"

using lumaport::transfer::VerifyCollector;

namespace {

std::string gWhole;
std::string gChunked;

std::string makeDirectory() {
    char pattern[] = "/tmp/fuzz_rsync_output.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

bool setUp() {
    gWhole = makeDirectory();
    gChunked = makeDirectory();
    std::atexit([] {
        ::unlink((gWhole + "/" + lumaport::transfer::kVerifyReport).c_str());
        ::rmdir(gWhole.c_str());
        ::rmdir(gChunked.c_str());
    });
    return true;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setUp();
    (void)ready;
    const std::string text = fuzz::expandLongRuns(data, size);
    const std::string_view output = text;

    VerifyCollector whole(gWhole);
    whole.feed(output);
    whole.endOfOutput();

    // Small pieces of a length the input picks, as a slow pipe hands them over.
    VerifyCollector chunked(gChunked);
    const std::size_t step = size == 0 ? 1 : 1 + data[0] % 13;
    for (std::size_t at = 0; at < output.size(); at += step) {
        chunked.feed(output.substr(at, step));
    }
    chunked.endOfOutput();

    if (whole.differences() != chunked.differences() || whole.files() != chunked.files() ||
        whole.countsEveryEntry() != chunked.countsEveryEntry() || whole.statisticsRead() != chunked.statisticsRead() ||
        whole.overlongLine() != chunked.overlongLine() || whole.firstPaths() != chunked.firstPaths()) {
        fail("what was found depends on the chunks the output came in");
    }
    // Not every line can be a difference; statistics close only after the
    // count of files.
    const std::size_t lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) +
                              (output.empty() || output.back() == '\n' ? 0 : 1);
    if (whole.differences() > lines || (whole.statisticsRead() && !whole.files())) {
        fail("more differences than lines, or statistics closed without their count");
    }
    // A real line is never passed over: the flags and a path of PATH_MAX
    // bytes, each escaped by rsync to five.
    std::size_t longest = 0;
    for (std::string_view rest = output; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        longest = std::max(longest, line.size());
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    }
    if (whole.overlongLine() && longest <= 12 + 4096 * 5) {
        fail("a line as long as a real one was passed over");
    }
    for (const auto& path : whole.firstPaths()) {
        if (path.empty() || path.front() != '/') {
            fail("a difference's path is not from the source root");
        }
    }

    // One line per difference, whatever bytes its name holds.
    if (!whole.writeReport()) {
        fail("the report could not be written");
    }
    std::ifstream in(gWhole + "/" + lumaport::transfer::kVerifyReport, std::ios::binary);
    const std::string report{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Past the listed ones a count heads the list.
    const std::uint64_t listed = whole.differences() <= lumaport::transfer::kVerifyListed
                                     ? whole.differences()
                                     : lumaport::transfer::kVerifyListed + 1;
    if (static_cast<std::uint64_t>(std::count(report.begin(), report.end(), '\n')) != listed ||
        (!report.empty() && report.back() != '\n')) {
        fail("the report's lines are not the differences");
    }
    return 0;
}
