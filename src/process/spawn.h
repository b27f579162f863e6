// Starting one child process the way every child of the client starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumaport::process {

enum class Group { inherit, own, session };
enum class Lookup { path, direct };

struct SpawnOptions {
    Group group = Group::inherit;
    Lookup lookup = Lookup::path;
    // Descriptors to become the child's standard output and error; -1 keeps
    // the client's. Standard input is /dev/null when they are given.
    int outFd = -1;
    int errFd = -1;
    // "NAME=value" entries; empty keeps the client's environment.
    std::vector<std::string> env;
    // The file to run in place of argv[0] (which the child still gets as
    // its name); empty runs argv[0].
    std::string executable;
};

// Starts argv[0] with default signal dispositions, an empty signal mask and
// no descriptor of the client beyond 0, 1 and 2. Gives 0 and the child's id,
// or the errno of the failure.
int spawnChild(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t& pid);

}  // namespace lumaport::process
