/*
 * Both start cleared, so the program starts on the machine's clock.
 */
#include "base/state.h"

namespace lumaport {

std::atomic<bool> gHandMoved{false};
std::atomic<std::int64_t> gHandMovedTicks{0};

}  // namespace lumaport
