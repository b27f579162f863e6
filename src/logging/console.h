// Console output on standard output: time-stamped (coloured) lines, and two
// self-replacing status lines (progress bar, elapsed time) sized to the
// terminal's width.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "logging/log.h"

namespace lumaport::logging {

using Duration = std::chrono::nanoseconds;

constexpr int gDefaultWinSize = 120;

// "%c[%d;%d;%dm%s%c[0m"
std::string setColor(const std::string& msg, int conf, int bg, int text);
// Rounded to whole seconds (half away from zero), "%02d:%02d:%02d".
std::string formatDuration(Duration d);

void printConsole(int color, std::string_view msg, const Args& args);

template <class... A>
void printConsoleInfo(std::string_view msg, A&&... args) {
    printConsole(0, msg, Args{Arg(std::forward<A>(args))...});
}
template <class... A>
void printConsoleStage(std::string_view msg, A&&... args) {
    printConsole(34, msg, Args{Arg(std::forward<A>(args))...});
}
template <class... A>
void printConsoleWarn(std::string_view msg, A&&... args) {
    printConsole(33, msg, Args{Arg(std::forward<A>(args))...});
}
template <class... A>
void printConsoleError(std::string_view msg, A&&... args) {
    printConsole(31, msg, Args{Arg(std::forward<A>(args))...});
}

// The text (no time stamp, no colour) of the last console line other than
// the closing "Exit.", and of the last error line; empty before any.
struct LastMessages {
    std::string line;
    std::string error;
};
LastMessages lastConsoleMessages();

// Status lines; each replaces the one drawn before it and stays left of the
// terminal's last column. A terminal narrower than 19 columns gets no bar,
// only the percentage and the time, or the percentage alone (cut to the
// width) where those do not fit.
void printProgressBar(int progress, Duration cost);
// maxTimeout zero means none.
void printCostTime(Duration cost, Duration maxTimeout);

// Width of the terminal on standard output; 0 on failure (logged by
// getWinSize only) and for a terminal that reports no width (not logged).
int getWinSize();
int updateWinSize();
// Sets gWinSize/gLastWinSize and starts following resizes when standard
// output is a terminal that reports a width; otherwise the width stays 120.
void setWindowSize();

// Where console text goes (standard output unless a test replaces it).
void setConsoleWriter(std::function<void(const std::string&)> writer);
void writeConsole(const std::string& text);

}  // namespace lumaport::logging
