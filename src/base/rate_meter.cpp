#include "base/rate_meter.h"

namespace lumaport {

void RateMeter::add(Clock::time_point at, double total) {
    if (!readings_.empty() && (total < readings_.back().total || at < readings_.back().at)) {
        readings_.clear();
    }
    readings_.push_back({at, total});
    // The oldest reading kept is the last one at or before the window's
    // start, so the rate spans the whole window once there is one.
    while (readings_.size() > 2 && readings_[1].at <= at - window_) {
        readings_.pop_front();
    }
    while (readings_.size() > kMaxReadings) {
        readings_.pop_front();
    }
}

std::optional<double> RateMeter::perSecond() const {
    if (readings_.size() < 2) {
        return std::nullopt;
    }
    const Reading& first = readings_.front();
    const Reading& last = readings_.back();
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    if (seconds < 1) {
        return std::nullopt;
    }
    return (last.total - first.total) / seconds;
}

std::optional<double> RateMeter::secondsLeft(double goal) const {
    const std::optional<double> rate = perSecond();
    if (!rate || *rate <= 0 || readings_.back().total >= goal) {
        return std::nullopt;
    }
    return (goal - readings_.back().total) / *rate;
}

}  // namespace lumaport
