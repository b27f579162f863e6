#include "transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

#include "base/file_io.h"
#include "base/text.h"
#include "base/trusted_path.h"
#include "config/state.h"
#include "config/tree.h"
#include "inspect/mounts.h"
#include "inspect/system_facts.h"
#include "logging/console.h"
#include "logging/log.h"
#include "process/state.h"
#include "record/state.h"
#include "transfer/compression.h"
#include "transfer/downtime.h"
#include "transfer/journal.h"
#include "transfer/last_pass.h"
#include "transfer/state.h"
#include "transfer/verify.h"

namespace lumaport::transfer {

using config::gClientConfig;
using config::Tree;
using logging::logDebug;
using logging::logError;
using logging::logInfo;

namespace {

constexpr const char* kPasswordFile = "pwd.txt";

void removePasswordFile() {
    if (::unlink(kPasswordFile) != 0 && errno != ENOENT) {
        logError("Remove pwd.txt failed: %s", std::string("remove pwd.txt: ") + std::strerror(errno));
    }
}

// Created exclusively with 0600, so the password is never readable by
// others, not even for a moment, and a planted file or link is not followed.
void writePasswordFile(const std::string& password) {
    const FileWrite written = writeFile(kPasswordFile, password, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (written.error != 0) {
        logError("Write file[%s] failed: %s.", kPasswordFile, std::string(std::strerror(written.error)));
    }
}

// rsync creates its log with 0666 less the umask, and the detached copy of a
// daemon run has none: made here first, the log, which lists the server's
// files, is for root only. An existing log is appended to as before.
void prepareRsyncLog() {
    const FileWrite made = writeFile("rsync.log", "", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (made.error != 0 && made.error != EEXIST) {
        logError("Write file[%s] failed: %s.", "rsync.log", std::string(std::strerror(made.error)));
    }
}

// The password file must not outlive a transfer that ends in a fault either.
struct PasswordFileGuard {
    ~PasswordFileGuard() {
        if (armed) {
            removePasswordFile();
        }
    }
    bool armed = true;
};

// These codes mean the daemon could not be reached or the connection
// dropped: nothing, or only part of the tree, has arrived.
bool isConnectionFailure(int code) { return code == 10 || code == 30 || code == 35; }

// A stop request during the pause before a retry stops the transfer just
// as it would stop a running pass; there is no process to kill.
std::optional<Error> waitRetryPause() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gRetryPauseMs.load());
    do {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto step = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(50));
        if (auto request = gStopRsyncChannel.recvFor(step)) {
            return request;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

}  // namespace

process::ExecResult runWithRetries(const std::vector<std::string>& args) {
    process::ExecResult r = executeRsync("rsync", args);
    for (int retry = 1; retry <= kConnectionRetries && isConnectionFailure(r.exitCode); ++retry) {
        logInfo("Connection to the target failed, exit_code: %v; running `rsync` again (%d of %d).", r.exitCode, retry,
                kConnectionRetries);
        logDebug("Connection to the target failed, exit_code: %v, err: %v, out: %v", r.exitCode, r.err, r.out);
        if (auto request = waitRetryPause()) {
            logInfo("receive: %s", request->text);
            gStoppedRsync = true;
            gStopRsyncChannel.sendFor(Error{}, std::chrono::seconds(30));
            return process::ExecResult{"", "", kStoppedCode};
        }
        r = executeRsync("rsync", args);
    }
    return r;
}

namespace {

int runHookScript(const std::string& key, const std::string& word) {
    const std::optional<std::string> path = gClientConfig.read([&](const Tree& t) {
        config::getObject(t, "Client.Rsync.Scripts");
        return config::optString(t, "Client.Rsync.Scripts." + key);
    });
    if (!path) {
        return 0;
    }
    const std::string shown = escapeForTerminal(*path);
    if (!process::pathExists(*path)) {
        logInfo("The " + word + "[%s] does not exists.", shown);
        return -1;
    }
    // Start-up judged the script hours ago; a folder or the file may have
    // changed hands since, and this runs as root.
    if (auto distrust = judgeTrust(*path)) {
        const std::string line = refusalLine(*distrust);
        logging::printConsoleError("The %s[%s] is not run: %s", word, shown, line);
        logError("The " + word + "[%s] is not run: %s", shown, line);
        return -1;
    }
    const process::ExecResult r = process::execute("sh", {*path});
    if (r.exitCode == 0) {
        return 0;
    }
    logError("Execute " + word + " failed: [return %d]\nout: %s\nerr: %s\n", r.exitCode, r.out, r.err);
    return r.exitCode;
}

double readSectorsWritten() {
    const std::string line = "cat " + process::shellQuote(inspect::systemPaths().diskStats) +
                             " | grep '.d. ' | awk '{sum += $10};END {print sum}'";
    const std::string text = trimLineFeeds(process::runcmd(line));
    if (text.empty()) {
        return 0;
    }
    char* end = nullptr;
    const double total = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(total)) {
        return 0;
    }
    return total;
}

// rsync takes a pattern holding "*", "?" or "[" as a wildcard, in which a
// backslash escapes the next character, and compares any other pattern
// literally, backslashes included. A directory named with a wildcard
// character would otherwise miss itself (a "[" opens a class) or match
// its neighbours ("*", "?"), whose files then never reach the target.
std::string literalPattern(const std::string& path) {
    return path.find_first_of("*?[") == std::string::npos ? path : inspect::escapeWildcards(path);
}

}  // namespace

// A program folder reached through a link is met at its real path, and only
// an exclude of that path keeps user.json and pwd.txt off the target.
std::optional<std::string> realFolderWhenOther(const std::string& dir) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    if (!real || dir == real.get()) {
        return std::nullopt;
    }
    return std::string(real.get());
}

void setSourceRoot(std::string root) { gSourceRoot = std::move(root); }

void setRetryPause(std::chrono::milliseconds pause) { gRetryPauseMs = pause.count(); }

void markResumedTransfer() { gResumedTransfer = true; }

std::vector<std::string> rsyncArgs() {
    struct Settings {
        std::string remoteIp;
        std::optional<std::string> bandwidth;
        std::optional<bool> checksum;
        std::optional<std::string> protocol;
    };
    const Settings s = gClientConfig.read([](const Tree& t) {
        config::getObject(t, "Client.Rsync");
        return Settings{config::getString(t, "Client.Rsync.RemoteIp"),
                        config::optString(t, "Client.Rsync.BandwidthLimit"),
                        config::optBool(t, "Client.Rsync.Checksum"), config::optString(t, "Client.Rsync.Protocol")};
    });
    std::vector<std::string> args = {
        compressionFlags(),
        "--partial",
        "--delete",
        // Keeps the client's own directory (configuration, log, password
        // file) out of the copy.
        "--exclude=" + literalPattern(gCurDir),
        "--exclude-from=rsync_excludes_linux.txt",
        "--password-file=pwd.txt",
        "--log-file=rsync.log",
        "--port=443",
    };
    if (const auto real = realFolderWhenOther(gCurDir)) {
        args.insert(args.begin() + 4, "--exclude=" + literalPattern(*real));
    }
    if (s.bandwidth && !s.bandwidth->empty()) {
        args.push_back("--bwlimit=" + *s.bandwidth);
    }
    if (s.checksum.value_or(false)) {
        args.push_back("--checksum");
    }
    if (s.protocol && !s.protocol->empty()) {
        args.push_back("--protocol=" + *s.protocol);
    }
    args.push_back(gSourceRoot);
    args.push_back("root@" + s.remoteIp + "::disk1/");
    return args;
}

namespace {

// Runs the pre-script. With Client.Rsync.Scripts.StopOnFailure, a
// pre-script that did not succeed ends the transfer before the passes that
// would copy the services' data while they may still write it.
Status preScriptOutcome(DowntimeWatch& downtime) {
    downtime.preScript();
    const bool stop = downtime.preScriptFailed() && gClientConfig.read([](const Tree& t) {
        return config::optBool(t, "Client.Rsync.Scripts.StopOnFailure").value_or(false);
    });
    if (stop) {
        return Error{std::string(kPreScriptStop)};
    }
    return std::nullopt;
}

// The passes and the verification; the pre-script runs on the way.
Status copyPasses(int passes, DowntimeWatch& downtime, LastPassWatch& lastPass) {
    ChangeJournal journal(passes);
    Status result;
    if (passes < 3 && !(result = journal.beforePreScript())) {
        result = preScriptOutcome(downtime);
    }
    for (int pass = 1; !result && pass <= passes; ++pass) {
        logInfo("Executing rsync...");
        record::status().setPass(pass, passes);
        lastPass.passStarting(pass);
        if (passes >= 3 && pass == passes - 1) {
            if ((result = journal.beforePreScript()) || (result = preScriptOutcome(downtime))) {
                break;
            }
        }
        const auto passBegan = std::chrono::steady_clock::now();
        gPassUncopied = {};
        const Result<bool> r = journal.copyPass(pass);
        if (r.err) {
            logError("Execute `rsync` failed: %s", r.err->text);
            result = r.err;
            break;
        }
        if (pass == passes && gPassUncopied.count > 0) {
            // Success all the same, as specified; the operator must hear
            // that the target lacks what rsync could not read.
            const std::string warning = gPassUncopied.warning();
            logInfo("%s", warning);
            record::heldLines().holdLine({true, warning});
            record::status().setUncopied(gPassUncopied.count);
        }
        if (pass == passes && passes >= 2) {
            record::status().setLastPass(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - passBegan).count());
        }
    }
    lastPass.copyEnded();
    if (!result && verifyEnabled()) {
        result = journal.verify();
    }
    downtime.copyEnded();
    return result;
}

}  // namespace

Status syncFile() {
    logInfo("Start to execute `rsync`...");
    beginCompression();
    removePasswordFile();
    PasswordFileGuard guard;
    writePasswordFile(gClientConfig.getString("Client.Rsync.Password"));
    prepareRsyncLog();

    const int passes = calCounts();
    gClientConfig.set("Client.Rsync.Count", config::number(passes));
    logInfo("Times of copy: %v", passes);

    DowntimeWatch downtime;
    LastPassWatch lastPass(passes, gSourceRoot);
    Status result;
    try {
        result = copyPasses(passes, downtime, lastPass);
    } catch (...) {
        // The services that the pre-script stopped must not stay down
        // because the transfer broke off.
        guard.armed = false;
        removePasswordFile();
        downtime.postScriptAfterFault();
        throw;
    }
    guard.armed = false;
    removePasswordFile();
    logInfo("Exit `rsync`.");
    // The post-script restarts what the pre-script stopped: the report's
    // look-ups must not lengthen that downtime.
    downtime.postScript();
    lastPass.transferEnded(!result);
    downtime.transferEnded(!result);
    return result;
}

Result<bool> execRsync(const std::vector<std::string>& args) { return passOutcome(runWithRetries(args)); }

Result<bool> passOutcome(const process::ExecResult& r) {
    if (r.exitCode == 0) {
        logInfo("rsync exit code: 0");
        return Result<bool>::success(true);
    }
    // 23 and 24 are normal on a live root: files change or vanish mid-copy.
    if (r.exitCode == 23 || r.exitCode == 24) {
        gPassUncopied.add(r.err, kOutputTailBytes);
        logInfo("Ignorable exception raised from `rsync`, exit_code: %v, err: %v", r.exitCode, r.err);
        logDebug("Ignorable exception raised from `rsync`, exit_code: %v, err: %v, out: %v", r.exitCode, r.err, r.out);
        return Result<bool>::success(true);
    }
    if (r.exitCode == kStoppedCode) {
        logInfo("Rsync stopped, err: %s, exit_code: %v", r.err, r.exitCode);
        return Result<bool>::failure("rsync stopped");
    }
    if (r.exitCode == 12 && gLastProgress.load() != 0) {
        logging::printConsoleError("The remote instance does not have enough disk space.");
    }
    logError("Exception raised from `rsync`, err: %s, exit_code: %v", r.err, r.exitCode);
    logDebug("Exception raised from `rsync`, err: %s, exit_code: %v, out: %v", r.err, r.exitCode, r.out);
    return Result<bool>::failure("exception raised from `rsync`");
}

int calCounts() {
    const double sum = std::accumulate(gDiskStats.begin(), gDiskStats.end(), 0.0);
    const std::optional<double> count = gClientConfig.read([](const Tree& t) {
        config::getObject(t, "Client.Rsync");
        return config::optNumber(t, "Client.Rsync.Count");
    });
    if (count && *count > 0 && *count <= 10) {
        // A fraction below 1 still means one pass: zero passes would report
        // an empty copy as a success.
        return std::max(1, static_cast<int>(*count));
    }
    if (sum == 0) {
        return 3;
    }
    const double average = sum / static_cast<double>(gDiskStats.size());
    logInfo("Disk io: %v.", average);
    if (average <= 1) {
        return 3;
    }
    if (average <= 5) {
        return 5;
    }
    if (average <= 10) {
        return 7;
    }
    if (average <= 20) {
        return 9;
    }
    return 10;
}

void startDiskStat() { gLastSectors = readSectorsWritten(); }

double diskStat() {
    const double total = readSectorsWritten();
    const double sample = (total - gLastSectors) * 512 * 0.02 / 1048576;
    gLastSectors = total;
    return sample;
}

int preHookScript() { return runHookScript("PreScript", "pre-script"); }

int postHookScript() { return runHookScript("PostScript", "post-script"); }

void removeTempFiles() { removePasswordFile(); }

}  // namespace lumaport::transfer
