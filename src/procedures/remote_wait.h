// The loop shared by the stages that wait on the worker: one cycle a
// second, looking without waiting at the time limit, the stop channel and a
// background task's result.
#pragma once

#include <atomic>
#include <functional>

#include "base/channel.h"
#include "base/error.h"
#include "logging/console.h"

namespace lumaport::procedures {

enum class WaitEvent { timeout, stop, done, left };

struct WaitOutcome {
    WaitEvent event;
    // The stop message, or the task's result.
    Status value;
};

// Sets `flag` for the loop and clears it on every way out. `idle` runs once
// a cycle when no event is ready, with the time since the wait began; it
// returns true to leave the loop. `done` may be null.
WaitOutcome watchedWait(std::atomic<bool>& flag, Channel<Error>& stop, Channel<Status>* done,
                        const std::function<bool(logging::Duration)>& idle);

}  // namespace lumaport::procedures
