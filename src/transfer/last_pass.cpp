#include "transfer/last_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <limits>
#include <memory>
#include <queue>

#include "base/file_io.h"
#include "base/text.h"
#include "config/files.h"
#include "config/state.h"
#include "logging/log.h"
#include "record/state.h"
#include "transfer/stream_window.h"

namespace lumaport::transfer {

namespace {

constexpr const char* kRsyncLog = "rsync.log";
// rsync escapes what is not printable, so a longer line is no file name of a
// real tree; it is skipped rather than held.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kWarningNames = 3;

// Larger first; equal sizes in path order, so the report does not depend on
// the order of the log.
bool before(const ChangedFile& a, const ChangedFile& b) { return a.size != b.size ? a.size > b.size : a.path < b.path; }

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// rsync.log for reading, and its size now; an invalid Fd when it is missing,
// a link or no regular file. Not blocking: a FIFO in its place must not hold
// the transfer up; nor may a terminal in its place become ours.
Fd openLog(std::uint64_t& size) {
    Fd fd(::open(kRsyncLog, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Fd();
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

// Reads a line of less than kMaxLine bytes into `buf`; a longer one is
// consumed and reported as too long.
bool readLine(std::istream& in, std::vector<char>& buf, bool& tooLong) {
    tooLong = false;
    in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.bad() || (in.eof() && in.gcount() == 0)) {
        return false;
    }
    if (in.fail()) {
        // The buffer filled before the line ended.
        tooLong = true;
        in.clear();
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return true;
}

}  // namespace

std::optional<std::string_view> sentFileName(std::string_view line) {
    // "<date> <time> [<pid>] <itemize> <name>"
    const auto open = line.find(" [");
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    const auto close = line.find("] ", open);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(close + 2);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos || space < 2) {
        return std::nullopt;
    }
    const std::string_view itemize = rest.substr(0, space);
    // '<' sent, '>' received; 'f' a regular file. Everything else carries no
    // file data.
    if ((itemize[0] != '<' && itemize[0] != '>') || itemize[1] != 'f') {
        return std::nullopt;
    }
    const std::string_view name = rest.substr(space + 1);
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

LastPassChanges collectLastPass(std::istream& log, std::size_t keep,
                                const std::function<std::optional<std::uint64_t>(const std::string&)>& sizeOf) {
    LastPassChanges changes;
    // The smallest kept file on top, so a larger newcomer replaces it.
    auto smallerOnTop = [](const ChangedFile& a, const ChangedFile& b) { return before(a, b); };
    std::priority_queue<ChangedFile, std::vector<ChangedFile>, decltype(smallerOnTop)> kept(smallerOnTop);
    std::vector<char> buf(kMaxLine);
    bool tooLong = false;
    while (readLine(log, buf, tooLong)) {
        if (tooLong) {
            continue;
        }
        const auto name = sentFileName(std::string_view(buf.data()));
        if (!name) {
            continue;
        }
        ++changes.count;
        if (keep == 0) {
            continue;
        }
        std::string path = unescapeRsyncName(*name);
        ChangedFile file{sizeOf(path).value_or(0), "/" + path};
        if (kept.size() < keep) {
            kept.push(std::move(file));
        } else if (before(file, kept.top())) {
            kept.pop();
            kept.push(std::move(file));
        }
    }
    changes.largest.reserve(kept.size());
    while (!kept.empty()) {
        changes.largest.push_back(kept.top());
        kept.pop();
    }
    std::reverse(changes.largest.begin(), changes.largest.end());
    return changes;
}

std::string renderLastPass(const LastPassChanges& changes) {
    std::string out;
    if (changes.count > changes.largest.size()) {
        out += "# " + std::to_string(changes.count) + " files changed during the last pass; the " +
               std::to_string(changes.largest.size()) + " largest are listed\n";
    }
    for (const auto& file : changes.largest) {
        out += std::to_string(file.size) + "\t" + escapeReportPath(file.path) + "\n";
    }
    return out;
}

std::string lastPassWarning(const LastPassChanges& changes, const std::string& reportPath) {
    std::string names;
    for (std::size_t i = 0; i < changes.largest.size() && i < kWarningNames; ++i) {
        names += (i == 0 ? "" : ", ") + escapeReportPath(changes.largest[i].path);
    }
    const std::string count = changes.count == 1 ? "1 file was" : std::to_string(changes.count) + " files were";
    return count + " still changing during the last pass (largest: " + names + "); see " + reportPath +
           " and stop their writers in the pre-script (Client.Rsync.Scripts.PreScript), which runs before the "
           "last passes.";
}

LastPassWatch::LastPassWatch(int passes, std::string sourceRoot) : passes_(passes), sourceRoot_(std::move(sourceRoot)) {
    // A report of an earlier transfer must not pass for this one's.
    if (::unlink(kLastPassFile) != 0 && errno != ENOENT) {
        logging::logError("Remove %s failed: %s", kLastPassFile, std::string(std::strerror(errno)));
    }
}

void LastPassWatch::passStarting(int pass) {
    if (pass == passes_) {
        std::uint64_t size = 0;
        log_ = openLog(size);
        logStart_ = size;
    }
}

void LastPassWatch::copyEnded() {
    if (!logStart_) {
        return;
    }
    // Without rsync.log at the start of the pass, the whole file that the
    // pass created is its own.
    std::uint64_t size = 0;
    if (!log_.valid()) {
        log_ = openLog(size);
    } else if (struct stat st{}; ::fstat(log_.get(), &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
    }
    logEnd_ = size;
}

void LastPassWatch::transferEnded(bool succeeded) {
    if (!succeeded || passes_ < 2 || !logStart_) {
        return;
    }
    if (!logEnd_) {
        copyEnded();
    }
    // A missing buffer reads as a failed stream: no lines.
    std::unique_ptr<std::streambuf> buffer;
    if (log_.valid() && ::lseek(log_.get(), static_cast<off_t>(*logStart_), SEEK_SET) >= 0) {
        buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(log_.release(), std::ios::in);
    }
    log_.reset();
    std::istream log(buffer.get());
    const std::string root = sourceRoot_.ends_with('/') ? sourceRoot_ : sourceRoot_ + "/";
    const std::uint64_t end = *logEnd_;
    StreamWindow window(log, end > *logStart_ ? end - *logStart_ : 0);
    std::istream lastPassLines(&window);
    const LastPassChanges changes = collectLastPass(lastPassLines, kLastPassListed,
                                                    [&root](const std::string& name) { return fileSize(root + name); });
    config::createFile(kLastPassFile, renderLastPass(changes), 0600);
    logging::logInfo("Files still changing during the last pass: %v", changes.count);
    if (changes.count > 0) {
        record::heldLines().holdNotice(lastPassWarning(changes, gCurDir + "/" + kLastPassFile));
    }
}

}  // namespace lumaport::transfer
