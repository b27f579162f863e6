#include "transfer/downtime.h"

#include <string>

#include "base/clock.h"
#include "config/state.h"
#include "config/tree.h"
#include "logging/console.h"
#include "logging/log.h"
#include "record/state.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {

namespace {

bool scriptSet(const char* key) {
    const std::optional<std::string> path = config::gClientConfig.read(
        [key](const config::Tree& t) { return config::optString(t, std::string("Client.Rsync.Scripts.") + key); });
    return path && !path->empty();
}

}  // namespace

int DowntimeWatch::preScript() {
    const auto began = steadyNow();
    // A setting of the wrong type ends here with a fault, before anything
    // ran: the post-script after that fault has nothing to start again.
    const int result = preHookScript();
    // -1: the script file is missing or refused, so no service was stopped.
    if (result != -1 && scriptSet("PreScript")) {
        stopped_ = began;
    }
    if (result != 0 && scriptSet("PreScript")) {
        preFailed_ = true;
        const std::string path = config::gClientConfig.getString("Client.Rsync.Scripts.PreScript");
        // The copy goes on, but the operator must hear now that the
        // services it stops may still be writing.
        if (result == -1) {
            logging::printConsoleWarn("The pre-script[%s] did not run: the services it stops may still be running.",
                                      path);
        } else {
            logging::printConsoleWarn(
                "The pre-script[%s] failed with status %d: the services it stops may still be running.", path, result);
        }
        record::status().setPreScriptFailure(result);
    }
    return result;
}

void DowntimeWatch::copyEnded() { copyEnded_ = steadyNow(); }

int DowntimeWatch::postScript() {
    postCalled_ = true;
    const auto began = steadyNow();
    const int result = postHookScript();
    // -1: the script file is missing, so nothing was started again.
    if (result != -1 && scriptSet("PostScript")) {
        restarted_ = began;
    }
    return result;
}

void DowntimeWatch::postScriptAfterFault() noexcept {
    if (!stopped_ || postCalled_) {
        return;
    }
    try {
        logging::logInfo("Running the post-script after a fault in the transfer.");
        postScript();
    } catch (const std::exception& fault) {
        logging::logError("Execute post-script failed: %v", std::string(fault.what()));
    } catch (...) {
        logging::logError("Execute post-script failed: %v", std::string("unknown fault"));
    }
}

void DowntimeWatch::transferEnded(bool succeeded) {
    if (stopped_ && !restarted_ && succeeded && copyEnded_ && !scriptSet("PostScript")) {
        const auto complete = *copyEnded_ - *stopped_;
        logging::logInfo("The copy was complete %s after the pre-script; the services stay stopped here.",
                         logging::formatDuration(std::chrono::duration_cast<logging::Duration>(complete)));
        record::status().setCutover(std::chrono::duration<double>(complete).count());
    }
    if (!stopped_ || !restarted_) {
        return;
    }
    const auto window = *restarted_ - *stopped_;
    logging::logInfo("Services were stopped for %s (pre-script to post-script).",
                     logging::formatDuration(std::chrono::duration_cast<logging::Duration>(window)));
    record::status().setDowntime(std::chrono::duration<double>(window).count());
}

}  // namespace lumaport::transfer
