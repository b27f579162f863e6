#include "main/entry.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/fault.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "inspect/checks.h"
#include "logging/console.h"
#include "logging/log.h"
#include "main/finished.h"
#include "main/options.h"
#include "main/preflight.h"
#include "main/preflight_run.h"
#include "main/program_files.h"
#include "main/signals.h"
#include "main/startup.h"
#include "main/status_command.h"
#include "main/workflows.h"
#include "procedures/cleanup.h"
#include "process/lock.h"
#include "record/state.h"

extern "C" int __nss_configure_lookup(const char* db, const char* serviceLine);

namespace lumaport::run {

using namespace logging;

namespace {

// A static binary must not load the host's NSS modules (built against
// another C library): keep user and host lookups to the built-in sources.
void restrictNameServices() {
    __nss_configure_lookup("passwd", "files");
    __nss_configure_lookup("group", "files");
    __nss_configure_lookup("hosts", "files dns");
}

void dispatch(double mode) {
    if (mode == 0) {
        defaultNetMode();
    } else if (mode == 1) {
        intranetMode1();
    } else if (mode == 2) {
        intranetMode2();
    } else if (mode == 3) {
        intranetMode3();
    } else if (mode == 4) {
        // Both APIs go through the proxy; the workflow is the online one.
        defaultNetMode();
    } else {
        record::status().markFailed();
        printConsoleError("`Client.Net.Mode` in client.json is invalid.");
    }
}

// Before the lock, the status file, the metrics and the log: whatever the
// run writes in the program's folder, or reads from it, must come from a
// folder that only root can change.
void refuseUntrustedFiles(Purpose purpose) {
    if (Status unsafe = checkProgramFiles(programDirectory(), "/proc/self/exe", purpose)) {
        printConsoleError("%s", unsafe->text);
        procedures::failedClean(1);
    }
}

int migrationRun(Options& options) {
    refuseUntrustedFiles(Purpose::migrate);
    auto launch = config::readClientConfig();
    if (!launch.ok()) {
        printConsoleError("Load client.json failed: %s.", launch.err->text);
        logError("Load client.json failed: %s", launch.err->text);
        return 0;
    }
    const config::Tree& tree = launch.value;
    bool daemonMode = false;
    // Faults when `Client` or `Client.Extra` is not an object, or the
    // setting not a boolean.
    if (config::optBool(tree, "Client.Extra.Daemon").value_or(false)) {
        auto d = process::setDaemon();
        if (!d.ok()) {
            logError("Set daemon failed: %s", d.err->text);
            printConsoleError("Set daemon mode failed!");
            return 0;
        }
        daemonMode = d.value == 0;
    }
    printConsoleStage("Start lumaport %s", clientVersion);
    if (daemonMode) {
        printConsoleInfo("Start in daemon mode.");
    }
    if (!process::getLock()) {
        printConsoleError("Other lumaport are running.");
        logError("Other lumaport are running.");
        return 0;
    }
    // The client.json of the launch may lie in a folder that others write:
    // the status file and the metrics take their settings from the one that
    // the rule judged.
    const config::Tree judged = programClientConfig(programDirectory()).value_or(config::Tree::object());
    // Before anything is recorded or sent: the status file keeps the success
    // it names, and the target is not asked for anything.
    if (const auto mode = launchMode(judged)) {
        if (auto refusal = finishedMigrationRefusal(programDirectory(), *mode)) {
            printConsoleError("%s", *refusal);
            procedures::failedClean(2);
        }
    }
    record::status().beginMigration(programDirectory(), judged);
    initClient(options.logFile);
    validateBeforeStartRunning();
    handleSignal();
    dispatch(config::getNumber(tree, "Client.Net.Mode"));
    // A run whose workflow kept the lock still ends with its final status.
    record::status().finish();
    return 0;
}

}  // namespace

int entry(int argc, char** argv) {
    ignoreBrokenPipe();
    restrictNameServices();
    setProgramPath(argc > 0 ? argv[0] : "");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParsedOptions parsed = parseOptions(args);
    if (parsed.usage) {
        if (!parsed.message.empty()) {
            std::fprintf(stderr, "%s\n", parsed.message.c_str());
        }
        std::fputs(usageText(argc > 0 ? argv[0] : "lumaport").c_str(), stderr);
        return 2;
    }
    Options& options = parsed.options;
    try {
        gLogLevel = options.logLevel;
        if (options.version) {
            std::printf("%s\n", clientVersion);
            return 0;
        }
        if (options.status) {
            return showStatus(programDirectory());
        }
        if (options.check) {
            inspect::checkEnv(inspect::OnFailure::report);
            exitProcess(0);
        }
        // Before -clean: of two options the one that changes nothing wins.
        if (options.preflight) {
            exitProcess(preflightRun(options));
        }
        if (options.clean) {
            refuseUntrustedFiles(Purpose::clean);
            if (!process::getLock()) {
                printConsoleError("Other lumaport are running.");
                logError("Other lumaport are running.");
                return 0;
            }
            gForceClean = true;
            record::status().beginClean(programDirectory());
            initClient(options.logFile);
            record::status().useMetricsOf(config::gClientConfig.copy());
            record::status().setStage(record::RunStage::release);
            procedures::forceClean();
        }
        exitProcess(migrationRun(options));
    } catch (const std::exception& fault) {
        logError("Something wrong happened: %v", std::string(fault.what()));
        printConsoleError("Something wrong happened: %v", std::string(fault.what()));
        procedures::failedClean(8);
    }
}

}  // namespace lumaport::run
