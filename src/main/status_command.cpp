#include "main/status_command.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/file_io.h"
#include "base/text.h"
#include "base/units.h"
#include "config/files.h"
#include "logging/console.h"
#include "process/lock.h"
#include "record/fields.h"

namespace lumaport::run {

namespace {

// Any status file is far smaller; a larger one is not one of ours.
constexpr std::size_t kMaxStatusMiB = 1;
// Above it a count of seconds no longer fits the nanoseconds of a duration.
constexpr double kMaxEtaSeconds = 1e9;

// Shown escaped: the file may come from anyone who could write to the
// directory.
std::optional<std::string> text(const config::Tree& t, const char* key) {
    if (t.contains(key) && t[key].is_string()) {
        return escapeForTerminal(t[key].get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::optional<double> number(const config::Tree& t, const char* key) {
    if (t.contains(key) && t[key].is_number()) {
        return t[key].get<double>();
    }
    return std::nullopt;
}

// Whether `value` converts to a long long without undefined behaviour.
bool fitsLongLong(double value) { return std::isfinite(value) && value > -9.2e18 && value < 9.2e18; }

std::string whole(double value) {
    return fitsLongLong(value) ? std::to_string(static_cast<long long>(std::trunc(value))) : "?";
}

std::string kindLine(const config::Tree& t) {
    std::string line = "lumaport " + text(t, "Version").value_or("?");
    if (auto pid = number(t, "Pid")) {
        line += ", process " + whole(*pid);
    }
    if (auto kind = text(t, "Kind")) {
        line += ": " + *kind;
    }
    if (auto mode = number(t, "Mode")) {
        line += ", mode " + whole(*mode);
    }
    return line + "\n";
}

std::string stateLine(const config::Tree& t, bool alive) {
    const std::string state = text(t, "State").value_or("unknown");
    if (state == "running") {
        return alive ? "State: running\n" : "State: ended without a final status (killed or crashed)\n";
    }
    std::string line = "State: " + state;
    if (state == "stopped") {
        line += " (the copy resumes on the next run)";
    }
    if (auto code = number(t, "ExitCode")) {
        line += ", exit code " + whole(*code);
    }
    return line + "\n";
}

std::string stageLine(const config::Tree& t) {
    std::string line = "Stage: " + text(t, "Stage").value_or("unknown");
    auto pass = number(t, "Pass");
    auto passes = number(t, "Passes");
    if (pass && passes) {
        line += ", pass " + whole(*pass) + " of " + whole(*passes);
    }
    return line + "\n";
}

// Only while there is something to say about the copy.
std::string copyLine(const config::Tree& t) {
    auto progress = number(t, "Progress");
    if (!progress) {
        return "";
    }
    std::string line = "Copy: " + whole(*progress) + "%";
    auto done = number(t, "TransmittedKiB");
    auto total = number(t, "TotalKiB");
    if (done && total) {
        line += " (" + humanSize(*done * 1024) + " of " + humanSize(*total * 1024) + ")";
    }
    if (auto rate = number(t, "RateKiBps")) {
        line += ", " + humanSize(*rate * 1024) + "/s";
    }
    if (auto eta = number(t, "EtaSeconds"); eta && *eta >= 0 && *eta < kMaxEtaSeconds) {
        const auto left = std::chrono::seconds(static_cast<long long>(*eta));
        line += ", about " + logging::formatDuration(left) + " left";
    }
    return line + "\n";
}

// Only once the copy was verified.
std::string verifyLine(const config::Tree& t) {
    auto verdict = text(t, "Verify");
    if (!verdict) {
        return "";
    }
    // A foreign file may hold any number: out of range reads as none.
    auto seconds = number(t, "VerifySeconds").value_or(0);
    if (!(seconds >= 0 && seconds < kMaxEtaSeconds)) {
        seconds = 0;
    }
    const std::string took = logging::formatDuration(std::chrono::milliseconds(std::llround(seconds * 1000)));
    if (*verdict == "failed") {
        return "Verify: failed after " + took + "; see the log\n";
    }
    std::string line = "Verify: " + *verdict;
    if (auto differences = number(t, "VerifyDifferences"); *verdict == "differs" && differences) {
        line += " in " + whole(*differences) + " files (see verify-report.txt)";
    }
    return line + ", " + whole(number(t, "VerifyFiles").value_or(0)) + " files compared in " + took + "\n";
}

// Only when the copy has something to warn of.
std::string warningLines(const config::Tree& t) {
    std::string lines;
    if (auto status = number(t, "PreScriptStatus")) {
        lines += *status == -1 ? std::string("Pre-script: did not run\n")
                               : "Pre-script: failed with status " + whole(*status) + "\n";
    }
    if (auto paths = number(t, "UncopiedPaths")) {
        lines += "Last pass: rsync could not copy " + whole(*paths) + " paths (see rsync.log)\n";
    }
    if (auto seconds = number(t, "CutoverSeconds"); seconds && *seconds >= 0 && *seconds < kMaxEtaSeconds) {
        lines += "Cut-over: the copy was complete " +
                 logging::formatDuration(std::chrono::milliseconds(std::llround(*seconds * 1000))) +
                 " after the pre-script\n";
    }
    return lines;
}

// Only with the change journal on.
std::string journalLine(const config::Tree& t) {
    auto used = text(t, "Journal");
    if (!used) {
        return "";
    }
    if (*used == "used") {
        auto paths = number(t, "JournalPaths");
        return paths ? "Journal: the last pass copied " + whole(*paths) + " changed paths\n" : "Journal: used\n";
    }
    auto reason = text(t, "JournalReason");
    return "Journal: not used" + (reason ? " (" + *reason + ")" : std::string()) + "\n";
}

// The recorded process, when `Pid` names one: 0 and the negative numbers
// would make kill(2) test a whole process group.
std::optional<pid_t> processId(const config::Tree& t) {
    auto pid = number(t, "Pid");
    if (!pid || *pid < 1 || *pid > INT_MAX || std::trunc(*pid) != *pid) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
}

// The name the kernel keeps for the process (at most 15 bytes of its
// program's file name); nullopt when it cannot be read.
std::optional<std::string> processName(pid_t pid) {
    RegularRead read = readRegularFile("/proc/" + std::to_string(pid) + "/comm", 1);
    if (!read.failure.empty()) {
        return std::nullopt;
    }
    return trimLineFeeds(read.bytes);
}

// Whether the recorded run still lives. Its pid may have gone to another
// process since: only a live process of this program counts, and never the
// one asking (a -status run may get the pid of a run that died).
bool runAlive(pid_t pid) {
    // Permission denied still means that the process exists.
    if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno != EPERM)) {
        return false;
    }
    // Without /proc the name cannot be checked; the pid is all there is.
    const auto name = processName(pid);
    return !name || *name == process::kProgramName;
}

}  // namespace

std::string summarizeStatus(const config::Tree& status, bool alive) {
    std::string out = kindLine(status) + stateLine(status, alive) + stageLine(status) + copyLine(status) +
                      verifyLine(status) + journalLine(status) + warningLines(status);
    if (auto message = text(status, "Message")) {
        out += "Message: " + *message + "\n";
    }
    out += "Started: " + text(status, "StartedAt").value_or("?") +
           ", updated: " + text(status, "UpdatedAt").value_or("?") + "\n";
    return out;
}

int showStatus(const std::string& directory) {
    const RegularRead read = readRegularFile(directory + "/" + record::kStatusFile, kMaxStatusMiB);
    if (read.openError == ENOENT) {
        std::printf("No migration has run from this directory.\n");
        return 1;
    }
    const auto unreadable = [](const std::string& reason) {
        std::printf("%s cannot be read: %s\n", record::kStatusFile, escapeForTerminal(reason).c_str());
        return 1;
    };
    if (!read.failure.empty()) {
        return unreadable(read.failure);
    }
    auto decoded = config::decode(read.bytes);
    if (!decoded.ok()) {
        std::printf("The status file %s/%s cannot be read: %s\n", escapeForTerminal(directory).c_str(),
                    record::kStatusFile, escapeForTerminal(decoded.err->text).c_str());
        return 1;
    }
    const auto pid = processId(decoded.value);
    if (!pid) {
        return unreadable("its Pid is not a process id (a whole number from 1 up)");
    }
    std::fputs(summarizeStatus(decoded.value, runAlive(*pid)).c_str(), stdout);
    return 0;
}

}  // namespace lumaport::run
