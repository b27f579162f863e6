#include "process/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/file_io.h"
#include "base/format.h"
#include "logging/console.h"
#include "logging/log.h"
#include "process/command.h"
#include "process/spawn.h"
#include "process/state.h"
#include "record/state.h"

extern char** environ;

namespace lumaport::process {

using logging::logError;

namespace {

constexpr const char* kProcessSearch = "ps -ef | grep -v \"grep\" | grep lumaport";
// `ps` reads every process's command line, which waits behind a process
// stuck in the kernel; a healthy listing of a large host takes a second.
constexpr std::chrono::seconds kSearchLimit{10};

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) {
        ++count;
    }
    return count;
}

// Creates the lock file only when no file (nor a link planted in /tmp) is
// there. Gives false only when something already exists at the path.
bool createLockFile() {
    const int fd = ::open(gLockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        // Without a writable /tmp the run cannot be kept single, but it must
        // not be stopped either: the lock counts as taken.
        logError("Write file[%s] failed: %s.", gLockPath, std::string(std::strerror(errno)));
        return true;
    }
    if (::fchmod(fd, 0600) != 0 || ::write(fd, "1", 1) != 1) {
        logError("Write file[%s] failed: %s.", gLockPath, std::string(std::strerror(errno)));
    }
    ::close(fd);
    return true;
}

std::vector<std::string> ownCommandLine() {
    const std::string raw = readFile("/proc/self/cmdline").bytes;
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t nul = raw.find('\0', start);
        words.push_back(raw.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        start = nul == std::string::npos ? raw.size() : nul + 1;
    }
    return words;
}

// No other process in the list carries the program's name (the word is
// counted in the whole `ps -ef` line, arguments and folders included). A
// listing that does not end in time cannot tell that no client runs, so it
// counts as one: a second run beside a live one would undo its work.
bool onlyClient() {
    const std::optional<std::string> listing = runcmdWithin(kProcessSearch, kSearchLimit);
    if (!listing) {
        const std::string text =
            formatMessage("The process listing did not end within %d s: another lumaport counts as running.",
                          Args{static_cast<long long>(kSearchLimit.count())});
        logging::printConsoleWarn("%s", text);
        logError("%s", text);
        return false;
    }
    return listing->empty() || occurrences(*listing, kProgramName) == 1;
}

}  // namespace

void setLockPath(std::string path) { gLockPath = std::move(path); }

bool getLock() {
    // Exclusive creation decides between two clients started at the same
    // moment: the one that loses looks at the process list like any other.
    if (createLockFile()) {
        gLockHeld = true;
        return true;
    }
    if (!onlyClient()) {
        return false;
    }
    gLockHeld = true;
    return true;
}

bool lockFree() {
    struct stat st {};
    // A planted link counts as a lock file, as for the exclusive creation.
    if (::lstat(gLockPath.c_str(), &st) != 0 && errno == ENOENT) {
        return true;
    }
    return onlyClient();
}

void releaseLock() {
    // Only the holder removes the file: a run that ends before taking the
    // lock (a refusal, an early fault) must not free another client's lock.
    if (gLockHeld.exchange(false)) {
        record::status().finish();
        ::unlink(gLockPath.c_str());
    }
}

Result<int> setDaemon() {
    // A marker rather than "my parent is process 1": a subreaper may adopt
    // the copy, or the copy may get here before the launcher has ended.
    const char* marker = std::getenv(kDetachedMarker);
    if (marker != nullptr && std::strcmp(marker, "1") == 0) {
        ::unsetenv(kDetachedMarker);
        // The copy inherits the launcher's umask. The program's own files
        // set their modes explicitly; the hook scripts, rsync and every other
        // child run with that umask, never looser than 022, so that a dump or
        // a pid file that a root script writes is not left writable by all.
        const mode_t launcher = ::umask(0);
        ::umask(launcher | 022);
        return Result<int>::success(0);
    }
    const std::vector<std::string> argv = ownCommandLine();
    const std::string program = argv.empty() ? std::string() : argv[0];
    SpawnOptions options;
    options.group = Group::session;
    options.lookup = Lookup::direct;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, kDetachedMarker, std::strlen(kDetachedMarker)) != 0 ||
            (*e)[std::strlen(kDetachedMarker)] != '=') {
            options.env.emplace_back(*e);
        }
    }
    options.env.push_back(std::string(kDetachedMarker) + "=1");
    // The running program itself, not argv[0]: a bare name would be looked
    // up in the working folder, where someone else may have put a program
    // of that name.
    options.executable = kSelfExecutable;
    pid_t pid = 0;
    const int rc = argv.empty() ? ENOENT : spawnChild(argv, options, pid);
    if (rc == 0) {
        exitProcess(0);
    }
    const std::string message = "Can't create process " + program + ": " + std::strerror(rc);
    logError("Can't create process %s: %s", program, std::string(std::strerror(rc)));
    return Result<int>{-1, Error{message}};
}

}  // namespace lumaport::process
