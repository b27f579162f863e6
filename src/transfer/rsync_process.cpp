// Running one rsync pass: spawning it, collecting the tail of its output,
// waiting for it in a waiter task and serving stop requests meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "config/state.h"
#include "logging/log.h"
#include "process/spawn.h"
#include "transfer/output_tail.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

using logging::logError;
using logging::logInfo;

namespace {

constexpr int kStoppedCode = 99;
constexpr int kNotRunCode = 999;
// How often the runner looks at the process and the stop channel.
constexpr std::chrono::milliseconds kPollStep(20);
// The requester sends and then receives at once; waiting longer than this
// for it to take the answer means it is gone.
constexpr std::chrono::seconds kAnswerWait(30);

struct Outcome {
    int exitCode = 0;
    std::string out;
    std::string err;
    std::string failure;  // "exit status 23", "signal: Killed"; empty on success
};

// Shared by the runner and its waiter task; the waiter may outlive the
// runner after a stop, hence the shared ownership.
struct Child {
    pid_t pid = -1;
    std::array<int, 2> fds{-1, -1};  // read ends of stdout, stderr
    std::mutex mu;
    bool reaped = false;  // under mu: the pid may belong to someone else now
    Channel<Outcome> done{1};
};

class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int* put() { return &fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

bool exitedUnreaped(pid_t pid) {
    siginfo_t info{};
    info.si_pid = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return true;  // nothing left to wait for
        }
    }
    return info.si_pid != 0;
}

// Reads what is there now; false at end of stream.
bool readSome(int fd, OutputTail& tail) {
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            tail.append(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Drains both pipes until they close or the child has ended (a grandchild
// may keep them open), then reaps the child.
void waitChild(const std::shared_ptr<Child>& child) {
    OutputTail out(kOutputTailBytes);
    OutputTail err(kOutputTailBytes);
    OutputTail* tails[2] = {&out, &err};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd pfds[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                pfds[n] = pollfd{child->fds[i], POLLIN, 0};
                which[n++] = i;
            }
        }
        const int ready = ::poll(pfds, n, 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t k = 0; k < n && ready > 0; ++k) {
            if (pfds[k].revents != 0) {
                open[which[k]] = readSome(pfds[k].fd, *tails[which[k]]);
            }
        }
        if (ready == 0 && exitedUnreaped(child->pid)) {
            for (int i = 0; i < 2; ++i) {
                if (open[i]) {
                    readSome(child->fds[i], *tails[i]);
                }
            }
            break;
        }
    }
    ::close(child->fds[0]);
    ::close(child->fds[1]);

    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    pid_t got = -1;
    {
        std::lock_guard lock(child->mu);
        do {
            got = ::waitpid(child->pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        child->reaped = true;
    }

    Outcome result{0, out.take(), err.take(), ""};
    if (got < 0) {
        result.exitCode = kNotRunCode;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result.exitCode = WEXITSTATUS(status);
        result.failure = "exit status " + std::to_string(result.exitCode);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = -1;
        const char* name = ::sigdescr_np(WTERMSIG(status));
        result.failure = std::string("signal: ") + (name ? name : std::to_string(WTERMSIG(status)));
    }
    child->done.send(std::move(result));
}

std::shared_ptr<Child> spawn(const std::string& command, const std::vector<std::string>& args) {
    Fd outRead, outWrite, errRead, errWrite;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return nullptr;
    }
    *outRead.put() = outPipe[0];
    *outWrite.put() = outPipe[1];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        return nullptr;
    }
    *errRead.put() = errPipe[0];
    *errWrite.put() = errPipe[1];

    std::vector<std::string> argv = {command};
    argv.insert(argv.end(), args.begin(), args.end());
    process::SpawnOptions options;
    // A process group of its own: a keyboard interrupt reaches only us.
    options.group = process::Group::own;
    options.outFd = outWrite.get();
    options.errFd = errWrite.get();
    pid_t pid = -1;
    if (process::spawnChild(argv, options, pid) != 0) {
        return nullptr;
    }
    outWrite.reset();
    errWrite.reset();
    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->fds = {outRead.release(), errRead.release()};
    for (int fd : child->fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return child;
}

// SIGKILL to the one process. A child that has already ended counts as
// stopped: what the requester wanted has happened.
Status killChild(Child& child) {
    std::lock_guard lock(child.mu);
    if (child.reaped) {
        return std::nullopt;
    }
    if (::kill(child.pid, SIGKILL) != 0) {
        return Error{std::strerror(errno)};
    }
    return std::nullopt;
}

process::ExecResult serveStop(Child& child, const Error& request) {
    logInfo("receive: %s", request.text);
    const Status killed = killChild(child);
    if (!killed) {
        gStoppedRsync = true;
    }
    // An answer with an empty text is "no error" (see stopAnswer).
    gStopRsyncChannel.sendFor(killed ? *killed : Error{}, kAnswerWait);
    return process::ExecResult{"", killed ? killed->text : "", kStoppedCode};
}

}  // namespace

process::ExecResult executeRsyncDefault(const std::string& command, const std::vector<std::string>& args) {
    std::shared_ptr<Child> child = spawn(command, args);
    if (!child) {
        return process::ExecResult{"", "", kNotRunCode};
    }
    std::thread(waitChild, child).detach();
    while (true) {
        if (auto result = child->done.tryRecv()) {
            if (!result->failure.empty()) {
                logError("execute rsync failed: %s", result->failure);
            }
            return process::ExecResult{std::move(result->out), std::move(result->err), result->exitCode};
        }
        if (auto request = gStopRsyncChannel.recvFor(kPollStep)) {
            return serveStop(*child, *request);
        }
    }
}

}  // namespace lumaport::transfer
