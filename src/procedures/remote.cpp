/*
 * Drives the stages that wait on the target's worker: waiting for the restarted machine, preparing
 * and initializing its rsync server, and reconfiguring it after the copy. Every stage reads its
 * calls and pacing from the shared gCalls table, so replacing entries through stageCalls changes
 * what the next stage does, and resetStageCalls restores the real ones. Each stage runs
 * watchedWait on the main task with its own flag and stop channel, while a long worker command
 * runs on a detached thread that reports through a channel. Any outcome other than success goes
 * through endRun with the stage's code.
 */
#include "procedures/remote.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/channel.h"
#include "config/state.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "logging/log.h"
#include "procedures/cleanup.h"
#include "procedures/remote_wait.h"
#include "procedures/state.h"
#include "record/state.h"
#include "transfer/state.h"
#include "transfer/transfer.h"
#include "transport/worker_api.h"

namespace lumaport::procedures {

using namespace logging;

StageCalls defaultStageCalls() {
    StageCalls calls;
    calls.waitRemoteServer = transport::apiWaitRemoteServer;
    calls.prepare = transport::apiPrepare;
    // These lambdas gather the source facts and the kernel version each time a stage calls them,
    // not when the table is built.
    calls.initRemoteRsyncServer = [](std::int64_t timeoutSeconds) {
        return transport::apiInitRemoteRsyncServer(timeoutSeconds, sourceFacts());
    };
    calls.afterSync = [](std::int64_t timeoutSeconds) {
        return transport::apiAfterSync(timeoutSeconds, inspect::getKernelVersion());
    };
    calls.transmittedSize = transport::apiGetTransmittedSize;
    calls.syncFile = transfer::syncFile;
    calls.startDiskStat = transfer::startDiskStat;
    calls.recordDiskStat = [] { transfer::gDiskStats.push_back(transfer::diskStat()); };
    calls.failedClean = failedClean;
    return calls;
}

namespace {

// The long worker commands get the same ten minutes as the wait that
// watches them, so the request gives up no earlier than the watcher.
constexpr std::int64_t kLongCommandTimeout = 600;

using Done = std::shared_ptr<Channel<Status>>;

// Runs one long worker command beside the watching loop. A fault in the
// task is its own: reported there and turned into the failure clean-up with
// the stage's code, since no exception may cross into another thread.
Done startCommandTask(std::function<Result<config::Tree>(std::int64_t)> command, const char* faultMessage,
                      int faultCode) {
    // The detached thread holds its own reference, so the channel outlives a watcher that already
    // returned on a timeout or a stop.
    auto done = std::make_shared<Channel<Status>>(1);
    std::thread([done, command = std::move(command), faultMessage, faultCode] {
        std::optional<std::string> fault;
        Status result;
        try {
            result = command(kLongCommandTimeout).err;
        } catch (const std::exception& e) {
            fault = e.what();
        }
        // endRun does not return, so a task that faulted never sends a result.
        if (fault) {
            logError(faultMessage, *fault);
            printConsoleError(faultMessage, *fault);
            endRun(faultCode);
        }
        done->send(result);
    }).detach();
    return done;
}

}  // namespace

transport::SourceFacts sourceFacts() {
    transport::SourceFacts facts;
    // Asked in this order, so that the log shows the data disks' types
    // before the root's.
    facts.dataDisks = inspect::getDataDiskInfo();
    facts.diskSize = inspect::getDiskSize();
    facts.rootFileSystemType = inspect::getRootFileSystemType();
    return facts;
}

StageCalls& stageCalls() { return gCalls; }

[[noreturn]] void endRun(int code) {
    // The replacement runs first so that a test sees the code; if it comes back, the real clean-up
    // still ends the process and keeps the no-return promise.
    gCalls.failedClean(code);
    failedClean(code);  // a replacement that came back
}
void resetStageCalls() { gCalls = defaultStageCalls(); }

WaitOutcome watchedWait(std::atomic<bool>& flag, Channel<Error>& stop, Channel<Status>* done,
                        const std::function<bool(Duration)>& idle) {
    const auto begin = std::chrono::steady_clock::now();
    // The limit is fixed at the start. With the default one-second cycle and ten-minute limit that
    // is about 600 cycles, and because time is checked only at the top of a cycle, the wait can
    // overrun by up to one cycle plus the time idle takes.
    const auto endClock = begin + gCalls.maxWait;
    // The flag is raised before the first look, so a stop can be sent as soon as the stage waits;
    // finish lowers it on each normal return.
    flag = true;
    writeConsole("\n");
    std::minstd_rand pick(std::random_device{}());
    auto finish = [&flag](WaitOutcome outcome) {
        flag = false;
        return outcome;
    };
    for (;;) {
        // Of several events ready at once, one is taken at random.
        std::array<WaitEvent, 3> order{WaitEvent::timeout, WaitEvent::stop, WaitEvent::done};
        std::shuffle(order.begin(), order.end(), pick);
        for (WaitEvent event : order) {
            if (event == WaitEvent::timeout && std::chrono::steady_clock::now() >= endClock) {
                return finish({WaitEvent::timeout, std::nullopt});
            }
            if (event == WaitEvent::stop) {
                if (auto message = stop.tryRecv()) {
                    return finish({WaitEvent::stop, *message});
                }
            }
            // With a null done, as in waitRemoteMachine, only the time limit, a stop or idle can
            // end the wait.
            if (event == WaitEvent::done && done != nullptr) {
                if (auto result = done->tryRecv()) {
                    return finish({WaitEvent::done, *result});
                }
            }
        }
        bool leave = false;
        try {
            leave = idle(std::chrono::steady_clock::now() - begin);
        } catch (const std::exception&) {
            // A fault ends the stage as well: no stop may be sent to it.
            flag = false;
            throw;
        }
        if (leave) {
            return finish({WaitEvent::left, std::nullopt});
        }
        // The tick comes only after idle chose to stay, once per full cycle.
        record::status().tick();
        // The pause between cycles listens on the stop channel, so a stop
        // request is taken at once rather than at the next cycle.
        if (auto message = stop.recvFor(gCalls.cycle)) {
            return finish({WaitEvent::stop, *message});
        }
    }
}

void waitRemoteMachine() {
    printConsoleInfo("Restart remote instance...");
    logInfo("Restart remote instance...");
    gCalls.startDiskStat();
    // count numbers the idle cycles; the worker is asked only on even ones, so with default pacing
    // disk activity is sampled every second and the server polled every two.
    long count = 0;
    const Duration maxTimeout = gCalls.maxWait;
    const WaitOutcome outcome = watchedWait(gWaitStage, gStopWaitChannel, nullptr, [&](Duration elapsed) {
        gCalls.recordDiskStat();
        ++count;
        // An empty status from the worker means it answered, and returning true leaves the loop
        // with the left outcome.
        if (count % 2 == 0 && !gCalls.waitRemoteServer()) {
            return true;
        }
        printCostTime(elapsed, maxTimeout);
        return false;
    });
    // The left outcome is the only way past this switch; endRun does not return, so the cases
    // cannot fall through.
    switch (outcome.event) {
        case WaitEvent::timeout:
            logInfo("Restart remote instance failed.");
            printConsoleError("Restart remote instance failed.");
            endRun(4);
        case WaitEvent::stop:
            logInfo("receive: %s", outcome.value);
            logInfo("Cancelling waiting for remote instance to restart.");
            printConsoleError("Cancelling waiting for remote instance to restart.");
            endRun(4);
        default:
            break;
    }
    logInfo("Start remote instance successfully.");
    printConsoleInfo("Restart remote instance successfully.");
}

void initRemoteServer() {
    printConsoleInfo("Start preparing remote server...");
    logInfo("Start preparing remote server...");
    // prepare runs directly on the main task, outside the watched wait, so maxWait does not limit
    // it and gStopInitChannel cannot stop it.
    if (!gCalls.prepare().ok()) {
        logInfo("Prepare remote server failed.");
        printConsoleError("Prepare remote server failed.");
        endRun(5);
    }
    printConsoleInfo("Prepare remote server successfully.");
    logInfo("Prepare remote server successfully.");
    printConsoleInfo("Start initializing remote server...");
    logInfo("Start initializing remote server...");
    // The command gets the 600-second request timeout while the loop watches; the idle callback
    // never leaves, so only the task's result can end this wait in success.
    Done done = startCommandTask(gCalls.initRemoteRsyncServer, "Initialize remote server failed: %v", 5);
    const Duration maxTimeout = gCalls.maxWait;
    const WaitOutcome outcome = watchedWait(gInitStage, gStopInitChannel, done.get(), [&](Duration elapsed) {
        printCostTime(elapsed, maxTimeout);
        return false;
    });
    switch (outcome.event) {
        case WaitEvent::timeout:
            logInfo("Initialize remote server failed.");
            printConsoleError("Initialize remote server failed.");
            endRun(5);
        case WaitEvent::stop:
            logInfo("receive: %s", outcome.value);
            logInfo("Cancelling remote instance initialization.");
            printConsoleWarn("Cancelling remote instance initialization.");
            endRun(5);
        default:
            // Here the event is done: an error status from the task fails the stage, while an
            // empty one falls out of the switch to success.
            logInfo("receive: %v", outcome.value);
            if (outcome.value) {
                logInfo("Initialize remote server failed.");
                printConsoleError("Initialize remote server failed.");
                endRun(5);
            }
    }
    printConsoleInfo("Initialize remote server successfully.");
    logInfo("Initialize remote server successfully.");
}

void afterSync() {
    printConsoleInfo("Reconfigure remote instance...");
    logInfo("Start reconfiguring remote instance...");
    // As in the init stage, the reconfiguration command runs in the background, sending the kernel
    // version, and only an empty result lets the stage return.
    Done done = startCommandTask(gCalls.afterSync, "Reconfigure remote instance failed: %v", 7);
    const Duration maxTimeout = gCalls.maxWait;
    const WaitOutcome outcome = watchedWait(gAfterStage, gStopAfterChannel, done.get(), [&](Duration elapsed) {
        printCostTime(elapsed, maxTimeout);
        return false;
    });
    switch (outcome.event) {
        case WaitEvent::timeout:
            logError("Reconfigure remote instance failed.");
            printConsoleError("Reconfigure remote instance failed.");
            endRun(7);
        case WaitEvent::stop:
            logInfo("receive: %s", outcome.value);
            logInfo("Cancelling remote instance reconfiguration.");
            printConsoleError("Cancelling remote instance reconfiguration.");
            endRun(7);
        default:
            if (outcome.value) {
                logError("Reconfigure remote instance failed.");
                printConsoleError("Reconfigure remote instance failed.");
                endRun(7);
            }
    }
    logInfo("Reconfigure remote instance successfully.");
    printConsoleInfo("Reconfigure remote instance successfully.");
}

}  // namespace lumaport::procedures
