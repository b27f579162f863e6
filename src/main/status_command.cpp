#include "main/status_command.h"

#include <signal.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/units.h"
#include "config/files.h"
#include "logging/console.h"
#include "process/status.h"

namespace lumaport::run {

namespace {

std::optional<std::string> text(const config::Tree& t, const char* key) {
    if (t.contains(key) && t[key].is_string()) {
        return t[key].get<std::string>();
    }
    return std::nullopt;
}

std::optional<double> number(const config::Tree& t, const char* key) {
    if (t.contains(key) && t[key].is_number()) {
        return t[key].get<double>();
    }
    return std::nullopt;
}

std::string whole(double value) { return std::to_string(static_cast<long long>(std::trunc(value))); }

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
    if (auto eta = number(t, "EtaSeconds")) {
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
    const auto seconds = number(t, "VerifySeconds");
    const std::string took =
        logging::formatDuration(std::chrono::milliseconds(std::llround(seconds.value_or(0) * 1000)));
    if (*verdict == "failed") {
        return "Verify: failed after " + took + "; see the log\n";
    }
    std::string line = "Verify: " + *verdict;
    if (auto differences = number(t, "VerifyDifferences"); *verdict == "differs" && differences) {
        line += " in " + whole(*differences) + " files (see verify-report.txt)";
    }
    return line + ", " + whole(number(t, "VerifyFiles").value_or(0)) + " files compared in " + took + "\n";
}

bool processAlive(const config::Tree& t) {
    auto pid = number(t, "Pid");
    if (!pid || *pid <= 0) {
        return false;
    }
    // Permission denied still means that the process exists.
    return ::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string summarizeStatus(const config::Tree& status, bool alive) {
    std::string out =
        kindLine(status) + stateLine(status, alive) + stageLine(status) + copyLine(status) + verifyLine(status);
    if (auto message = text(status, "Message")) {
        out += "Message: " + *message + "\n";
    }
    out += "Started: " + text(status, "StartedAt").value_or("?") +
           ", updated: " + text(status, "UpdatedAt").value_or("?") + "\n";
    return out;
}

int showStatus(const std::string& directory) {
    std::ifstream in(directory + "/" + process::kStatusFile, std::ios::binary);
    if (!in) {
        std::printf("No migration has run from this directory.\n");
        return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto decoded = config::decode(bytes.str());
    if (!decoded.ok()) {
        std::printf("The status file %s/%s cannot be read: %s\n", directory.c_str(), process::kStatusFile,
                    decoded.err->text.c_str());
        return 1;
    }
    std::fputs(summarizeStatus(decoded.value, processAlive(decoded.value)).c_str(), stdout);
    return 0;
}

}  // namespace lumaport::run
