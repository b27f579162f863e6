// The paths a pass of rsync could not copy: rsync ends such a pass with
// exit 23 (some files could not be read or written) or 24 (files vanished),
// which counts as a success on a live root, and names each path in a line
// of its standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaport::transfer {

struct UncopiedPaths {
    // Paths named, each once per pass run.
    std::uint64_t count = 0;
    // The first few of them, as rsync wrote them.
    std::vector<std::string> first;
    // The standard error was longer than its kept tail: `count` is a lower
    // bound.
    bool cut = false;

    // Adds what one rsync run wrote to its standard error (its tail of
    // `tailLimit` bytes).
    void add(std::string_view err, std::size_t tailLimit);
    // The warning: how many, and the first few.
    std::string warning() const;
};

}  // namespace lumaport::transfer
