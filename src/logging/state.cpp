/*
 * Defines the logging layer's shared values with their start values: level 2, no log file (-1), an
 * unfixed clock, width 0, and both SIGWINCH pipe ends unopened.
 */
#include "logging/state.h"

namespace lumaport::logging {

std::atomic<int> gLogLevel{2};
std::mutex gLogMutex;
int gLogFd = -1;
std::atomic<bool> gHasFixedTime{false};
std::atomic<std::time_t> gFixedTime{0};

std::atomic<int> gWinSize{0};
int gLastWinSize = 0;
std::mutex gWriterMutex;
std::function<void(const std::string&)> gWriter;
std::atomic<bool> gConsoleGone{false};
std::mutex gLastMutex;
std::string gLastMessage;
std::string gLastError;
int gWinchPipe[2] = {-1, -1};

}  // namespace lumaport::logging
