#include "procedures/sync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/text.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "procedures/remote.h"
#include "record/state.h"
#include "transfer/transfer.h"

namespace lumaport::procedures {

using namespace logging;

namespace {

using Clock = std::chrono::steady_clock;
using SyncResult = std::shared_ptr<Channel<Status>>;

// The runner answers a stop request right after its kill; this only bounds
// the wait should it never answer.
constexpr std::chrono::seconds kKillAnswerWait{30};
// After a fault on the main task, how long the transfer task gets to end its
// rsync and run the post-script before the run ends all the same.
constexpr std::chrono::minutes kTransferEndWait{5};

// A finite decimal number taking the whole text, else nullopt.
std::optional<double> parseAmount(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

SyncResult startTransferTask() {
    auto syncResult = std::make_shared<Channel<Status>>(1);
    std::thread([syncResult, syncFile = stageCalls().syncFile] {
        Status result;
        try {
            result = syncFile();
        } catch (const std::exception& fault) {
            logError("Transmit files failed: %v", std::string(fault.what()));
            result = Error{"transmit files failed"};
        } catch (...) {
            logError("Transmit files failed: %v", std::string("unknown fault"));
            result = Error{"transmit files failed"};
        }
        syncResult->send(result);
    }).detach();
    return syncResult;
}

// The bar never moves backwards, and shows at most 99 until the transfer
// has ended.
void drawProgress(double amount, Duration cost) {
    const double fsSize = gFsSize.load();
    double ratio = amount / fsSize;
    if (ratio >= 1) {
        ratio = 0.9999;
    }
    if (!(ratio > 0)) {
        ratio = 0;
    }
    const int progress = static_cast<int>(ratio * 100);
    if (progress > gLastProgress.load()) {
        printProgressBar(progress, cost);
        gLastProgress = progress;
    } else {
        printProgressBar(gLastProgress.load(), cost);
    }
}

// Hands the user's stop request to the transfer runner. Returns the
// transfer's result when the transfer ended before the runner could take
// the request (after its last pass no rsync runs any more, so the request
// would never be taken).
std::optional<Status> stopTransfer(const Error& message, Channel<Status>& syncResult) {
    logInfo("receive: %s", message);
    std::optional<Status> finished;
    const bool delivered = gStopRsyncChannel.sendUntil(Error{"kill rsync"}, [&] {
        if (auto result = syncResult.tryRecv()) {
            finished = *result;
            return true;
        }
        return false;
    });
    if (!delivered) {
        return finished;
    }
    Status reply;
    if (auto answer = gStopRsyncChannel.recvFor(kKillAnswerWait)) {
        // The runner answers an error with an empty text when the kill
        // succeeded.
        if (!answer->text.empty()) {
            reply = *answer;
        }
    } else {
        reply = Error{"no answer to the stop request"};
    }
    logInfo("receive: %v", reply);
    printConsoleWarn("Stopping files transmission.");
    if (reply) {
        logError("Kill `rsync` failed: %s", *reply);
        endRun(6);
    }
    gStoppedRsync = true;
    return std::nullopt;
}

// A fault on the main task ends the run, but rsync leads its own process
// group and would copy on after the target has left migration mode, and the
// post-script would never start the stopped services again: the runner ends
// its rsync as for a stop request, and the transfer task finishes before
// the fault goes on. This is no stop by the user: nothing of it may make the
// clean-up keep the migration resumable.
//
// The stage flag stays set through the wait: the runner's kill marks the
// copy "stopped by the user", and a Ctrl-C now must neither end the run
// with that mark (a resumable state for a target that the clean-up then
// releases) nor be lost; it is taken once the wait is over, when the mark
// is undone and the fault's clean-up follows.
void endTransferAfterFault(Channel<Status>& syncResult) noexcept {
    try {
        const bool stoppedBefore = gStoppedRsync;
        logInfo("Ending the transfer after a fault.");
        printConsoleWarn(
            "Ending the transfer after a fault: waiting for rsync to stop and for the post-script (up "
            "to 5.5 minutes).");
        bool finished = false;
        const bool delivered = gStopRsyncChannel.sendUntil(Error{"kill rsync"}, [&] {
            finished = syncResult.tryRecv().has_value();
            return finished;
        });
        if (delivered) {
            if (auto answer = gStopRsyncChannel.recvFor(kKillAnswerWait); !answer || !answer->text.empty()) {
                logError("Kill `rsync` failed: %s", answer ? answer->text : std::string("no answer"));
            }
        }
        if (!finished && !syncResult.recvFor(kTransferEndWait)) {
            logError("The transfer did not end after a fault.");
        }
        gStoppedRsync = stoppedBefore;
    } catch (...) {
        // The fault that brought us here is the one to report.
    }
    gSyncStage = false;
}

}  // namespace

Result<double> getTransmittedSize() {
    auto reply = stageCalls().transmittedSize();
    if (!reply.ok()) {
        logError("Call API[transmitted_size] failed: %s", *reply.err);
        return {0, reply.err};
    }
    const std::string text = trimLineFeeds(config::getString(reply.value, "Message"));
    if (text == "0") {
        return Result<double>::success(0);
    }
    return Result<double>::success(parseAmount(text).value_or(0));
}

namespace {

// Once the verification has begun, the copy is complete: the bar stands at
// 100 and an elapsed-time line follows the verification instead.
struct VerifyView {
    std::optional<Clock::time_point> began;

    // `lineFollows`: a status line is drawn next, which replaces an empty
    // line.
    bool shown(bool barSupported, Clock::time_point begin, bool lineFollows = true) {
        if (began) {
            return true;
        }
        began = record::status().verifyBegan();
        if (!began) {
            return false;
        }
        if (barSupported) {
            printProgressBar(100, Clock::now() - begin);
        }
        printConsoleInfo("Verifying the copy...");
        if (lineFollows) {
            writeConsole("\n");
        }
        return true;
    }
};

// Draws the progress until the transfer's result arrives, handing the
// user's stop requests on to the runner meanwhile.
Status followTransfer(Channel<Status>& syncResult, bool barSupported, Clock::time_point begin,
                      std::chrono::milliseconds cycle, VerifyView& verify) {
    std::minstd_rand pick(std::random_device{}());
    std::optional<Status> result;
    auto takeStop = [&](const Error& message) {
        // A stop during the verification follows its line.
        verify.shown(barSupported, begin, false);
        result = stopTransfer(message, syncResult);
    };
    while (!result) {
        // Of the two events ready at once, one is taken at random.
        const bool stopFirst = (pick() & 1) != 0;
        for (int i = 0; i < 2 && !result; ++i) {
            if ((i == 0) == stopFirst) {
                if (auto message = gStopSyncChannel.tryRecv()) {
                    takeStop(*message);
                    break;
                }
            } else if (auto finished = syncResult.tryRecv()) {
                result = *finished;
            }
        }
        if (result) {
            break;
        }
        const Duration cost = Clock::now() - begin;
        if (verify.shown(barSupported, begin)) {
            printCostTime(Clock::now() - *verify.began, Duration::zero());
            record::status().tick();
        } else if (barSupported) {
            const auto amount = getTransmittedSize();
            if (amount.value != 0) {
                drawProgress(amount.value, cost);
            }
            record::status().copied(amount.value);
        } else {
            printCostTime(cost, Duration::zero());
            record::status().tick();
        }
        // The pause listens on the stop channel so that a stop request is
        // taken at once.
        if (auto message = gStopSyncChannel.recvFor(cycle)) {
            takeStop(*message);
        }
    }
    return *result;
}

// Printed only now: every earlier line would be erased by the bar's next
// redraw.
void showHeldNotice() {
    for (const auto& line : record::heldLines().takeLines()) {
        if (line.warning) {
            printConsoleWarn("%s", line.text);
        } else {
            printConsoleInfo("%s", line.text);
        }
    }
    if (auto notice = record::heldLines().takeNotice()) {
        printConsoleWarn("%s", *notice);
        logInfo("%s", *notice);
    }
}

[[noreturn]] void endFailedTransfer(const Error& error) {
    if (error.text == transfer::kPreScriptStop) {
        // Ends as a stop does: the next run resumes once the services stop.
        gStoppedRsync = true;
        logInfo("Files transmission stopped: the pre-script did not succeed (Client.Rsync.Scripts.StopOnFailure).");
        printConsoleWarn(
            "Files transmission stopped: the pre-script did not succeed (Client.Rsync.Scripts.StopOnFailure); mend "
            "it and run again to resume.");
    } else if (error.text == "rsync stopped") {
        gStoppedRsync = true;
        logInfo("Files transmission stopped.");
        printConsoleWarn("Files transmission stopped.");
    } else {
        logError("Files transmission failed.");
        printConsoleError("Files transmission failed.");
        gSyncStage = false;
    }
    endRun(6);
}

}  // namespace

void sync() {
    const StageCalls& calls = stageCalls();
    printConsoleInfo("Transmitting files...");
    SyncResult syncResult = startTransferTask();
    gSyncStage = true;
    const auto begin = Clock::now();
    bool barSupported = false;
    VerifyView verify;
    Status result;
    try {
        std::this_thread::sleep_for(calls.cycle);
        barSupported = getTransmittedSize().ok() && gFsSize.load() != 0;
        writeConsole("\n");
        result = followTransfer(*syncResult, barSupported, begin, calls.cycle, verify);
    } catch (const std::exception&) {
        // A fault ends the stage like a failed transfer: the clean-up takes
        // the target out of migration mode (the stage flag is cleared once
        // the transfer has ended).
        endTransferAfterFault(*syncResult);
        throw;
    }
    logInfo("receive: %v", result);
    // A verification too short for the loop to see still gets its line.
    const bool verified = verify.shown(barSupported, begin, false);
    if (result) {
        endFailedTransfer(*result);
    }
    if (barSupported) {
        if (!verified) {
            printProgressBar(100, Clock::now() - begin);
        }
        gLastProgress = 100;
    }
    record::status().copySucceeded();
    config::gClientConfig.set("Client.Rsync.Password", "");
    gSyncStage = false;
    printConsoleInfo("Transmit files successfully.");
    showHeldNotice();
}

}  // namespace lumaport::procedures
