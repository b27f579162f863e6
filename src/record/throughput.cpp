/*
 * Feeds copy readings into a rate meter and, at most once per minute of reading time, logs the
 * amount done, the pace and the time left. begin sets the point the minute counts from, and reset
 * clears both the meter and that point.
 */
#include "record/throughput.h"

#include <algorithm>
#include <string>

#include "base/units.h"
#include "logging/console.h"
#include "logging/log.h"

namespace lumaport::record {

namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

}  // namespace

void Throughput::begin(Clock::time_point at) { lastLog_ = at; }

void Throughput::reading(Clock::time_point at, double transmittedKiB, double totalKiB) {
    meter_.add(at, transmittedKiB);
    // Timed by the readings themselves: if no reading arrives for a while, no line is logged until
    // the next one does.
    if (at - lastLog_ >= kLogEvery) {
        lastLog_ = at;
        logLine(transmittedKiB, totalKiB);
    }
}

void Throughput::reset() {
    meter_.reset();
    lastLog_ = {};
}

void Throughput::logLine(double transmittedKiB, double totalKiB) const {
    const std::optional<double> rate = meter_.perSecond();
    const std::string done = humanSize(transmittedKiB * 1024);
    const std::string total = humanSize(totalKiB * 1024);
    // A missing or negative rate prints as zero.
    const std::string pace = humanSize(std::max(rate.value_or(0), 0.0) * 1024);
    if (auto left = meter_.secondsLeft(totalKiB)) {
        const auto duration = std::chrono::duration_cast<logging::Duration>(std::chrono::duration<double>(*left));
        logging::logInfo("Transmitted %s of %s, %s/s, about %s left", done, total, pace,
                         logging::formatDuration(duration));
    } else {
        logging::logInfo("Transmitted %s of %s, %s/s, time left unknown", done, total, pace);
    }
}

}  // namespace lumaport::record
