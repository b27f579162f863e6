// Starting the simulated services of tests/sim as child processes. Each runs
// in a process group of its own, so that killing the group at the end of a
// test stops it and whatever it started (an rsync daemon, say).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace lumaport::testsupport {

inline std::string simScript(const std::string& name) {
    return std::string(LUMAPORT_SOURCE_DIR) + "/tests/sim/" + name;
}

// Starts `argv` (argv[0] a path) with its standard output on /dev/null: the
// services' announcements would only clutter the test output. Gives -1 when
// it cannot start.
inline pid_t spawnInGroup(std::vector<std::string> argv) {
    std::vector<char*> cargv;
    for (auto& a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, cargv[0], &files, &attr, cargv.data(), environ) != 0) {
        pid = -1;
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&files);
    return pid;
}

// Kills the group that spawnInGroup started and reaps its leader.
inline void killGroup(pid_t pid) {
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace lumaport::testsupport
