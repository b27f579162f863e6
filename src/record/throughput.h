// The copy's pace: the rate and time left that status.json shows, and the
// line the log gets once a minute while the copy runs. Not locked: its owner
// guards it.
#pragma once

#include <chrono>
#include <optional>

#include "base/rate_meter.h"

namespace lumaport::record {

class Throughput {
public:
    using Clock = std::chrono::steady_clock;

    // The copy begins: the first minute line comes a minute from `at`.
    void begin(Clock::time_point at);
    // A reading of the amount copied so far, in KiB, out of `totalKiB`.
    void reading(Clock::time_point at, double transmittedKiB, double totalKiB);
    std::optional<double> rateKiBps() const { return meter_.perSecond(); }
    std::optional<double> secondsLeft(double totalKiB) const { return meter_.secondsLeft(totalKiB); }
    void reset();

private:
    void logLine(double transmittedKiB, double totalKiB) const;

    RateMeter meter_;
    Clock::time_point lastLog_;
};

}  // namespace lumaport::record
