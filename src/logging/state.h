// Process-wide state of the logging layer; src/README.md maps every value to
// its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace lumaport::logging {

// 1 ERROR, 2 INFO, 3 DEBUG; 0 or below writes no level line at all.
extern std::atomic<int> gLogLevel;

// Owned by log.cpp: the open log file (-1 before openLog), under gLogMutex.
extern std::mutex gLogMutex;
extern int gLogFd;
// Owned by log.cpp: the clock that time stamps use is fixed (tests).
extern std::atomic<bool> gHasFixedTime;
extern std::atomic<std::time_t> gFixedTime;

// Terminal width the status lines are drawn for; 0 until start-up sets it.
extern std::atomic<int> gWinSize;
// Owned by console.cpp: the width the last status line was drawn for (main
// task only).
extern int gLastWinSize;
// Owned by console.cpp: where console text goes instead of standard output
// (tests), under gWriterMutex, which also keeps lines whole.
extern std::mutex gWriterMutex;
extern std::function<void(const std::string&)> gWriter;
// Owned by console.cpp: standard output failed (a closed pipe, a terminal
// that is gone), so console text is no longer written; the run goes on.
extern std::atomic<bool> gConsoleGone;
// Owned by console.cpp: SIGWINCH becomes a byte on this pipe.
extern int gWinchPipe[2];

// Owned by console.cpp, under gLastMutex: the last console line other than
// "Exit." and the last error line, for the status file's final message.
extern std::mutex gLastMutex;
extern std::string gLastMessage;
extern std::string gLastError;

}  // namespace lumaport::logging
