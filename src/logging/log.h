// The log file: levelled, time-stamped lines, serialised across tasks.
// Before openLog has succeeded every log call writes nothing.
#pragma once

#include <atomic>
#include <concepts>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"
#include "logging/state.h"

namespace lumaport::logging {

enum class Level { error = 1, info = 2, debug = 3 };

// Opens (appending, created 0600 when missing) the log file: only a regular
// file, never through a link at its last name. Lines written before this go
// nowhere.
Status openLog(const std::string& path);
// Forgets the open log file (tests).
void closeLog();
bool logOpen();

// "[2019-03-07 14:05:09" without the closing bracket.
std::string timeStamp();
// Fixes the clock that time stamps use (tests); nullopt restores the real one.
void setFixedTime(std::optional<std::time_t> when);

// The message filled with its arguments, behind "[<time>] " when timePrefix.
std::string combineMsg(bool timePrefix, std::string_view msg, const Args& args);

void logAt(Level level, std::string_view msg, const Args& args);
// Writes the composed text with no prefix, whatever the level.
void logNoPrefix(std::string_view msg, const Args& args = {});
// Flushes the file to disk before the process ends.
void syncLog();

template <class... A>
requires(sizeof...(A) > 0 && !(std::same_as<std::decay_t<A>, Args> && ...)) void logNoPrefix(std::string_view msg,
                                                                                             A&&... args) {
    logNoPrefix(msg, Args{Arg(std::forward<A>(args))...});
}

template <class... A>
void logError(std::string_view msg, A&&... args) {
    logAt(Level::error, msg, Args{Arg(std::forward<A>(args))...});
}
template <class... A>
void logInfo(std::string_view msg, A&&... args) {
    logAt(Level::info, msg, Args{Arg(std::forward<A>(args))...});
}
template <class... A>
void logDebug(std::string_view msg, A&&... args) {
    logAt(Level::debug, msg, Args{Arg(std::forward<A>(args))...});
}

}  // namespace lumaport::logging

namespace lumaport {

// Ends the process with `code` after flushing standard output and the log,
// without running static destructors under the feet of other threads.
[[noreturn]] void exitProcess(int code);

}  // namespace lumaport
