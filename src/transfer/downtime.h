// The cut-over window: the services are down from the start of the
// pre-script, which stops them, to the start of the post-script, which
// starts them again (or the end of the transfer when no post-script is set).
// Measured only when a pre-script ran: without one nothing was stopped.
#pragma once

#include <chrono>
#include <optional>

namespace lumaport::transfer {

class DowntimeWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Run the hook scripts (preHookScript, postHookScript) and give their
    // result.
    int preScript();
    int postScript();
    // Logs the window and records it in status.json.
    void transferEnded();

private:
    std::optional<Clock::time_point> stopped_;
    std::optional<Clock::time_point> restarted_;
};

}  // namespace lumaport::transfer
