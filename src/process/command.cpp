#include "process/command.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logging/log.h"
#include "process/child_pipes.h"
#include "process/spawn.h"
#include "process/state.h"

namespace lumaport::process {

using logging::logDebug;
using logging::logError;

namespace {

struct Sink {
    std::string text;
    bool cut = false;
    bool open = true;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Milliseconds to the deadline for poll: -1 without one, 0 once it passed.
int pollWait(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

// Reads both outputs as they come: a child that fills one pipe while we wait
// on the other would otherwise never end. ETIMEDOUT once the deadline passed.
int drain(int outFd, int errFd, Sink& out, Sink& err, const Deadline& deadline) {
    char buf[65536];
    while (out.open || err.open) {
        pollfd fds[2] = {{out.open ? outFd : -1, POLLIN, 0}, {err.open ? errFd : -1, POLLIN, 0}};
        const int wait = pollWait(deadline);
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (ready == 0 && wait == 0) {
            return ETIMEDOUT;
        }
        for (int i = 0; i < 2; ++i) {
            Sink& sink = i == 0 ? out : err;
            if (!sink.open || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                sink.open = false;
                continue;
            }
            const std::size_t room = kOutputLimit - sink.text.size();
            const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
            sink.text.append(buf, take);
            sink.cut = sink.cut || take < static_cast<std::size_t>(n);
        }
    }
    return 0;
}

struct Outcome {
    std::string out;
    std::string err;
    int status = 0;
    // errno of a failure to start, collect or wait; 0 when the child ran.
    int failure = 0;
    bool timedOut = false;
};

Outcome runChild(const std::vector<std::string>& argv, Group group, const std::string& shown,
                 const Deadline& deadline = std::nullopt) {
    Outcome o;
    PipedChild child;
    if ((o.failure = spawnPiped(argv, group, child)) != 0) {
        return o;
    }
    Sink out;
    Sink err;
    const int drained = drain(child.out.get(), child.err.get(), out, err, deadline);
    // Closing our ends first lets a child still writing get EPIPE instead of
    // blocking, should collecting have failed.
    child.out.reset();
    child.err.reset();
    if (drained == ETIMEDOUT) {
        // The group of its own holds the whole pipeline. A member stuck in
        // the kernel (ps reading a command line behind a hung file system)
        // dies only when it wakes, and is then reaped by process 1; the
        // shell itself ends at once.
        ::kill(-child.pid, SIGKILL);
        o.timedOut = true;
    }
    const int waited = waitChild(child.pid, o.status);
    o.failure = drained != 0 && drained != ETIMEDOUT ? drained : waited;
    if (out.cut || err.cut) {
        logError("Output of `%s` cut at %d bytes.", shown, static_cast<long long>(kOutputLimit));
    }
    o.out = std::move(out.text);
    o.err = std::move(err.text);
    return o;
}

// The exit code and, for anything but a clean 0, the text of the error.
int judge(const Outcome& o, std::string& error) {
    if (o.failure != 0) {
        error = std::strerror(o.failure);
        return 999;
    }
    ChildEnd end = describeEnd(o.status);
    error = std::move(end.failure);
    return end.exitCode;
}

std::vector<std::string> splitAtSpaces(const std::string& command) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t sp = command.find(' ', start);
        pieces.push_back(command.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
        if (sp == std::string::npos) {
            return pieces;
        }
        start = sp + 1;
    }
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? " " : "") + items[i];
    }
    return out;
}

}  // namespace

ExecResult runShellDefault(const std::string& line, std::chrono::milliseconds limit) {
    // Only a line with a limit needs a group of its own, to be ended whole.
    const Outcome o = limit == kNoLimit ? runChild({"/bin/sh", "-c", line}, Group::inherit, line)
                                        : runChild({"/bin/sh", "-c", line}, Group::own, line,
                                                   std::chrono::steady_clock::now() + limit);
    std::string error;
    ExecResult r{o.out, o.err, judge(o, error), o.timedOut};
    if (o.timedOut) {
        logError("Execute `%s` failed: no end within %d ms.", line, static_cast<long long>(limit.count()));
    } else if (r.exitCode != 0) {
        logError("Execute `%s` failed: %s.", line, error);
    }
    return r;
}

std::string runcmd(const std::string& command) {
    ExecResult r = runShell(command);
    if (r.exitCode != 0) {
        return "";
    }
    return std::move(r.out);
}

std::optional<std::string> runcmdWithin(const std::string& command, std::chrono::milliseconds limit) {
    ExecResult r = runShell(command, limit);
    if (r.timedOut) {
        return std::nullopt;
    }
    return r.exitCode != 0 ? std::string() : std::move(r.out);
}

ExecResult executeDefault(const std::string& command, const std::vector<std::string>& args, Verbosity verbosity) {
    std::vector<std::string> argv = splitAtSpaces(command);
    argv.insert(argv.end(), args.begin(), args.end());
    const bool full = verbosity == Verbosity::full;
    if (full) {
        logDebug("Start to execute `%s %s`.", command, join(args));
    }
    // Its own process group keeps a keyboard interrupt at the client's
    // terminal away from the child: the client decides what to stop.
    const Outcome o = runChild(argv, Group::own, command);
    std::string error;
    ExecResult r{o.out, o.err, judge(o, error)};
    if (r.exitCode != 0) {
        logError("Execute `%s` failed: %s.", command, error);
    }
    if (full) {
        logDebug("Result of command execution: [return: %d]\nout: %s\nerr: %s\n", r.exitCode, r.out, r.err);
    }
    return r;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        logDebug("Path[%s] check failed: %s.", path, std::string(std::strerror(errno)));
    }
    return false;
}

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

bool commandExist(const std::string& cmd) {
    if (cmd.empty()) {
        return false;
    }
    if (cmd.find('/') != std::string::npos) {
        return isExecutableFile(cmd);
    }
    const char* env = std::getenv("PATH");
    // The same default and the same reading of an empty entry (the working
    // directory) as the spawn's own search, so both agree on what runs.
    const std::string path = env ? env : "/bin:/usr/bin";
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) {
            dir = ".";
        }
        if (isExecutableFile(dir + "/" + cmd)) {
            return true;
        }
        if (colon == std::string::npos) {
            return false;
        }
        start = colon + 1;
    }
}

}  // namespace lumaport::process
