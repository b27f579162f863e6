#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/file_io.h"

namespace lumaport::logging {

namespace {

const char* levelTag(Level level) {
    switch (level) {
        case Level::error:
            return "][ERROR] ";
        case Level::info:
            return "][INFO]  ";
        case Level::debug:
            return "][DEBUG] ";
    }
    return "] ";
}

// The prefix is made under the writer's lock, so that lines from several
// tasks reach the file in the order of their time stamps.
void writeLine(std::optional<Level> level, std::string_view msg, const Args& args) {
    const std::string text = formatMessage(msg, args);
    std::lock_guard lock(gLogMutex);
    if (gLogFd < 0) {
        return;
    }
    std::string line = level ? timeStamp() + levelTag(*level) : std::string();
    line += text;
    line += '\n';
    // A log line that cannot be written has nowhere else to go.
    writeAll(gLogFd, line);
}

}  // namespace

Status openLog(const std::string& path) {
    // A link or a FIFO planted where the log goes would have root create or
    // write a file of someone else's choosing, or wait for ever; the log
    // holds the server's paths and replies, so it is for root alone.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(errno == ELOOP ? path + " is a symbolic link" : fileErrorText("open", path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(fileErrorText("stat", path, error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(path + " is not a regular file");
    }
    // Writes to a regular file do not block; clearing the flag keeps it so
    // for any later reader of the descriptor.
    ::fcntl(fd, F_SETFL, O_APPEND);
    std::lock_guard lock(gLogMutex);
    if (gLogFd >= 0) {
        ::close(gLogFd);
    }
    gLogFd = fd;
    return std::nullopt;
}

void closeLog() {
    std::lock_guard lock(gLogMutex);
    if (gLogFd >= 0) {
        ::close(gLogFd);
        gLogFd = -1;
    }
}

bool logOpen() {
    std::lock_guard lock(gLogMutex);
    return gLogFd >= 0;
}

void setFixedTime(std::optional<std::time_t> when) {
    gFixedTime = when.value_or(0);
    gHasFixedTime = when.has_value();
}

std::string timeStamp() {
    const std::time_t now = gHasFixedTime ? gFixedTime.load() : std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string combineMsg(bool timePrefix, std::string_view msg, const Args& args) {
    std::string text = formatMessage(msg, args);
    if (timePrefix) {
        return timeStamp() + "] " + text;
    }
    return text;
}

void logAt(Level level, std::string_view msg, const Args& args) {
    if (gLogLevel.load() < static_cast<int>(level)) {
        return;
    }
    writeLine(level, msg, args);
}

void logNoPrefix(std::string_view msg, const Args& args) { writeLine(std::nullopt, msg, args); }

void syncLog() {
    std::lock_guard lock(gLogMutex);
    if (gLogFd >= 0) {
        ::fsync(gLogFd);
    }
}

}  // namespace lumaport::logging

namespace lumaport {

[[noreturn]] void exitProcess(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    logging::syncLog();
    ::_exit(code);
}

}  // namespace lumaport
