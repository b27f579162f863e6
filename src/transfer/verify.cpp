#include "transfer/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/text.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "record/state.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

using logging::logError;
using logging::logInfo;

namespace {

constexpr const char* kBodyTemp = ".verify-report.body.tmp";
constexpr const char* kReportTemp = ".verify-report.txt.tmp";
// Longer than any path that Linux accepts, even with every byte escaped.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kLoggedPaths = 3;
// Where the flags of an itemized line end: eleven characters and a blank.
constexpr std::size_t kFlagsWidth = 11;

// Created afresh, never through a planted file or link, readable by root
// only: the names of a server's files are no one else's business.
int createExclusive(const std::string& path, int access = O_WRONLY) {
    ::unlink(path.c_str());
    return ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool isFlag(char c) { return std::string_view(".+ ?abcgnopstTux").find(c) != std::string_view::npos; }

// "1,234" or "1.234" (the separator follows the locale) or "1234".
std::optional<std::uint64_t> leadingCount(std::string_view text) {
    std::uint64_t value = 0;
    bool any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            any = true;
        } else if ((c == ',' || c == '.' || c == '\'') && any && i + 1 < text.size() && text[i + 1] >= '0' &&
                   text[i + 1] <= '9') {
            continue;
        } else {
            break;
        }
    }
    return any ? std::optional(value) : std::nullopt;
}

// In pieces: the listed lines may be long. From the descriptor written to,
// not from its name, which another may have replaced meanwhile.
int copyListed(int from, int to) {
    if (::lseek(from, 0, SEEK_SET) != 0) {
        return errno;
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) {
            return 0;
        }
        if (n < 0 && errno != EINTR) {
            return errno;
        }
        if (n > 0) {
            if (const int err = writeAll(to, std::string_view(buf, static_cast<std::size_t>(n))); err != 0) {
                return err;
            }
        }
    }
}

std::string exitText(const process::ExecResult& r) {
    if (r.exitCode == -1) {
        return "rsync was ended by a signal";
    }
    if (r.exitCode == kNotRunCode) {
        return "rsync could not be run";
    }
    std::string text = "rsync exit code " + std::to_string(r.exitCode);
    // The cause comes first on standard error; rsync's summary of the exit
    // code closes it. The line may quote a file name: shown escaped, it can
    // neither steer the terminal nor forge a line of the log.
    const std::string err = trimSpace(r.err);
    const std::string first = trimSpace(err.substr(0, err.find('\n')));
    if (!first.empty()) {
        text += ": " + escapeControls(first, Backslash::keep);
    }
    return text;
}

// Why the pass's output gives no verdict; nullopt when it does.
std::optional<std::string> unverifiable(const VerifyCollector& found, const process::ExecResult& r) {
    // 24: files vanished meanwhile, which leaves nothing to compare. Every
    // other failure, 23 (files that could not be read) included, leaves files
    // unread.
    if (r.exitCode != 0 && r.exitCode != 24) {
        return exitText(r);
    }
    // A line that long is no itemized name that could be read: a difference
    // may hide in it.
    if (found.overlongLine()) {
        return "rsync printed a line too long to read.";
    }
    // Output that ended early, or was cut by a read error, lacks the closing
    // statistics; the differences listed before it are then not all there are.
    if (!found.statisticsRead()) {
        return "rsync's statistics are missing.";
    }
    return std::nullopt;
}

double secondsSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::vector<std::string> verifyArgs() {
    std::vector<std::string> args = rsyncArgs();
    // Options before the source and the target, which close every pass's
    // list.
    std::vector<std::string> extra = {"--dry-run", "--itemize-changes", "--stats"};
    if (std::find(args.begin(), args.end(), "--checksum") == args.end()) {
        extra.insert(extra.begin() + 1, "--checksum");
    }
    args.insert(args.end() - 2, extra.begin(), extra.end());
    return args;
}

void reportFailure(const std::string& why, double seconds) {
    logError("The copy could not be verified: %s", why);
    record::heldLines().holdLine({true, formatMessage("The copy could not be verified: %s", {why})});
    record::status().setVerify({"failed", std::nullopt, std::nullopt, seconds});
}

void report(const VerifyCollector& found, const process::ExecResult& r, double seconds, bool written) {
    const auto duration = std::chrono::duration_cast<logging::Duration>(std::chrono::duration<double>(seconds));
    record::VerifyRecord outcome{"", found.differences(), found.files().value_or(0), seconds};
    if (found.differences() == 0) {
        // Before 3.1 rsync counts every entry of its list, not the files.
        const char* format = found.countsEveryEntry()
                                 ? "The copy is identical to the source: %d entries (files, directories, links) "
                                   "compared in %s."
                                 : "The copy is identical to the source: %d files compared in %s.";
        const std::string line =
            formatMessage(format, {static_cast<long long>(*outcome.files), logging::formatDuration(duration)});
        logInfo("%s", line);
        record::heldLines().holdLine({false, line});
        outcome.verdict = "identical";
    } else {
        const std::string line =
            formatMessage(written ? "The copy differs from the source in %d files; see verify-report.txt."
                                  : "The copy differs from the source in %d files; verify-report.txt could not be "
                                    "written.",
                          {static_cast<long long>(found.differences())});
        logInfo("%s", line);
        std::string first;
        for (const auto& path : found.firstPaths()) {
            first += (first.empty() ? "" : ", ") + escapeReportPath(path);
        }
        logInfo("First differences: %s", first);
        record::heldLines().holdLine({true, line});
        outcome.verdict = "differs";
    }
    if (r.exitCode == 24) {
        const std::string line =
            "Files vanished from the source during the verification (rsync exit code 24); they were not compared.";
        logInfo("%s", line);
        record::heldLines().holdLine({true, line});
    }
    record::status().setVerify(outcome);
}

}  // namespace

std::optional<Difference> itemizedDifference(std::string_view line) {
    if (line.size() <= kFlagsWidth + 1 || line[kFlagsWidth] != ' ') {
        return std::nullopt;
    }
    const std::string_view flags = line.substr(0, kFlagsWidth);
    const bool deletion = flags.starts_with("*deleting");
    const bool item = std::string_view("<>ch.").find(flags[0]) != std::string_view::npos &&
                      std::string_view("fdLDS").find(flags[1]) != std::string_view::npos &&
                      std::all_of(flags.begin() + 2, flags.end(), isFlag);
    if (!deletion && !item) {
        return std::nullopt;
    }
    const std::string_view name = line.substr(kFlagsWidth + 1);
    Difference d;
    d.flags = trimSpace(flags);
    d.path = name == "./" ? "/" : "/" + unescapeRsyncName(name);
    return d;
}

std::optional<std::uint64_t> comparedFiles(std::string_view line) {
    constexpr std::string_view kPrefix = "Number of files: ";
    if (!line.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(kPrefix.size());
    const auto open = rest.find('(');
    if (open == std::string_view::npos) {
        return leadingCount(rest);
    }
    const auto reg = rest.find("reg: ", open);
    if (reg == std::string_view::npos) {
        return 0;
    }
    return leadingCount(rest.substr(reg + 5));
}

VerifyCollector::VerifyCollector(std::string directory)
    : directory_(std::move(directory)), bodyPath_(directory_ + "/" + kBodyTemp) {
    body_ = createExclusive(bodyPath_, O_RDWR);
    if (body_ < 0) {
        bodyError_ = errno;
    }
}

VerifyCollector::~VerifyCollector() {
    if (body_ >= 0) {
        ::close(body_);
        ::unlink(bodyPath_.c_str());
    }
}

void VerifyCollector::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        const auto end = chunk.find('\n');
        const std::string_view part = chunk.substr(0, end);
        if (!skipping_) {
            if (pending_.size() + part.size() > kMaxLine) {
                // Not held: memory stays bounded. The verdict cannot stand.
                pending_.clear();
                skipping_ = true;
                overlong_ = true;
            } else {
                pending_.append(part);
            }
        }
        if (end == std::string_view::npos) {
            return;
        }
        if (!skipping_) {
            line(pending_);
        }
        pending_.clear();
        skipping_ = false;
        chunk.remove_prefix(end + 1);
    }
}

void VerifyCollector::endOfOutput() {
    if (!skipping_ && !pending_.empty()) {
        line(pending_);
    }
    pending_.clear();
    skipping_ = false;
}

void VerifyCollector::line(std::string_view text) {
    if (auto files = comparedFiles(text)) {
        files_ = files;
        countsEveryEntry_ = text.find('(') == std::string_view::npos;
        return;
    }
    // The last line of rsync's statistics.
    if (files_ && text.starts_with("total size is ")) {
        closed_ = true;
        return;
    }
    auto d = itemizedDifference(text);
    if (!d) {
        return;
    }
    ++differences_;
    if (firstPaths_.size() < kLoggedPaths) {
        firstPaths_.push_back(d->path);
    }
    if (differences_ <= kVerifyListed && body_ >= 0 && bodyError_ == 0) {
        bodyError_ = writeAll(body_, d->flags + "\t" + escapeReportPath(d->path) + "\n");
    }
}

bool VerifyCollector::writeReport() {
    const std::string report = directory_ + "/" + kVerifyReport;
    int err = bodyError_;
    if (err == 0 && differences_ > kVerifyListed) {
        // The count heads the file: copy the listed lines behind it.
        Fd out(createExclusive(directory_ + "/" + kReportTemp));
        err = out.valid() ? 0 : errno;
        const std::string head = "# " + std::to_string(differences_) + " differences; the first " +
                                 std::to_string(kVerifyListed) + " are listed\n";
        err = err != 0 ? err : writeAll(out.get(), head);
        err = err != 0 ? err : copyListed(body_, out.get());
        if (out.valid() && ::close(out.release()) != 0 && err == 0) {
            err = errno;
        }
        err = err != 0 ? err : ::rename((directory_ + "/" + kReportTemp).c_str(), report.c_str()) == 0 ? 0 : errno;
        ::unlink((directory_ + "/" + kReportTemp).c_str());
    } else if (err == 0) {
        err = ::close(body_) == 0 ? 0 : errno;
        body_ = -1;
        err = err != 0 ? err : ::rename(bodyPath_.c_str(), report.c_str()) == 0 ? 0 : errno;
        ::unlink(bodyPath_.c_str());
    }
    if (err != 0) {
        logError("Write file[%s] failed: %s.", std::string(kVerifyReport), std::string(std::strerror(err)));
        return false;
    }
    return true;
}

bool verifyEnabled() {
    return config::gClientConfig.read([](const config::Tree& t) {
        config::getObject(t, "Client.Rsync");
        return config::optBool(t, "Client.Rsync.Verify").value_or(false);
    });
}

Status verifyCopy() {
    logInfo("Verifying the copy...");
    // A report of an earlier verification must not pass for this one's.
    if (::unlink(kVerifyReport) != 0 && errno != ENOENT) {
        logError("Remove %s failed: %s", std::string(kVerifyReport), std::string(std::strerror(errno)));
    }
    record::status().setStage(record::RunStage::verify);
    const auto began = std::chrono::steady_clock::now();
    // Shared with the waiter task, which may still feed it after a stop.
    auto found = std::make_shared<VerifyCollector>(".");
    const process::ExecResult r =
        executeRsyncStreaming("rsync", verifyArgs(), [found](std::string_view chunk) { found->feed(chunk); });
    const double seconds = secondsSince(began);
    if (r.exitCode == kStoppedCode) {
        logInfo("Rsync stopped, err: %s, exit_code: %v", r.err, r.exitCode);
        return Error{"rsync stopped"};
    }
    found->endOfOutput();
    // No report from a pass that gives no verdict: a partial list would pass
    // for all there is.
    if (const auto why = unverifiable(*found, r)) {
        reportFailure(*why, seconds);
    } else {
        report(*found, r, seconds, found->writeReport());
    }
    record::status().setStage(record::RunStage::sync);
    return std::nullopt;
}

}  // namespace lumaport::transfer
