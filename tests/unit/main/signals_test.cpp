/*
 * Tests onSignal, which logs each caught signal and then acts on it. A hangup is only logged.
 * Otherwise the signal goes as a stop message to the channel of a running stage, or ends the run
 * with code 8 when no stage flag is set. A send that waits on a stage that ends is given up and
 * offered to the stage running then.
 */
#include "main/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "config/state.h"
#include "support/stage.h"

namespace lumaport::run {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class SignalTask : public lumaport::testsupport::StageTest {};

TEST_F(SignalTask, HangupIsLoggedAndPassed) {
    // The sync stage is running, yet a hangup still sends it no stop.
    gSyncStage = true;
    EXPECT_EQ(exitCodeOf([] { onSignal(SIGHUP); }), -1);
    EXPECT_EQ(log_.lines(), (Lines{"ERROR: Catch signal: hangup", "INFO: Receive hangup and just pass it."}));
    EXPECT_FALSE(gStopSyncChannel.tryRecv());
}

TEST_F(SignalTask, BetweenStagesEndsTheRunWithEight) {
    // With no stage flag set, the signal ends the run with 8.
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
    // The multi-flag cases show sync winning over all other stages, and init winning over after.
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
        lumaport::testsupport::LogCapture log;
        for (auto* flag : c.set) {
            *flag = true;
        }
        // onSignal blocks until its stop message is taken, so it runs on its own thread while this
        // one receives.
        std::thread task([&] { onSignal(c.signo); });
        const auto message = c.channel->recvFor(2s);
        task.join();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->text, c.text);
        EXPECT_EQ(log.lines(), (Lines{std::string("ERROR: Catch signal: ") + c.name, std::string("INFO: ") + c.text}));
        // Flags are cleared so the next case starts with no stage running.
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
    // The stop is logged before it is offered to the waiting stage.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log_.lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(log_.lines(), (Lines{"ERROR: Catch signal: interrupt", "INFO: cancel waiting"}));
    // Init is flagged before wait is cleared, so the task never sees no stage running, which would
    // end the run with 8.
    gInitStage = true;
    gWaitStage = false;
    const auto message = gStopInitChannel.recvFor(2s);
    task.join();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text, "cancel initializing");
    EXPECT_EQ(log_.lines(),
              (Lines{"ERROR: Catch signal: interrupt", "INFO: cancel waiting", "INFO: cancel initializing"}));
}

}  // namespace
}  // namespace lumaport::run
