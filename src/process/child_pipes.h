// The one way the runners start a child whose outputs they collect, and the
// one wording of how it ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "process/spawn.h"

namespace lumaport::process {

struct PipedChild {
    pid_t pid = -1;
    // Read ends of the child's standard output and standard error.
    Fd out;
    Fd err;
};

// Starts argv[0], looked up on the search path, in `group`, with standard
// input from /dev/null and standard output and error into two new pipes.
// Gives 0 and the child with the read ends, or the errno of the failure.
int spawnPiped(const std::vector<std::string>& argv, Group group, PipedChild& child);

// Waits for `pid` to end, through interruptions. Gives 0 and its wait
// status, or the errno of the failure.
int waitChild(pid_t pid, int& status);

struct ChildEnd {
    // The exit status; -1 when a signal ended the child; 999 for a wait
    // status that is neither.
    int exitCode = 0;
    // "exit status 3", "signal: killed"; empty for exit status 0.
    std::string failure;
};

ChildEnd describeEnd(int waitStatus);

}  // namespace lumaport::process
