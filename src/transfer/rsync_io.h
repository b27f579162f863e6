// How much the running rsync has read and written, from the kernel's own
// counters (/proc/<pid>/io): the local rsync is the sender of the copy, so
// what it reads is the source data it got through, and what it writes is
// (nearly all) what it put on the wire. Counting this way needs nothing from
// rsync itself, so it works with every version and every wrapper that
// starts it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lumaport::transfer {

struct IoCount {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};

// "rchar" and "wchar" of a /proc/<pid>/io text; nullopt when either is missing.
std::optional<IoCount> parseProcIo(std::string_view text);

struct ProcStat {
    pid_t parent = 0;
    std::string name;
};
// The parent and the command name of a /proc/<pid>/stat text (the name may
// hold spaces and parentheses).
std::optional<ProcStat> parseProcStat(std::string_view text);

// Follows the rsync processes of the tree that the runner's own child
// leads (runningRsync): the child itself when it is rsync, and those below
// it (a wrapper script may stand between). Nothing outside that tree is
// counted.
class RsyncIoProbe {
public:
    // Everything they have read and written since the probe was made; a
    // process that has ended keeps counting with what it did.
    IoCount sample();
    // Whether any sample found a count to read: without /proc/<pid>/io, or
    // under another name, rsync cannot be measured.
    bool measured() const { return !seen_.empty(); }

private:
    std::map<pid_t, IoCount> seen_;
};

}  // namespace lumaport::transfer
