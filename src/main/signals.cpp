#include "main/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "base/channel.h"
#include "config/state.h"
#include "logging/log.h"
#include "main/state.h"
#include "procedures/remote.h"

namespace lumaport::run {

using namespace logging;

// The signals reach the signal task through a self-pipe written by a
// process-wide handler. Blocking them with a thread mask would have to
// happen before the first thread starts, and the resize task already runs
// by the time the handling is installed; a handler works whatever threads
// exist.
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// The queue holds no signal: one arriving while the task is not waiting
// on it (gTaskWaiting) is dropped.
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

extern "C" void forwardSignal(int signo) {
    if (!gTaskWaiting.load()) {
        return;
    }
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &byte, 1);
    errno = savedErrno;
}

void drainPipe() {
    unsigned char buffer[64];
    while (read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
    }
}

int nextSignal() {
    drainPipe();
    gTaskWaiting = true;
    for (;;) {
        pollfd p{gSignalPipe[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            continue;  // EINTR
        }
        unsigned char byte = 0;
        if (read(gSignalPipe[0], &byte, 1) == 1) {
            gTaskWaiting = false;
            drainPipe();
            return byte;
        }
    }
}

std::string signalName(int signo) {
    switch (signo) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        case SIGQUIT:
            return "quit";
        case SIGHUP:
            return "hangup";
        default:
            return "signal " + std::to_string(signo);
    }
}

struct Stage {
    std::atomic<bool>& flag;
    const char* stopText;
    Channel<Error>& channel;
};

// Looked at in this order; the first stage whose flag is set gets the stop.
const Stage* stages() {
    static const Stage table[] = {
        {gSyncStage, "cancel syncing", gStopSyncChannel},
        {gWaitStage, "cancel waiting", gStopWaitChannel},
        {gInitStage, "cancel initializing", gStopInitChannel},
        {gAfterStage, "cancel reconfiguring", gStopAfterChannel},
    };
    return table;
}

void signalTask() {
    for (;;) {
        onSignal(nextSignal());
    }
}

}  // namespace

void onSignal(int signo) {
    const std::string name = signalName(signo);
    logError("Catch signal: %s", name);
    if (name == "hangup" || name == "HANGUP" || name == "Hangup") {
        logInfo("Receive %s and just pass it.", name);
        return;
    }
    for (;;) {
        const Stage* running = nullptr;
        for (int i = 0; i < 4; ++i) {
            if (stages()[i].flag.load()) {
                running = &stages()[i];
                break;
            }
        }
        if (running == nullptr) {
            logInfo("process killed");
            procedures::endRun(8);
        }
        logInfo(running->stopText);
        // A stage that has just ended takes no more messages; once its flag
        // is cleared the signal is looked at afresh against the next stage
        // or, between stages, ends the run.
        if (running->channel.sendUntil(Error{running->stopText}, [running] { return !running->flag.load(); })) {
            return;
        }
    }
}

void ignoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void handleSignal() {
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        logError("Create signal pipe failed: %s", std::string(std::strerror(errno)));
        return;
    }
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kSignals) {
        sigaction(signo, &action, nullptr);
    }
    std::thread(signalTask).detach();
    // A signal arriving before the task first waits would be dropped; the
    // handling counts as installed once the task listens.
    for (int i = 0; i < 200 && !gTaskWaiting.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace lumaport::run
