/*
 * Gives the program's time from the machine's steady clock or, while a HandMovedTime lives, from
 * the shared tick count that only its advance moves.
 */
#include "base/clock.h"

#include "base/state.h"

namespace lumaport {

namespace {

// How soon a waiter looks again while a test moves the time.
constexpr auto kHandMovedLook = std::chrono::milliseconds(5);

}  // namespace

SteadyClock::time_point steadyNow() {
    if (gHandMoved.load()) {
        return SteadyClock::time_point(SteadyClock::duration(gHandMovedTicks.load()));
    }
    return SteadyClock::now();
}

SteadyClock::time_point machineDeadline(SteadyClock::time_point deadline) {
    return gHandMoved.load() ? SteadyClock::now() + kHandMovedLook : deadline;
}

HandMovedTime::HandMovedTime() {
    // The ticks are set before the flag, so a reader that sees the flag already finds the starting
    // time, not an older count.
    gHandMovedTicks = SteadyClock::now().time_since_epoch().count();
    gHandMoved = true;
}

HandMovedTime::~HandMovedTime() { gHandMoved = false; }

void HandMovedTime::advance(SteadyClock::duration by) { gHandMovedTicks += by.count(); }

}  // namespace lumaport
