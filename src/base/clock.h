// The program's steady time, by which it paces what it does every so often
// (the status file's heartbeat, the copy's minute line) and measures what it
// reports (the services' downtime). A test moves it by hand, so that a
// minute passes at once and a measured window is exact; the program itself
// always runs on the machine's clock.
#pragma once

#include <chrono>

namespace lumaport {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point steadyNow();

// The machine's moment to wait until for `deadline` of the program's time:
// the deadline itself, or, while a test moves the time, a few milliseconds
// from now, after which the waiter looks at the time again.
SteadyClock::time_point machineDeadline(SteadyClock::time_point deadline);

// Tests: from construction the program's time stands still until advanced;
// destruction gives the machine's clock back. One at a time.
class HandMovedTime {
public:
    HandMovedTime();
    ~HandMovedTime();
    HandMovedTime(const HandMovedTime&) = delete;
    HandMovedTime& operator=(const HandMovedTime&) = delete;

    void advance(SteadyClock::duration by);
};

}  // namespace lumaport
