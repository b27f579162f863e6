#include "main/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../procedures/remote_fixture.h"
#include "config/state.h"

namespace lumaport::run {
namespace {

using lumaport::stagetest::Exited;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class SignalTask : public lumaport::stagetest::StageTest {};

TEST_F(SignalTask, HangupIsLoggedAndPassed) {
    gSyncStage = true;
    EXPECT_EQ(exitCodeOf([] { onSignal(SIGHUP); }), -1);
    EXPECT_EQ(log_.lines(), (Lines{"ERROR: Catch signal: hangup", "INFO: Receive hangup and just pass it."}));
    EXPECT_FALSE(gStopSyncChannel.tryRecv());
}

TEST_F(SignalTask, BetweenStagesEndsTheRunWithEight) {
    EXPECT_EQ(exitCodeOf([] { onSignal(SIGINT); }), 8);
    EXPECT_EQ(log_.lines(), (Lines{"ERROR: Catch signal: interrupt", "INFO: process killed"}));
}

TEST_F(SignalTask, StopGoesToTheFirstRunningStage) {
    struct Case {
        int signo;
        std::vector<std::atomic<bool>*> set;
        Channel<Error>* channel;
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {SIGINT, {&gWaitStage}, &gStopWaitChannel, "cancel waiting", "interrupt"},
        {SIGTERM, {&gInitStage}, &gStopInitChannel, "cancel initializing", "terminated"},
        {SIGQUIT, {&gAfterStage}, &gStopAfterChannel, "cancel reconfiguring", "quit"},
        {SIGINT,
         {&gSyncStage, &gWaitStage, &gInitStage, &gAfterStage},
         &gStopSyncChannel,
         "cancel syncing",
         "interrupt"},
        {SIGINT, {&gInitStage, &gAfterStage}, &gStopInitChannel, "cancel initializing", "interrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        lumaport::stagetest::LogCapture log;
        for (auto* flag : c.set) {
            *flag = true;
        }
        std::thread task([&] { onSignal(c.signo); });
        const auto message = c.channel->recvFor(2s);
        task.join();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text, c.text);
        EXPECT_EQ(log.lines(), (Lines{std::string("ERROR: Catch signal: ") + c.name, std::string("INFO: ") + c.text}));
        for (auto* flag : c.set) {
            *flag = false;
        }
    }
}

// A stage that ends before taking its stop message does not hold the
// signal task: the signal then goes to the stage running now.
TEST_F(SignalTask, GivesUpTheSendOnceTheStageHasEnded) {
    gWaitStage = true;
    std::thread task([] { onSignal(SIGINT); });
    std::this_thread::sleep_for(100ms);
    gInitStage = true;
    gWaitStage = false;
    const auto message = gStopInitChannel.recvFor(2s);
    task.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "cancel initializing");
    EXPECT_EQ(log_.lines(),
              (Lines{"ERROR: Catch signal: interrupt", "INFO: cancel waiting", "INFO: cancel initializing"}));
}

// The real handler and task: installed once for this test binary.
class SignalLive : public lumaport::stagetest::StageTest {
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
