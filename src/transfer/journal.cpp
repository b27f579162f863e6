#include "transfer/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "base/file_io.h"
#include "config/state.h"
#include "config/tree.h"
#include "journal/watch.h"
#include "logging/log.h"
#include "process/command.h"
#include "record/state.h"
#include "transfer/compression.h"
#include "transfer/state.h"
#include "transfer/transfer.h"
#include "transfer/verify.h"

namespace lumaport::transfer {

using journal::buildPassLists;
using journal::JournalFilter;
using logging::logError;
using logging::logInfo;

namespace {

constexpr const char* kFlatList = ".journal-paths.tmp";
constexpr const char* kWholeList = ".journal-dirs.tmp";
constexpr const char* kRootList = ".journal-root.tmp";
constexpr const char* kExcludeList = "rsync_excludes_linux.txt";

// Major and minor of a version text such as "3.2.7"; nullopt when there
// is none.
std::optional<std::pair<int, int>> majorMinor(const std::string& version) {
    char* end = nullptr;
    const long major = std::strtol(version.c_str(), &end, 10);
    if (end == version.c_str() || *end != '.') {
        return std::nullopt;
    }
    const char* rest = end + 1;
    const long minor = std::strtol(rest, &end, 10);
    if (end == rest) {
        return std::nullopt;
    }
    return std::pair{static_cast<int>(major), static_cast<int>(minor)};
}

// Why the journal cannot drive this transfer before anything is watched.
std::optional<std::string> cannotStart(int passes) {
    if (passes < 2) {
        return "the transfer has one pass only";
    }
    if (gResumedTransfer.load()) {
        return "the run resumes a stopped transfer, whose changes before this run were not watched";
    }
    const process::ExecResult r = process::executeDefault("rsync", {"--version"}, process::Verbosity::quiet);
    const RsyncTools tools = parseRsyncVersion(r.exitCode == 0 ? r.out : "");
    const auto version = majorMinor(tools.version);
    if (!version || *version < std::pair{3, 1}) {
        return "rsync " + tools.version + " cannot delete the names that are gone (3.1.0 or later can)";
    }
    const std::optional<std::string> protocol =
        config::gClientConfig.read([](const config::Tree& t) { return config::optString(t, "Client.Rsync.Protocol"); });
    if (protocol && !protocol->empty() && std::atoi(protocol->c_str()) < 30) {
        return "rsync protocol " + *protocol + " cannot delete the names that are gone (30 or later can)";
    }
    return std::nullopt;
}

// Created afresh, never through a planted file or link: the names of a
// server's files are no one else's business.
bool writeList(const char* name, const std::string& bytes) {
    ::unlink(name);
    const FileWrite written = writeFile(name, bytes, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (written.error != 0) {
        logError("Write file[%s] failed: %s.", std::string(name), std::string(std::strerror(written.error)));
        return false;
    }
    return true;
}

// The pass's arguments with a list of names: rsync takes the names from
// the list, deletes on the target those that are gone, and copies the
// rest, or, with `recursive`, the listed directories with everything in
// them. rsync reads a list as its option comes: --from0 after the exclude
// list, which has one pattern a line.
std::vector<std::string> listArgs(const char* list, bool recursive, std::vector<std::string> extra) {
    std::vector<std::string> args = rsyncArgs();
    extra.insert(extra.begin(), {std::string("--files-from=") + list, "--from0", "--delete-missing-args"});
    if (recursive) {
        extra.push_back("--recursive");
    }
    args.insert(args.end() - 2, extra.begin(), extra.end());
    return args;
}

std::vector<std::string> withChecksum(std::vector<std::string> extra) {
    if (std::find(extra.begin(), extra.end(), "--checksum") == extra.end()) {
        extra.insert(extra.begin(), "--checksum");
    }
    return extra;
}

void recordJournal(bool used, std::optional<std::uint64_t> paths, std::optional<std::string> reason) {
    record::status().setJournal({used, paths, std::move(reason)});
}

}  // namespace

bool journalEnabled() {
    return config::gClientConfig.read([](const config::Tree& t) {
        config::getObject(t, "Client.Rsync");
        return config::optBool(t, "Client.Rsync.Journal").value_or(false);
    });
}

ChangeJournal::ChangeJournal(int passes) : enabled_(journalEnabled()), passes_(passes) {
    if (!enabled_) {
        return;
    }
    std::optional<std::string> why = cannotStart(passes);
    if (!why) {
        const FileRead excludes = readFile(kExcludeList, 1024 * 1024);
        excludeText_ = excludes.bytes;
        std::vector<std::string> programDirs{gCurDir};
        if (auto real = realFolderWhenOther(gCurDir)) {
            programDirs.push_back(*real);
        }
        // The watch names changes by their real paths.
        JournalFilter filter(gSourceRoot, programDirs, excludes.bytes);
        // rsync reads the whole list; a journal that decided by a part of
        // it would keep or drop paths by other rules.
        if (excludes.error != 0 || excludes.cut) {
            why = std::string("the exclude list cannot be read whole");
        } else {
            why = filter.unsure();
        }
        if (!why) {
            watch_ = std::make_unique<JournalWatch>(gSourceRoot, std::move(filter), kJournalWatchBytes);
            why = watch_->failure();
        }
    }
    if (why) {
        watch_.reset();
        gaveUp_ = true;
        logInfo("Journal: not used: %s; every pass copies the whole tree.", *why);
        recordJournal(false, std::nullopt, why);
        return;
    }
    logInfo("Journal: watching the changes of the tree.");
}

ChangeJournal::~ChangeJournal() = default;

void ChangeJournal::giveUp(const std::string& why) {
    if (gaveUp_) {
        return;
    }
    gaveUp_ = true;
    watch_.reset();
    sincePass_.clear();
    sinceChecksum_.reset();
    logInfo("Journal: not used from here on: %s; the passes copy the whole tree.", why);
    // status.json tells what the last pass did, once it has run.
    if (!lastPassRecorded_) {
        recordJournal(false, std::nullopt, why);
    }
}

bool ChangeJournal::usable() { return enabled_ && !gaveUp_ && watch_ != nullptr; }

void ChangeJournal::collect() {
    if (!usable()) {
        return;
    }
    // Every pass reads the exclude list anew: paths the journal dropped by
    // the old rules may be copied under the new ones.
    if (readFile(kExcludeList, 1024 * 1024).bytes != excludeText_) {
        giveUp("the exclude list changed");
        return;
    }
    const JournalPaths taken = watch_->take();
    if (auto why = watch_->failure()) {
        giveUp(*why);
        return;
    }
    sincePass_.merge(taken);
    if (sinceChecksum_) {
        sinceChecksum_->merge(taken);
    }
    // The paths held, and what building the bigger of the two lists from
    // them takes on top.
    const std::size_t held = sincePass_.bytes() + (sinceChecksum_ ? sinceChecksum_->bytes() : 0);
    const std::size_t building =
        std::max(journal::listBuildingBytes(sincePass_),
                 sinceChecksum_ ? journal::listBuildingBytes(*sinceChecksum_) : std::size_t{0});
    if (held + building > kJournalMaxBytes - kJournalWatchBytes) {
        giveUp("the journal outgrew its memory bound of " + std::to_string(kJournalMaxBytes / (1024 * 1024)) + " MiB");
    }
}

Status ChangeJournal::beforePreScript() {
    if (!usable() || !verifyEnabled()) {
        return std::nullopt;
    }
    collect();
    if (!usable()) {
        return std::nullopt;
    }
    sinceChecksum_.emplace();
    logInfo("Journal: comparing the whole tree by checksum before the pre-script...");
    auto found = std::make_shared<VerifyCollector>(".");
    std::vector<std::string> args = rsyncArgs();
    const std::vector<std::string> extra = withChecksum({"--itemize-changes", "--stats"});
    args.insert(args.end() - 2, extra.begin(), extra.end());
    const process::ExecResult r =
        executeRsyncStreaming("rsync", args, [found](std::string_view chunk) { found->feed(chunk); });
    if (r.exitCode == kStoppedCode) {
        logInfo("Rsync stopped, err: %s, exit_code: %v", r.err, r.exitCode);
        return Error{"rsync stopped"};
    }
    found->endOfOutput();
    // 24: files vanished, which leaves nothing to compare; any other
    // failure leaves files unread, which only the full verification mends.
    if (r.exitCode != 0 && r.exitCode != 24) {
        logInfo("Journal: the checksum pass failed with exit code %d; the verification compares the whole tree.",
                r.exitCode);
        sinceChecksum_.reset();
        return std::nullopt;
    }
    checksumFiles_ = found->files().value_or(0);
    logInfo("Journal: the checksum pass compared %d files and updated %d entries that differed.",
            static_cast<long long>(checksumFiles_), static_cast<long long>(found->differences()));
    return std::nullopt;
}

Result<bool> ChangeJournal::copyPass(int pass) {
    collect();
    if (pass == 1 || !usable()) {
        // A full pass copies whatever changed before it.
        sincePass_.clear();
        if (pass == passes_ && usable()) {
            lastPassRecorded_ = true;
            recordJournal(false, std::nullopt, std::nullopt);
        }
        return execCopyPass();
    }
    const JournalPaths paths = std::move(sincePass_);
    sincePass_.clear();
    return journalPass(pass, paths);
}

Result<bool> ChangeJournal::journalPass(int pass, const JournalPaths& paths) {
    const bool last = pass == passes_;
    lastPassRecorded_ = lastPassRecorded_ || last;
    const PassLists lists = buildPassLists(paths, journal::DiskTree(gSourceRoot));
    const auto count = static_cast<long long>(lists.count);
    if (lists.linkedElsewhere) {
        // The journaled names first, whatever the quick check says; then
        // the full pass, which joins the hard links again.
        const std::string why = *lists.linkedElsewhere + " has hard links that the journal did not see";
        logInfo("Journal: pass %d copies %d changed paths, then the whole tree: %s.", pass, count, why);
        if (last) {
            recordJournal(false, std::nullopt, why);
        }
        if (const Result<bool> r = runLists(pass, lists); r.err) {
            return r;
        }
        return execCopyPass();
    }
    if (last) {
        logInfo("Journal: the last pass copies %d changed paths.", count);
        recordJournal(true, lists.count, std::nullopt);
    } else {
        logInfo("Journal: pass %d copies %d changed paths.", pass, count);
    }
    return runLists(pass, lists);
}

Result<bool> ChangeJournal::runLists(int pass, const PassLists& lists) {
    struct Part {
        const char* file;
        const std::string& names;
        bool recursive;
        // The journal saw these change: a rewrite at the same size and time
        // is copied too.
        bool whateverTheQuickCheck;
    };
    // The root goes last, so that the names made in it before do not move
    // its times; the names directly in it that the journal did not see
    // change go by their quick check, as in a full pass.
    const std::string root = lists.root ? std::string(".", 2) : std::string();
    for (const Part& part : {Part{kFlatList, lists.flat, false, true}, Part{kWholeList, lists.whole, true, true},
                             Part{kRootList, root, false, false}}) {
        if (part.names.empty()) {
            continue;
        }
        if (!writeList(part.file, part.names)) {
            logInfo("Journal: pass %d copies the whole tree: its list could not be written.", pass);
            return execCopyPass();
        }
        const Result<bool> r = execRsync(listArgs(
            part.file, part.recursive,
            part.whateverTheQuickCheck ? std::vector<std::string>{"--ignore-times"} : std::vector<std::string>{}));
        ::unlink(part.file);
        if (r.err) {
            return r;
        }
    }
    return Result<bool>::success(true);
}

Status ChangeJournal::verify() {
    collect();
    if (!usable() || !sinceChecksum_) {
        return verifyCopy();
    }
    const PassLists lists = buildPassLists(*sinceChecksum_, journal::DiskTree(gSourceRoot));
    if (lists.linkedElsewhere) {
        logInfo("Journal: the verification compares the whole tree: %s has hard links that the journal did not see.",
                *lists.linkedElsewhere);
        return verifyCopy();
    }
    logInfo("Verifying the copy...");
    logInfo("Journal: the verification compares the %d paths changed since the checksum pass.",
            static_cast<long long>(lists.count));
    if (::unlink(kVerifyReport) != 0 && errno != ENOENT) {
        logError("Remove %s failed: %s", std::string(kVerifyReport), std::string(std::strerror(errno)));
    }
    record::status().setStage(record::RunStage::verify);
    const auto began = std::chrono::steady_clock::now();
    auto found = std::make_shared<VerifyCollector>(".");
    process::ExecResult r{"", "", 0};
    const std::vector<std::string> extra = withChecksum({"--dry-run", "--itemize-changes", "--stats"});
    // Compared by checksum in any case: the root goes with the other names.
    const std::string flat = (lists.root ? std::string(".", 2) : std::string()) + lists.flat;
    for (const auto& [file, names, recursive] :
         {std::tuple{kFlatList, &flat, false}, std::tuple{kWholeList, &lists.whole, true}}) {
        // The list of names runs even when empty: its statistics close the
        // verdict.
        if (names->empty() && recursive) {
            continue;
        }
        if (!writeList(file, *names)) {
            r = process::ExecResult{"", "the list of changed paths could not be written", kNotRunCode};
            break;
        }
        r = executeRsyncStreaming("rsync", listArgs(file, recursive, extra),
                                  [found](std::string_view chunk) { found->feed(chunk); });
        ::unlink(file);
        found->endOfOutput();
        if (r.exitCode == kStoppedCode) {
            logInfo("Rsync stopped, err: %s, exit_code: %v", r.err, r.exitCode);
            return Error{"rsync stopped"};
        }
        if (r.exitCode != 0 && r.exitCode != 24) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Every file was compared: all of them by the checksum pass, and what
    // changed since by this one.
    found->countFiles(checksumFiles_);
    reportVerification(*found, r, seconds);
    record::status().setStage(record::RunStage::sync);
    return std::nullopt;
}

}  // namespace lumaport::transfer
