#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "config/state.h"
#include "main/signals.h"
#include "support/stage.h"

namespace lumaport::run {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The real handler and task: installed once for this test binary.
class SignalLive : public lumaport::testsupport::StageTest {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, handleSignal);
    }
    // Waits until the log holds `count` lines.
    Lines logAfter(std::size_t count) {
        for (int i = 0; i < 200 && log_.lines().size() < count; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return log_.lines();
    }
};

TEST_F(SignalLive, HangupDoesNotEndTheProcess) {
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_EQ(logAfter(2), (Lines{"ERROR: Catch signal: hangup", "INFO: Receive hangup and just pass it."}));
}

TEST_F(SignalLive, SignalArrivingWhileTheTaskIsBusyIsDropped) {
    gSyncStage = true;
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    logAfter(2);  // the task now waits for the stage to take the message
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(100ms);
    const auto first = gStopSyncChannel.recvFor(2s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "cancel syncing");
    EXPECT_FALSE(gStopSyncChannel.recvFor(300ms));
    EXPECT_EQ(log_.lines(), (Lines{"ERROR: Catch signal: interrupt", "INFO: cancel syncing"}));
    gSyncStage = false;
}

}  // namespace
}  // namespace lumaport::run
