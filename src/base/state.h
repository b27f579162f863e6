// Process-wide state of the base layer; src/README.md maps every value to
// its owner, writers, readers and guard.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumaport {

// The program's time while a test moves it by hand (HandMovedTime), in
// steady-clock ticks; the machine's clock while gHandMoved is false.
extern std::atomic<bool> gHandMoved;
extern std::atomic<std::int64_t> gHandMovedTicks;

}  // namespace lumaport
