#include "record/throughput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/capture.h"

namespace lumaport::record {
namespace {

using std::chrono::seconds;
using Lines = std::vector<std::string>;

// A copy at 100 KiB/s of 24000 KiB, read every ten seconds: the log gets a
// line a minute from the copy's begin and each minute after, never between,
// with the pace of the last minute and the time that is left at that pace.
TEST(Throughput, LogsALineEveryMinuteOfTheCopy) {
    testsupport::LogCapture log;
    const Throughput::Clock::time_point t0{};
    Throughput throughput;
    throughput.begin(t0);
    Lines afterMinute;
    for (int s = 10; s <= 150; s += 10) {
        throughput.reading(t0 + seconds(s), s * 100.0, 24000);
        if (s == 50 || s == 60 || s == 110 || s == 120) {
            afterMinute.push_back(std::to_string(s) + ": " + std::to_string(log.lines().size()));
        }
    }
    EXPECT_EQ(afterMinute, (Lines{"50: 0", "60: 1", "110: 1", "120: 2"}));
    EXPECT_EQ(log.lines(), (Lines{"INFO: Transmitted 5.9 MiB of 23.4 MiB, 100.0 KiB/s, about 00:03:00 left",
                                  "INFO: Transmitted 11.7 MiB of 23.4 MiB, 100.0 KiB/s, about 00:02:00 left"}));
}

// Without a pace yet (a single reading) the line says so rather than
// guessing a time.
TEST(Throughput, ALineWithoutAPaceLeavesTheTimeOpen) {
    testsupport::LogCapture log;
    const Throughput::Clock::time_point t0{};
    Throughput throughput;
    throughput.begin(t0);
    throughput.reading(t0 + seconds(61), 2048, 24000);
    EXPECT_EQ(log.lines(), (Lines{"INFO: Transmitted 2.0 MiB of 23.4 MiB, 0 B/s, time left unknown"}));
}

}  // namespace
}  // namespace lumaport::record
