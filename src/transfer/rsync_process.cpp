// Running one rsync pass: spawning it, collecting the tail of its output,
// waiting for it in a waiter task and serving stop requests meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "config/state.h"
#include "logging/log.h"
#include "process/child_pipes.h"
#include "transfer/output_tail.h"
#include "transfer/state.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

using logging::logError;
using logging::logInfo;

namespace {

// How often the runner looks at the process and the stop channel.
constexpr std::chrono::milliseconds kPollStep(20);
// The requester sends and then receives at once; waiting longer than this
// for it to take the answer means it is gone.
constexpr std::chrono::seconds kAnswerWait(30);

struct Outcome {
    int exitCode = 0;
    std::string out;
    std::string err;
    std::string failure;  // "exit status 23", "signal: killed"; empty on success
};

// Shared by the runner and its waiter task; the waiter may outlive the
// runner after a stop, hence the shared ownership.
struct Child {
    process::PipedChild process;
    std::mutex mu;
    bool reaped = false;  // under mu: the pid may belong to someone else now
    Channel<Outcome> done{1};
    // Sees all of standard output as it comes, in the waiter task.
    OutputSink onOut;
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

void forgetRunning(pid_t pid) {
    std::lock_guard lock(gRunningMutex);
    // A waiter that outlives a stopped pass must not forget the next pass's
    // rsync: the pids differ while this one is unreaped.
    if (gRunningPid == pid) {
        gRunningPid = 0;
    }
}

// Reads what is there now; false at end of stream.
bool readSome(int fd, OutputTail& tail, const OutputSink& sink) {
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::string_view chunk(buf, static_cast<std::size_t>(n));
            tail.append(chunk);
            if (sink) {
                sink(chunk);
            }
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
    const pid_t pid = child->process.pid;
    const int fds[2] = {child->process.out.get(), child->process.err.get()};
    OutputTail out(kOutputTailBytes);
    OutputTail err(kOutputTailBytes);
    OutputTail* tails[2] = {&out, &err};
    const OutputSink noSink;
    const OutputSink* sinks[2] = {&child->onOut, &noSink};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd pfds[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (open[i]) {
                pfds[n] = pollfd{fds[i], POLLIN, 0};
                which[n++] = i;
            }
        }
        const int ready = ::poll(pfds, n, 200);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t k = 0; k < n && ready > 0; ++k) {
            if (pfds[k].revents != 0) {
                open[which[k]] = readSome(pfds[k].fd, *tails[which[k]], *sinks[which[k]]);
            }
        }
        if (ready == 0 && exitedUnreaped(pid)) {
            for (int i = 0; i < 2; ++i) {
                if (open[i]) {
                    readSome(fds[i], *tails[i], *sinks[i]);
                }
            }
            break;
        }
    }
    child->process.out.reset();
    child->process.err.reset();

    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    int waited = 0;
    {
        std::lock_guard lock(child->mu);
        forgetRunning(pid);
        waited = process::waitChild(pid, status);
        child->reaped = true;
    }

    Outcome result{0, out.take(), err.take(), ""};
    if (waited != 0) {
        result.exitCode = kNotRunCode;
    } else {
        process::ChildEnd end = process::describeEnd(status);
        result.exitCode = end.exitCode;
        result.failure = std::move(end.failure);
    }
    child->done.send(std::move(result));
}

std::shared_ptr<Child> spawn(const std::string& command, const std::vector<std::string>& args, OutputSink onOut) {
    std::vector<std::string> argv = {command};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = std::make_shared<Child>();
    child->onOut = std::move(onOut);
    // A process group of its own: a keyboard interrupt reaches only us.
    if (process::spawnPiped(argv, process::Group::own, child->process) != 0) {
        return nullptr;
    }
    // The waiter polls with a time-out and must not block in a read while
    // a grandchild keeps a pipe open after rsync has ended.
    for (const Fd* fd : {&child->process.out, &child->process.err}) {
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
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
    if (::kill(child.process.pid, SIGKILL) != 0) {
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

pid_t runningRsync() {
    std::lock_guard lock(gRunningMutex);
    return gRunningPid;
}

bool endRunningRsync() {
    std::lock_guard lock(gRunningMutex);
    if (gRunningPid == 0) {
        return false;
    }
    gMeasureEnded = true;
    if (::kill(-gRunningPid, SIGKILL) != 0) {
        gMeasureEnded = false;
        return false;
    }
    return true;
}

process::ExecResult executeRsyncDefault(const std::string& command, const std::vector<std::string>& args) {
    return executeRsyncStreaming(command, args, nullptr);
}

process::ExecResult executeRsyncStreaming(const std::string& command, const std::vector<std::string>& args,
                                          OutputSink onOut) {
    gMeasureEnded = false;
    std::shared_ptr<Child> child = spawn(command, args, std::move(onOut));
    if (!child) {
        return process::ExecResult{"", "", kNotRunCode};
    }
    {
        std::lock_guard lock(gRunningMutex);
        gRunningPid = child->process.pid;
    }
    try {
        std::thread(waitChild, child).detach();
    } catch (...) {
        // Without a waiter no one would reap it or end it.
        forgetRunning(child->process.pid);
        ::kill(-child->process.pid, SIGKILL);
        int status = 0;
        process::waitChild(child->process.pid, status);
        throw;
    }
    while (true) {
        if (auto result = child->done.tryRecv()) {
            if (gMeasureEnded.exchange(false)) {
                logInfo("Compression: ended `rsync` to measure the other way (%s).", result->failure);
            } else if (!result->failure.empty()) {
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
