// Throughput over a sliding window, from readings of a growing total (the
// amount copied so far), and the time left at that pace.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace lumaport {

class RateMeter {
public:
    using Clock = std::chrono::steady_clock;

    explicit RateMeter(std::chrono::seconds window = std::chrono::seconds(60)) : window_(window) {}

    // A reading of the total at `at`. A total below the previous one (the
    // receiver started over) forgets the earlier readings.
    void add(Clock::time_point at, double total);
    // Units per second over the window; nullopt until two readings lie at
    // least a second apart.
    std::optional<double> perSecond() const;
    // Seconds until `goal` at the current pace; nullopt while the pace is
    // unknown or zero, or once the total has reached the goal (the goal is an
    // estimate, so the time left is then unknown, not zero).
    std::optional<double> secondsLeft(double goal) const;
    void reset() { readings_.clear(); }

private:
    struct Reading {
        Clock::time_point at;
        double total;
    };
    // One reading a second fills the window with about sixty; faster callers
    // lose the oldest readings first, so memory stays bounded either way.
    static constexpr std::size_t kMaxReadings = 256;

    std::chrono::seconds window_;
    std::deque<Reading> readings_;
};

}  // namespace lumaport
