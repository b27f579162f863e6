#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/rate_meter.h"
#include "base/units.h"

using namespace lumaport;
using std::chrono::seconds;

TEST(HumanSize, BinaryMultiplesWithOneDecimal) {
    struct Case {
        double bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1.0 MiB"},  // would round to "1024.0 KiB"
        {5.5 * 1024 * 1024 * 1024, "5.5 GiB"},
        {3.0 * 1024 * 1024 * 1024 * 1024, "3.0 TiB"},
        {-5, "0 B"},
        {std::numeric_limits<double>::quiet_NaN(), "0 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(humanSize(c.bytes), c.text);
    }
}

namespace {

const RateMeter::Clock::time_point t0{};

}  // namespace

TEST(RateMeter, UnknownUntilReadingsSpanASecond) {
    RateMeter meter;
    EXPECT_FALSE(meter.perSecond());
    meter.add(t0, 100);
    EXPECT_FALSE(meter.perSecond());
    meter.add(t0 + std::chrono::milliseconds(500), 200);
    EXPECT_FALSE(meter.perSecond());
    meter.add(t0 + seconds(2), 500);
    EXPECT_DOUBLE_EQ(*meter.perSecond(), 200);
    EXPECT_DOUBLE_EQ(*meter.secondsLeft(1500), 5);
}

TEST(RateMeter, RateCoversOnlyTheLastMinute) {
    RateMeter meter;
    // A fast first minute, then a slow one: only the slow pace counts.
    for (int s = 0; s <= 60; ++s) {
        meter.add(t0 + seconds(s), s * 1000.0);
    }
    for (int s = 61; s <= 180; ++s) {
        meter.add(t0 + seconds(s), 60000.0 + (s - 60) * 10.0);
    }
    EXPECT_DOUBLE_EQ(*meter.perSecond(), 10);
    EXPECT_DOUBLE_EQ(*meter.secondsLeft(61200 + 100), 10);
}

TEST(RateMeter, MemoryStaysBoundedWithManyReadings) {
    RateMeter meter;
    // Ten readings a second for an hour: 50 units a second, then 100 for
    // the last 30 seconds.
    double total = 0;
    for (int i = 0; i < 36000; ++i) {
        total += i < 35700 ? 5.0 : 10.0;
        meter.add(t0 + std::chrono::milliseconds(100 * i), total);
    }
    // Only the newest 256 readings are kept: 25.5 s, all at the new pace.
    // The whole last minute would give 75.
    EXPECT_DOUBLE_EQ(*meter.perSecond(), 100);
}

TEST(RateMeter, TimeLeftUnknownWhenStalledPastTheGoalOrStartedOver) {
    RateMeter stalled;
    stalled.add(t0, 100);
    stalled.add(t0 + seconds(5), 100);
    EXPECT_DOUBLE_EQ(*stalled.perSecond(), 0);
    EXPECT_FALSE(stalled.secondsLeft(1000));

    RateMeter past;
    past.add(t0, 100);
    past.add(t0 + seconds(5), 1200);
    EXPECT_FALSE(past.secondsLeft(1000));

    // A smaller total means the receiver started over: no negative pace.
    RateMeter restarted;
    restarted.add(t0, 900);
    restarted.add(t0 + seconds(5), 1000);
    restarted.add(t0 + seconds(6), 10);
    EXPECT_FALSE(restarted.perSecond());
    restarted.add(t0 + seconds(8), 30);
    EXPECT_DOUBLE_EQ(*restarted.perSecond(), 10);
}
