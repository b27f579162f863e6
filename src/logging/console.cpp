#include "logging/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file_io.h"

namespace lumaport::logging {

namespace {

void rememberMessage(int color, const std::string& text) {
    std::lock_guard lock(gLastMutex);
    // The closing "Exit." only says that the run ends, not how.
    if (text != "Exit.") {
        gLastMessage = text;
    }
    if (color == 31) {
        gLastError = text;
    }
}

// A terminal that is gone takes the console lines with it; the log keeps them.
// Once a write fails for good (the reader of a pipe went away, the terminal
// hung up) no further line is tried: the run must outlive its console.
// Called under gWriterMutex.
void writeStdout(const std::string& text) {
    if (gConsoleGone.load()) {
        return;
    }
    const int error = writeAll(STDOUT_FILENO, text);
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK) {
        return;
    }
    gConsoleGone = true;
    logError("Console output stopped: %s", std::string(std::strerror(error)));
}

// A pseudo-terminal whose size was never set answers with 0 columns: that is
// no failure, so `error` stays empty and the caller falls back silently.
int queryWidth(std::string* error) {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
        if (error != nullptr) {
            *error = std::strerror(errno);
        }
        return 0;
    }
    return ws.ws_col;
}

// SIGWINCH is turned into a byte on gWinchPipe; the resize task reads it.
extern "C" void onWinch(int) {
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] auto n = ::write(gWinchPipe[1], &b, 1);
    errno = saved;
}

void resizeTask() {
    char buf[64];
    while (true) {
        const ssize_t n = ::read(gWinchPipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        const int w = updateWinSize();
        gWinSize = w != 0 ? w : gDefaultWinSize;
    }
}

int currentWidth() {
    const int win = gWinSize.load();
    return win > 0 ? win : gDefaultWinSize;
}

// A status line that reaches the last column wraps (or leaves the cursor
// there) on many terminals, and the redraw then erases too few rows; so
// every line stays within the columns before it.
std::string fitLine(std::string line, int win) {
    const auto room = static_cast<std::size_t>(win > 1 ? win - 1 : 0);
    if (line.size() > room) {
        line.resize(room);
    }
    return line;
}

// `win` is the width the line was sized for; the resize task may change
// gWinSize meanwhile.
void redraw(const std::string& line, int win) {
    int backward = 1;
    if (gLastWinSize > win) {
        backward = gLastWinSize / win + 1;
    }
    std::string out;
    for (int i = 0; i < backward; ++i) {
        out += "\33[1A\33[K";
    }
    out += line;
    out += '\n';
    writeConsole(out);
    gLastWinSize = win;
}

}  // namespace

void setConsoleWriter(std::function<void(const std::string&)> writer) {
    std::lock_guard lock(gWriterMutex);
    gWriter = std::move(writer);
}

void writeConsole(const std::string& text) {
    std::lock_guard lock(gWriterMutex);
    if (gWriter) {
        gWriter(text);
    } else {
        writeStdout(text);
    }
}

std::string setColor(const std::string& msg, int conf, int bg, int text) {
    return formatMessage("%c[%d;%d;%dm%s%c[0m", Args{27, conf, bg, text, msg, 27});
}

std::string formatDuration(Duration d) {
    // Integer rounding, half away from zero: a double loses whole
    // nanoseconds on long runs.
    constexpr long long kHalf = 500'000'000;
    constexpr long long kSecond = 1'000'000'000;
    const long long ns = d.count();
    const long long total = ns >= 0 ? (ns + kHalf) / kSecond : -((-ns + kHalf) / kSecond);
    const long long h = total / 3600;
    const long long m = (total % 3600) / 60;
    const long long s = total % 60;
    return formatMessage("%02d:%02d:%02d", Args{h, m, s});
}

void printConsole(int color, std::string_view msg, const Args& args) {
    const std::string text = formatMessage(msg, args);
    rememberMessage(color, text);
    std::string line = timeStamp() + "] " + text;
    if (color != 0) {
        line = setColor(line, 0, 0, color);
    }
    writeConsole(line + "\n");
}

LastMessages lastConsoleMessages() {
    std::lock_guard lock(gLastMutex);
    return {gLastMessage, gLastError};
}

void printProgressBar(int progress, Duration cost) {
    const int win = currentWidth();
    const int barWidth = win - 19;
    std::string line;
    if (barWidth >= 0) {
        const int done = static_cast<int>(static_cast<double>(barWidth) * progress / 100.0);
        const int clamped = done < 0 ? 0 : (done > barWidth ? barWidth : done);
        line = formatMessage("[%s%s] %s | %s", Args{std::string(static_cast<std::size_t>(clamped), '#'),
                                                    std::string(static_cast<std::size_t>(barWidth - clamped), ' '),
                                                    std::to_string(progress) + "%", formatDuration(cost)});
    } else {
        // No room for a bar: the time where it fits, else the percentage
        // alone, which is what a narrow screen most needs.
        const std::string percent = std::to_string(progress) + "%";
        line = formatMessage("%s | %s", Args{percent, formatDuration(cost)});
        line = fitLine(line.size() < static_cast<std::size_t>(win) ? line : percent, win);
    }
    redraw(line, win);
}

void printCostTime(Duration cost, Duration maxTimeout) {
    const int win = currentWidth();
    std::string line;
    if (maxTimeout.count() != 0) {
        line = formatMessage("Used: %s | Max Timeout: %s", Args{formatDuration(cost), formatDuration(maxTimeout)});
    } else {
        line = formatMessage("Used: %s | Please wait...", Args{formatDuration(cost)});
    }
    redraw(fitLine(line, win), win);
}

int getWinSize() {
    std::string error;
    const int w = queryWidth(&error);
    if (!error.empty()) {
        logError("Get windows size failed: %s", error);
    }
    return w;
}

int updateWinSize() { return queryWidth(nullptr); }

void setWindowSize() {
    int w = getWinSize();
    if (w != 0 && gWinchPipe[0] < 0 && ::pipe2(gWinchPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Only the write end must not block inside the handler.
        ::fcntl(gWinchPipe[0], F_SETFL, 0);
        struct sigaction sa {};
        sa.sa_handler = onWinch;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGWINCH, &sa, nullptr);
        std::thread(resizeTask).detach();
    }
    if (w == 0) {
        w = gDefaultWinSize;
    }
    gWinSize = w;
    gLastWinSize = w;
}

}  // namespace lumaport::logging
