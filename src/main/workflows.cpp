/*
 * Drives a migration through its steps. Every procedure is called through the replaceable gSteps
 * table, whose defaults announce each stage in the status file before running it. The online modes
 * run all three phases in one process. Intranet mode 1 runs one phase per invocation, keeping its
 * place in Migrate.Stage of client.json and saving the file after each phase for the next
 * invocation. A std::exception from a step is logged and ends the run with code 8.
 */
#include "main/workflows.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "base/format.h"
#include "config/compress.h"
#include "config/files.h"
#include "config/state.h"
#include "inspect/checks.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/state.h"
#include "procedures/cleanup.h"
#include "procedures/instance.h"
#include "procedures/remote.h"
#include "procedures/sync.h"
#include "process/lock.h"
#include "record/state.h"
#include "transfer/transfer.h"

namespace lumaport::run {

using namespace logging;
using config::gClientConfig;
using config::Tree;

namespace {

constexpr const char* kStopped = "File Transmission Stopped";

// The step, announced in the status file as the run's stage when it starts.
template <class Step>
auto inStage(record::RunStage stage, Step step) {
    // The stage is recorded each time the returned callable runs, just before the step, and the
    // step's result is passed through.
    return [stage, step] {
        record::status().setStage(stage);
        return step();
    };
}

}  // namespace

void checkEnvironment() {
    // A truthy result from checkEnv means a check failed; the run then ends through failedClean
    // with code 2.
    if (inspect::checkEnv(inspect::OnFailure::stop)) {
        procedures::failedClean(2);
    }
}

WorkflowSteps defaultWorkflowSteps() {
    using record::RunStage;
    WorkflowSteps steps;
    steps.checkNetwork = procedures::checkNetwork;
    steps.checkEnv = checkEnvironment;
    // Live migration and waiting for the remote machine share the wait stage; writing client.json
    // and releasing the lock announce no stage.
    steps.liveMigrateInstance = inStage(RunStage::wait, procedures::liveMigrateInstance);
    steps.waitRemoteMachine = inStage(RunStage::wait, procedures::waitRemoteMachine);
    steps.initRemoteServer = inStage(RunStage::init, procedures::initRemoteServer);
    steps.sync = inStage(RunStage::sync, procedures::sync);
    steps.afterSync = inStage(RunStage::reconfigure, procedures::afterSync);
    steps.exitLiveMigrateInstance = inStage(RunStage::release, procedures::exitLiveMigrateInstance);
    steps.writeClientConfig = config::writeClientConfig;
    steps.releaseLock = process::releaseLock;
    return steps;
}

namespace {

// Written under the tree's lock, so that a clean-up started by another
// task cannot change or write the tree at the same time.
void saveClientConfig() {
    gClientConfig.read([](const Tree& tree) { gSteps.writeClientConfig(tree); });
}

bool textEquals(const char* path, const char* expected) {
    return gClientConfig.read([&](const Tree& tree) {
        const Tree* value = config::lookup(tree, path);
        // A missing member or one that is not a string does not match, whatever expected is.
        return value != nullptr && value->is_string() && value->get<std::string>() == expected;
    });
}

void runEnvironmentChecks() {
    // IgnoreCheck set to true skips the environment checks altogether.
    if (!gClientConfig.getBool("Client.Extra.IgnoreCheck")) {
        gSteps.checkEnv();
    }
}

void skipOrAfterSync() {
    // A missing SkipAfterSync counts as false, so afterSync runs unless it is turned off.
    if (!gClientConfig.optBool("Client.Api.SkipAfterSync").value_or(false)) {
        gSteps.afterSync();
    }
}

// A stopped transfer resumes where it was: the progress display starts
// from the last value shown.
bool takeResume() {
    gClientConfig.getObject("Migrate");
    // Only the exact state text marks a stopped transfer; the state is then cleared in the tree,
    // and the next save writes that out.
    if (!textEquals("Migrate.State", kStopped)) {
        return false;
    }
    gClientConfig.set("Migrate.State", "");
    if (auto progress = gClientConfig.optNumber("Migrate.Progress")) {
        // The saved progress becomes a whole number from 0 to 100: 57.9 gives 57, 130 gives 100,
        // -4 gives 0.
        gLastProgress = static_cast<int>(std::clamp(std::trunc(*progress), 0.0, 100.0));
    }
    logInfo("Continue to transmit files...");
    transfer::markResumedTransfer();
    return true;
}

void recordSuccess() {
    // One update sets result, progress and state together and clears the rsync password, the count
    // and the compression choice; they reach disk at the next save.
    gClientConfig.update([](Tree& tree) {
        config::setMember(tree, "Migrate.Result", "succ");
        config::setMember(tree, "Migrate.Progress", config::number(100));
        config::setMember(tree, "Migrate.State", "");
        config::setMember(tree, "Client.Rsync.Password", "");
        config::setMember(tree, "Client.Rsync.Count", config::number(0));
        config::forgetCompressChoice(tree);
    });
}

[[noreturn]] void reportFault(const std::exception& fault) {
    logError("Something wrong happened: %v", std::string(fault.what()));
    printConsoleError("Something wrong happened: %v", std::string(fault.what()));
    // Code 8 is also the one a stopping signal between stages ends the run with.
    procedures::endRun(8);
}

void onlineBody() {
    gSteps.checkNetwork();
    runEnvironmentChecks();
    gClientConfig.getObject("Migrate");
    gClientConfig.set("Migrate.Result", "");
    gClientConfig.set("Migrate.Stage", "");
    // A resumed run skips the whole first phase, including its save, and goes straight to the
    // copy.
    if (!takeResume()) {
        printConsoleStage("[1/3] Initialize instance");
        gSteps.liveMigrateInstance();
        gSteps.waitRemoteMachine();
        gSteps.initRemoteServer();
        saveClientConfig();
    }
    printConsoleStage("[2/3] Synchronize files");
    gSteps.sync();
    skipOrAfterSync();
    recordSuccess();
    saveClientConfig();
    printConsoleStage("[3/3] Release instance");
}

// The outcome stays a success, as the run reports it; the last words before
// it must not hide that the copy may hold what the services wrote while
// they ran.
void warnAboutTheCopy() {
    if (const std::optional<int> status = record::status().preScriptFailure()) {
        const std::string line = *status == -1
                                     ? std::string(
                                           "The pre-script did not run: the copy was made while the services it stops "
                                           "may have been running.")
                                     : formatMessage(
                                           "The pre-script failed with status %d: the copy was made while the services "
                                           "it stops may have been running.",
                                           {static_cast<long long>(*status)});
        logInfo("%s", line);
        printConsoleWarn("%s", line);
    }
}

void onlineFinish() {
    // With SkipExit set the instance is not released, but the lock is still let go.
    if (gClientConfig.optBool("Client.Api.SkipExit").value_or(false)) {
        gSteps.releaseLock();
        return;
    }
    // A truthy result from the release step means cleaning failed: the status file is marked
    // failed and the user is told to run --clean.
    if (gSteps.exitLiveMigrateInstance()) {
        record::status().markFailed();
        printConsoleInfo("Clean temporary data failed.");
        logInfo("Migrate failed.");
        printConsoleInfo("Migrate failed.");
        printConsoleError("Please execute '--clean' option manually.");
    } else {
        printConsoleInfo("Clean temporary data successfully.");
        warnAboutTheCopy();
        logInfo("Migrate successfully.");
        printConsoleInfo("Migrate successfully.");
    }
    gSteps.releaseLock();
}

void stageOne() {
    gSteps.checkNetwork();
    // Stage one checks the network but not the environment and resets only Migrate.Result;
    // Migrate.Stage becomes stage1 only after live migration has returned.
    gClientConfig.set("Migrate.Result", "");
    printConsoleStage("[1/3] Initialize instance");
    gSteps.liveMigrateInstance();
    gClientConfig.set("Migrate.Stage", "stage1");
    saveClientConfig();
    printConsoleInfo("Initialize instance successfully!");
    logInfo("Stage 1 is finished.");
    printConsoleWarn("Stage 1 is finished and please run next stage at source machine.");
}

void stageTwo() {
    // Stage two runs the environment checks but does not check the network.
    runEnvironmentChecks();
    printConsoleStage("[2/3] Synchronize files");
    if (!takeResume()) {
        gSteps.waitRemoteMachine();
        gSteps.initRemoteServer();
    }
    gSteps.sync();
    skipOrAfterSync();
    recordSuccess();
    // The stage mark and recordSuccess's values reach disk in one save.
    gClientConfig.set("Migrate.Stage", "stage2");
    saveClientConfig();
    logInfo("Stage 2 is finished.");
    printConsoleWarn("Stage 2 is finished and please run next stage at gateway machine.");
}

void stageThree() {
    gSteps.checkNetwork();
    printConsoleStage("[3/3] Release instance");
    // On a failed release the file is not saved, so Migrate.Stage stays stage2 and this phase runs
    // again next time.
    if (gSteps.exitLiveMigrateInstance()) {
        record::status().markFailed();
        printConsoleError("Clean temporary data failed.");
        printConsoleError("Please execute '--clean' option manually.");
        logInfo("Migrate failed.");
        printConsoleInfo("Migration failed.");
        printConsoleInfo("Exit.");
        return;
    }
    printConsoleInfo("Clean temporary data successfully.");
    gClientConfig.set("Migrate.Stage", "stage3");
    logInfo("Stage 3 is finished.");
    printConsoleInfo("Stage 3 is finished.");
    saveClientConfig();
    // Success here rests on the Migrate.Result of succ written by stage two's recordSuccess.
    if (textEquals("Migrate.Result", "succ")) {
        logInfo("Migrate successfully.");
        printConsoleInfo("Migrate successfully.");
    } else {
        record::status().markFailed();
        logInfo("Migrate failed.");
        printConsoleInfo("Migration failed.");
        printConsoleInfo("Exit.");
    }
}

}  // namespace

// Hands out the live table, so a change affects every later step call.
WorkflowSteps& workflowSteps() { return gSteps; }
void resetWorkflowSteps() { gSteps = defaultWorkflowSteps(); }

void defaultNetMode() {
    try {
        onlineBody();
        onlineFinish();
    } catch (const std::exception& fault) {
        reportFault(fault);
    }
}

// Modes 2 and 3 run the same workflow as the default mode.
void intranetMode2() { defaultNetMode(); }
void intranetMode3() { defaultNetMode(); }

void intranetMode1() {
    try {
        const std::optional<std::string> stage = gClientConfig.read([](const Tree& tree) {
            const Tree* value = config::lookup(tree, "Migrate.Stage");
            return value != nullptr && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
        });
        // An empty string starts stage one, stage1 leads to stage two and stage2 to stage three; a
        // missing or non-string stage, stage3 or any other text falls to the invalid branch.
        if (stage && stage->empty()) {
            stageOne();
        } else if (stage == "stage1") {
            stageTwo();
        } else if (stage == "stage2") {
            stageThree();
        } else {
            record::status().markFailed();
            printConsoleError("`Migrate.Stage` in client.json is invalid.");
            printConsoleInfo("Exit.");
        }
    } catch (const std::exception& fault) {
        reportFault(fault);
    }
    // Reached after every branch, the invalid one included; a caught exception does not get here
    // because reportFault does not return.
    gSteps.releaseLock();
}

}  // namespace lumaport::run
