#include "procedures/cleanup.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/compress.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "procedures/instance.h"
#include "procedures/state.h"
#include "process/lock.h"
#include "record/state.h"
#include "transfer/transfer.h"

namespace lumaport::procedures {

using namespace logging;

namespace {

const char* const kEnteringState = "ENTER_SERVICE_LIVE_MIGRATE";

class CleanGuard {
public:
    CleanGuard() : lock_(gCleanMutex) { gCleaner = std::this_thread::get_id(); }
    ~CleanGuard() { gCleaner = std::thread::id(); }
    CleanGuard(const CleanGuard&) = delete;
    CleanGuard& operator=(const CleanGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
};

[[noreturn]] void endProcess(int code) {
    if (gExitHook) {
        gExitHook(code);
    }
    exitProcess(code);
}

[[noreturn]] void releaseAndExit(int code) {
    record::status().setExitCode(code);
    process::releaseLock();
    printConsoleInfo("Exit.");
    endProcess(code);
}

// The temporary files live in the program's directory; before start-up has
// moved there a relative name could hit a file of the user's.
void removeTempFilesAtHome() {
    if (gCurDir.empty()) {
        return;
    }
    std::error_code ec;
    if (std::filesystem::equivalent(std::filesystem::current_path(ec), gCurDir, ec)) {
        transfer::removeTempFiles();
    }
}

bool isTextEqual(const config::Tree& tree, std::string_view path, std::string_view text) {
    const config::Tree* node = config::lookup(tree, path);
    return node != nullptr && node->is_string() && node->get_ref<const std::string&>() == text;
}

// What the next run needs to know; gives whether leaving migration mode may
// be skipped when the instance is not in it.
bool recordFailure() {
    bool skipExit = config::gClientConfig.optBool("Client.Api.SkipExit").value_or(false);
    const bool stopped = gStoppedRsync;
    const int progress = gLastProgress;
    const double mode = config::gClientConfig.getNumber("Client.Net.Mode");
    const bool staged = config::gClientConfig.read(
        [&](const config::Tree& t) { return mode == 1 && isTextEqual(t, "Migrate.Stage", "stage1"); });
    config::gClientConfig.update([&](config::Tree& t) {
        if (stopped) {
            config::setMember(t, "Migrate.State", "File Transmission Stopped");
            config::setMember(t, "Migrate.Progress", progress);
        } else {
            config::setMember(t, "Migrate.State", "");
            config::setMember(t, "Client.Rsync.Password", "");
            config::setMember(t, "Client.Rsync.Count", 0);
            config::forgetCompressChoice(t);
        }
        if (staged) {
            config::setMember(t, "Migrate.Stage", "stage2");
            config::setMember(t, "Migrate.Progress", progress);
            config::setMember(t, "Migrate.Result", "fail");
        }
    });
    if (staged) {
        printConsoleWarn("Please execute '--clean' option manually at gateway machine.");
    }
    return skipExit || stopped || staged;
}

bool dueToLeave(bool skipExit) {
    auto [inMode, state] = isServiceLiveMigrateMode();
    if (inMode) {
        // A transfer that the user stopped, or whose rsync could not be
        // killed, keeps the instance in migration mode.
        return !gSyncStage;
    }
    if (state == kEnteringState) {
        printConsoleWarn("The remote instance is entering migration mode.");
    }
    return !skipExit;
}

void leaveMigrationMode() {
    config::gClientConfig.set("Migrate.Result", "fail");
    if (exitLiveMigrateInstance()) {
        printConsoleError("Clean temporary data failed.");
        printConsoleWarn("Please execute '--clean' option manually.");
    } else {
        printConsoleInfo("Clean temporary data successfully.");
    }
    printConsoleInfo("Migration failed.");
    logInfo("Migration failed.");
}

void reportFault(const std::exception& fault) {
    logError("Something wrong happened: %v", std::string(fault.what()));
    printConsoleError("Something wrong happened: %v", std::string(fault.what()));
}

}  // namespace

void setExitHookForTest(std::function<void(int)> hook) { gExitHook = std::move(hook); }

[[noreturn]] void failedClean(int code) {
    if (gCleaner.load() == std::this_thread::get_id()) {
        // Called again from inside the clean-up: it must not wait for itself.
        releaseAndExit(code);
    }
    CleanGuard guard;
    // Start-up and pre-flight failures leave everything as the run found it;
    // so does a fault met before start-up has loaded the configuration.
    if (code == 1 || code == 2 || !config::gClientConfig.loaded()) {
        removeTempFilesAtHome();
        releaseAndExit(code);
    }
    bool recorded = false;
    try {
        const bool skipExit = recordFailure();
        recorded = true;
        if (dueToLeave(skipExit)) {
            leaveMigrationMode();
        }
    } catch (const std::exception& fault) {
        // A malformed file or reply must not stop the run from ending with
        // its code and giving up the lock.
        reportFault(fault);
    }
    removeTempFilesAtHome();
    record::status().setExitCode(code);
    process::releaseLock();
    if (recorded) {
        config::writeClientConfig(config::gClientConfig.copy());
    }
    printConsoleInfo("Exit.");
    endProcess(code);
}

[[noreturn]] void forceClean() {
    CleanGuard guard;
    // The copy and its reconfiguration completed (a release that failed
    // afterwards, or SkipExit): that VM may go into service, and a "fail"
    // here would let the next default run format it again.
    const bool completed = config::gClientConfig.read([](const config::Tree& t) {
        return isTextEqual(t, "Migrate.Result", "succ") && isTextEqual(t, "Migrate.State", "") &&
               (isTextEqual(t, "Migrate.Stage", "") || isTextEqual(t, "Migrate.Stage", "stage3"));
    });
    config::gClientConfig.update([completed](config::Tree& t) {
        if (!completed) {
            config::setMember(t, "Migrate.Result", "fail");
        }
        config::setMember(t, "Migrate.State", "");
        config::setMember(t, "Migrate.Stage", "");
        config::setMember(t, "Client.Rsync.Password", "");
        config::setMember(t, "Client.Rsync.Count", 0);
        config::forgetCompressChoice(t);
    });
    bool exitSucc = true;
    auto [inMode, state] = isServiceLiveMigrateMode();
    if (inMode) {
        exitSucc = !exitLiveMigrateInstance();
    } else if (state == kEnteringState) {
        printConsoleWarn("The remote instance is entering migration mode.");
        exitSucc = false;
    }
    removeTempFilesAtHome();
    config::writeClientConfig(config::gClientConfig.copy());
    if (completed) {
        const char* line =
            "The copy and its reconfiguration had completed: client.json keeps the finished migration, so a "
            "default run stays refused until \"Result\" in \"Migrate\" is set to \"\" on purpose.";
        logInfo(line);
        printConsoleWarn(line);
    }
    if (exitSucc) {
        printConsoleInfo("Clean temporary data successfully.");
        logInfo("Clean temporary data successfully.");
    } else {
        record::status().markFailed();
        printConsoleError("Clean temporary data failed.");
        printConsoleWarn("Please execute '--clean' option manually.");
        logError("Clean temporary data failed.");
    }
    process::releaseLock();
    endProcess(0);
}

}  // namespace lumaport::procedures
