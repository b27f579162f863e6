/*
 * Tests the log file. openLog appends to a path and returns an empty status on success, the level
 * functions write timestamped lines tagged by level and filtered by gLogLevel, and logNoPrefix
 * writes untagged lines. The LogFile fixture pins the clock and opens a fresh log in a temporary
 * directory for each test, then closes it and restores the level afterwards.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/version.h"

using lumaport::Args;
using lumaport::Status;
using lumaport::testsupport::TempDir;
using namespace lumaport::logging;

namespace {

using lumaport::testsupport::kFixedTime;
using lumaport::testsupport::kVersion;

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        setFixedTime(kFixedTime);
        gLogLevel = 2;
        ASSERT_FALSE(openLog(dir_.file("log")));
    }
    void TearDown() override {
        closeLog();
        setFixedTime(std::nullopt);
        gLogLevel = 2;
    }
    std::string text() const { return dir_.read("log"); }

    TempDir dir_;
};

}  // namespace

// INFO is followed by two spaces so its text lines up with the five-letter ERROR and DEBUG tags.
// %s also accepts an error value, and %v prints an empty Status as <nil>, 1e6 as 1e+06 and
// 123456.0 without a fraction.
TEST_F(LogFile, LineCarriesTimeAndAlignedLevelTag) {
    logInfo("Check network...");
    logError("Call CloudAPI[%s] failed: %s", "DescribeInstances", lumaport::Error{"http request failed"});
    logInfo("Progress: 50%");
    gLogLevel = 3;
    logDebug("%v|%v|%v", Status{}, 1e6, 123456.0);
    EXPECT_EQ(text(),
              "[2019-03-07 14:05:09][INFO]  Check network...\n"
              "[2019-03-07 14:05:09][ERROR] Call CloudAPI[DescribeInstances] failed: http request failed\n"
              "[2019-03-07 14:05:09][INFO]  Progress: 50%\n"
              "[2019-03-07 14:05:09][DEBUG] <nil>|1e+06|123456\n");
}

// Level 1 keeps ERROR, level 2 adds INFO and level 3 adds DEBUG. A level of 0 or below keeps only
// the unprefixed lines, and levels above 3 act like 3. logNoPrefix lines are written at every
// level.
TEST_F(LogFile, LevelFiltersLinesButNotUnprefixedOnes) {
    struct Case {
        int level;
        const char* written;
    };
    const Case cases[] = {
        {-1, "plain\n"},
        {0, "plain\n"},
        {1, "[2019-03-07 14:05:09][ERROR] e\nplain\n"},
        {2, "[2019-03-07 14:05:09][ERROR] e\n[2019-03-07 14:05:09][INFO]  i\nplain\n"},
        {3, "[2019-03-07 14:05:09][ERROR] e\n[2019-03-07 14:05:09][INFO]  i\n[2019-03-07 14:05:09][DEBUG] d\nplain\n"},
        {9, "[2019-03-07 14:05:09][ERROR] e\n[2019-03-07 14:05:09][INFO]  i\n[2019-03-07 14:05:09][DEBUG] d\nplain\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Opening appends, so the file is removed and reopened to give each case an empty log.
        std::filesystem::remove(dir_.file("log"));
        ASSERT_FALSE(openLog(dir_.file("log")));
        gLogLevel = c.level;
        logError("e");
        logInfo("i");
        logDebug("d");
        logNoPrefix("plain");
        EXPECT_EQ(text(), c.written);
    }
}

// Embedded newlines are written as they are, with no prefix after them. The message's own trailing
// newline plus the one that is added produce an empty line.
TEST_F(LogFile, ContinuationLinesCarryNoPrefix) {
    gLogLevel = 3;
    logDebug("output:\nline two\n");
    logNoPrefix("{\"a\": %v}", 1);
    EXPECT_EQ(text(), "[2019-03-07 14:05:09][DEBUG] output:\nline two\n\n{\"a\": 1}\n");
}

// Lines logged before openLog are dropped without an error.
TEST_F(LogFile, NothingIsWrittenBeforeTheFileIsOpen) {
    closeLog();
    logError("lost");
    logNoPrefix("lost");
    EXPECT_FALSE(logOpen());
    EXPECT_EQ(text(), "");
}

TEST_F(LogFile, RunsAppendToTheSameFile) {
    logInfo("first run");
    closeLog();
    ASSERT_FALSE(openLog(dir_.file("log")));
    logInfo("second run");
    EXPECT_EQ(text(), "[2019-03-07 14:05:09][INFO]  first run\n[2019-03-07 14:05:09][INFO]  second run\n");
    // A path in a missing directory gives an error that names the path and the system message.
    EXPECT_EQ(openLog(dir_.file("no/such/dir/log")),
              Status(lumaport::Error{"open " + dir_.file("no/such/dir/log") + ": No such file or directory"}));
}

// Four threads each write 200 long lines at once, using the real clock. Every line must match the
// whole expected shape, and each task's line numbers must run from 0 to 199 in order with none
// lost.
TEST_F(LogFile, LinesOfSeveralTasksDoNotMix) {
    setFixedTime(std::nullopt);
    std::vector<std::thread> tasks;
    for (int t = 0; t < 4; ++t) {
        tasks.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                logInfo("task %d line %d %s", t, i, std::string(300, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& t : tasks) {
        t.join();
    }
    // Each task's lines arrive whole and in its own order.
    const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[INFO\]  task (\d) line (\d+) ([a-d])\3{299})");
    int next[4] = {0, 0, 0, 0};
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int task = std::stoi(m[1]);
        ASSERT_EQ(m[3].str()[0], 'a' + task);
        ASSERT_EQ(std::stoi(m[2]), next[task]++);
    }
    EXPECT_EQ(std::vector<int>(next, next + 4), std::vector<int>(4, 200));
}

TEST(CombineMsg, TimePrefixAndLiteralText) {
    setFixedTime(kFixedTime);
    EXPECT_EQ(combineMsg(true, "Start lumaport %s", Args{kVersion}),
              std::string("[2019-03-07 14:05:09] Start lumaport ") + kVersion);
    // Without the time prefix and with no arguments, a lone % stays literal text.
    EXPECT_EQ(combineMsg(false, "100%", {}), "100%");
    setFixedTime(std::nullopt);
}
