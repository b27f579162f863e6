// The cut-over window: the services are down from the start of the
// pre-script, which stops them, to the start of the post-script, which
// starts them again. Measured only when both ran: without a pre-script
// nothing was stopped, without a post-script nothing was started again.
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
    // Whether the pre-script was set and did not succeed (failed, missing or
    // refused); the console and status.json have been told at once.
    bool preScriptFailed() const { return preFailed_; }
    // The last pass and the verification have ended.
    void copyEnded();
    // After a fault: the post-script, when the pre-script really ran and
    // the post-script has not, so that no service stays down. Never throws.
    void postScriptAfterFault() noexcept;
    // Logs the window and records it in status.json; without a post-script,
    // the time from the pre-script to the copy's end after a copy that
    // succeeded.
    void transferEnded(bool succeeded);

private:
    bool postCalled_ = false;
    bool preFailed_ = false;
    std::optional<Clock::time_point> copyEnded_;
    // Set when the pre-script ran.
    std::optional<Clock::time_point> stopped_;
    std::optional<Clock::time_point> restarted_;
};

}  // namespace lumaport::transfer
