#include "process/child_pipes.h"

#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <initializer_list>

namespace lumaport::process {

namespace {

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends at 3 or above: the spawn opens /dev/null on 0 and puts the write
// ends on 1 and 2, which would clobber an end that a client started with a
// closed standard stream got at 0, 1 or 2.
int openPipe(Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    for (Fd* end : {&p.read, &p.write}) {
        if (end->get() < 3) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                return errno;
            }
            end->reset(moved);
        }
    }
    return 0;
}

// The lower-case description, as in "signal: killed"; sigdescr_np, unlike
// strsignal, is safe to call from several tasks at once.
std::string signalText(int sig) {
    const char* description = ::sigdescr_np(sig);
    std::string name = description != nullptr ? description : std::to_string(sig);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "signal: " + name;
}

}  // namespace

int spawnPiped(const std::vector<std::string>& argv, Group group, PipedChild& child) {
    Pipe out;
    Pipe err;
    if (const int failure = openPipe(out); failure != 0) {
        return failure;
    }
    if (const int failure = openPipe(err); failure != 0) {
        return failure;
    }
    SpawnOptions options;
    options.group = group;
    options.outFd = out.write.get();
    options.errFd = err.write.get();
    if (const int failure = spawnChild(argv, options, child.pid); failure != 0) {
        return failure;
    }
    // Only the child may hold the write ends now, or the reads never see
    // the end of the streams.
    child.out = std::move(out.read);
    child.err = std::move(err.read);
    return 0;
}

int waitChild(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

ChildEnd describeEnd(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        const int code = WEXITSTATUS(waitStatus);
        return ChildEnd{code, code != 0 ? "exit status " + std::to_string(code) : ""};
    }
    if (WIFSIGNALED(waitStatus)) {
        return ChildEnd{-1, signalText(WTERMSIG(waitStatus))};
    }
    return ChildEnd{999, "unknown wait status"};
}

}  // namespace lumaport::process
