/*
 * Tests the three remote stages with every outside call replaced by a lambda in stageCalls:
 * waiting for the instance to restart, preparing and initialising the rsync server, and
 * reconfiguring after the sync. Each stage polls at the cycle set in stageCalls until it succeeds,
 * reaches maxWait, or a stop arrives on its channel. Every stage then clears its own busy flag. A
 * failure goes to the replaced failedClean, which throws Exited, so the tests read the code: 4 for
 * waiting, 5 for initialising, 7 for reconfiguring.
 */
#include "procedures/remote.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "config/state.h"
#include "support/stage.h"

namespace lumaport::procedures {
namespace {

using lumaport::testsupport::Exited;
using lumaport::testsupport::sendWhen;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class RemoteStage : public lumaport::testsupport::StageTest {};

// The worker is asked only from the second cycle onward, so a ready worker gives two disk samples,
// one reference and one ask. The console shows a single status line, and the log wording "Start
// remote instance successfully." differs from the console's "Restart".
TEST_F(RemoteStage, WaitAsksFromTheSecondCycleAndReturnsWhenReady) {
    int asked = 0;
    int samples = 0;
    int references = 0;
    stageCalls().waitRemoteServer = [&]() -> Status {
        ++asked;
        return std::nullopt;
    };
    stageCalls().startDiskStat = [&] { ++references; };
    stageCalls().recordDiskStat = [&] { ++samples; };

    EXPECT_EQ(exitCodeOf(waitRemoteMachine), -1);

    EXPECT_EQ(asked, 1);
    EXPECT_EQ(samples, 2);  // one per cycle
    EXPECT_EQ(references, 1);
    EXPECT_FALSE(gWaitStage);
    EXPECT_EQ(console_.lines(),
              (Lines{"info: Restart remote instance...", "", "status: Used: 00:00:00 | Max Timeout: 00:00:02",
                     "info: Restart remote instance successfully."}));
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Restart remote instance...", "INFO: Start remote instance successfully."}));
}

TEST_F(RemoteStage, WaitGoesOnWhileTheWorkerIsNotReady) {
    int asked = 0;
    // Answers with a failure twice and succeeds on the third ask. The wait keeps polling through
    // failures, and the status line count is pinned at five.
    stageCalls().waitRemoteServer = [&]() -> Status { return ++asked < 3 ? fail("bad echo") : std::nullopt; };
    EXPECT_EQ(exitCodeOf(waitRemoteMachine), -1);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(console_.statusLines().size(), 5u);
}

// A fault thrown out of the worker call passes straight through the stage, yet the wait flag is
// still cleared.
TEST_F(RemoteStage, FaultWhileWaitingClearsTheStageFlag) {
    stageCalls().waitRemoteServer = []() -> Status {
        throw UnexpectedFault("interface conversion: Client.Rsync.RemoteIp is nil, not string");
    };
    EXPECT_THROW(waitRemoteMachine(), UnexpectedFault);
    EXPECT_FALSE(gWaitStage);
}

TEST_F(RemoteStage, InitSendsBothCommandsAndLogsTheResult) {
    std::int64_t timeout = 0;
    stageCalls().prepare = [] { return Result<config::Tree>::success({}); };
    // The 50 ms sleep keeps the command running across at least one cycle. The stage must pass a
    // 600 second timeout to it.
    stageCalls().initRemoteRsyncServer = [&](std::int64_t t) {
        timeout = t;
        std::this_thread::sleep_for(50ms);
        return Result<config::Tree>::success({});
    };

    EXPECT_EQ(exitCodeOf(initRemoteServer), -1);

    EXPECT_EQ(timeout, 600);
    EXPECT_FALSE(gInitStage);
    // A successful initialisation logs "receive: <nil>" before its success line.
    EXPECT_EQ(log_.lines(),
              (Lines{"INFO: Start preparing remote server...", "INFO: Prepare remote server successfully.",
                     "INFO: Start initializing remote server...", "INFO: receive: <nil>",
                     "INFO: Initialize remote server successfully."}));
    EXPECT_EQ(console_.messages(),
              (Lines{"info: Start preparing remote server...", "info: Prepare remote server successfully.",
                     "info: Start initializing remote server...", "info: Initialize remote server successfully."}));
}

// A failed prepare ends with 5 straight away: initialisation is never called and no status line is
// drawn.
TEST_F(RemoteStage, FailedPrepareEndsWithoutWaiting) {
    bool initialised = false;
    stageCalls().prepare = [] { return Result<config::Tree>::failure("http request failed"); };
    stageCalls().initRemoteRsyncServer = [&](std::int64_t) {
        initialised = true;
        return Result<config::Tree>::success({});
    };
    EXPECT_EQ(exitCodeOf(initRemoteServer), 5);
    EXPECT_FALSE(initialised);
    EXPECT_TRUE(console_.statusLines().empty());
    EXPECT_EQ(console_.messages(),
              (Lines{"info: Start preparing remote server...", "error: Prepare remote server failed."}));
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Start preparing remote server...", "INFO: Prepare remote server failed."}));
}

// Unlike initialisation, a successful reconfiguration logs no "receive:" line.
TEST_F(RemoteStage, AfterSyncSuccessLogsNoReceiveLine) {
    stageCalls().afterSync = [](std::int64_t) { return Result<config::Tree>::success({}); };
    EXPECT_EQ(exitCodeOf(afterSync), -1);
    EXPECT_FALSE(gAfterStage);
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Start reconfiguring remote instance...",
                                   "INFO: Reconfigure remote instance successfully."}));
    EXPECT_EQ(console_.messages(),
              (Lines{"info: Reconfigure remote instance...", "info: Reconfigure remote instance successfully."}));
}

// How each stage ends on a time-out, a stop message and a failed command.
struct EndCase {
    // Short label shown through SCOPED_TRACE.
    const char* name;
    // The stage function under test.
    void (*stage)();
    // The stage's busy flag, which must be false once the stage ends.
    std::atomic<bool>* flag;
    // The channel a stop for this stage is sent on.
    Channel<Error>* stop;
    const char* stopText;  // null: no stop is sent
    // The command returns the "no disk" error instead of success.
    bool commandFails;
    // The command hangs until the case releases it, so only a time-out or a stop can end the
    // stage.
    bool workerNeverAnswers;
    int code;
    // The last log lines the case expects, compared against the end of the log.
    Lines logTail;
    std::string consoleLast;
};

// For each stage, these cases expect the same code whatever the cause. Reconfiguration logs its
// failures as ERROR, while waiting and initialising log them as INFO. Stopping initialisation ends
// the console on a warning rather than an error.
TEST_F(RemoteStage, EndsWithItsCodeAndLines) {
    const Error rejected{"Check API[init_server] response failed: no disk."};
    const EndCase cases[] = {
        {"wait timeout",
         waitRemoteMachine,
         &gWaitStage,
         &gStopWaitChannel,
         nullptr,
         false,
         true,
         4,
         {"INFO: Restart remote instance failed."},
         "error: Restart remote instance failed."},
        {"wait stop",
         waitRemoteMachine,
         &gWaitStage,
         &gStopWaitChannel,
         "cancel waiting",
         false,
         true,
         4,
         {"INFO: receive: cancel waiting", "INFO: Cancelling waiting for remote instance to restart."},
         "error: Cancelling waiting for remote instance to restart."},
        {"init timeout",
         initRemoteServer,
         &gInitStage,
         &gStopInitChannel,
         nullptr,
         false,
         true,
         5,
         {"INFO: Initialize remote server failed."},
         "error: Initialize remote server failed."},
        {"init stop",
         initRemoteServer,
         &gInitStage,
         &gStopInitChannel,
         "cancel initializing",
         false,
         true,
         5,
         {"INFO: receive: cancel initializing", "INFO: Cancelling remote instance initialization."},
         "warn: Cancelling remote instance initialization."},
        {"init rejected",
         initRemoteServer,
         &gInitStage,
         &gStopInitChannel,
         nullptr,
         true,
         false,
         5,
         {"INFO: receive: " + rejected.text, "INFO: Initialize remote server failed."},
         "error: Initialize remote server failed."},
        {"after timeout",
         afterSync,
         &gAfterStage,
         &gStopAfterChannel,
         nullptr,
         false,
         true,
         7,
         {"ERROR: Reconfigure remote instance failed."},
         "error: Reconfigure remote instance failed."},
        {"after stop",
         afterSync,
         &gAfterStage,
         &gStopAfterChannel,
         "cancel reconfiguring",
         false,
         true,
         7,
         {"INFO: receive: cancel reconfiguring", "INFO: Cancelling remote instance reconfiguration."},
         "error: Cancelling remote instance reconfiguration."},
        {"after rejected",
         afterSync,
         &gAfterStage,
         &gStopAfterChannel,
         nullptr,
         true,
         false,
         7,
         {"ERROR: Reconfigure remote instance failed."},
         "error: Reconfigure remote instance failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lumaport::testsupport::ConsoleCapture console;
        lumaport::testsupport::LogCapture log;
        // The abandoned command outlives this case: it shares nothing on the
        // stack.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto command = [release, hang = c.workerNeverAnswers, fails = c.commandFails, rejected](std::int64_t) {
            while (hang && !*release) {
                std::this_thread::sleep_for(5ms);
            }
            return fails ? Result<config::Tree>{{}, rejected} : Result<config::Tree>::success({});
        };
        stageCalls().prepare = [] { return Result<config::Tree>::success({}); };
        stageCalls().initRemoteRsyncServer = command;
        stageCalls().afterSync = command;
        // Waiting never succeeds here, so the wait stage ends only by time-out or stop.
        stageCalls().waitRemoteServer = [] { return fail("http request failed"); };
        // With a stop to send, the limit is far away and the cycle a whole
        // second: the stop must still be taken at once.
        stageCalls().maxWait = c.stopText ? 60s : 300ms;
        stageCalls().cycle = c.stopText ? 1000ms : 20ms;
        std::thread stopper;
        // The stop is sent only once the stage has raised its flag, that is, once it is inside its
        // waiting loop.
        if (c.stopText) {
            stopper = sendWhen(*c.stop, c.stopText, [flag = c.flag] { return flag->load(); });
        }
        const auto begin = std::chrono::steady_clock::now();

        EXPECT_EQ(exitCodeOf(c.stage), c.code);

        if (c.stopText) {
            stopper.join();
            // Staying under 900 ms, below the one-second cycle, shows the stop ended the stage
            // without waiting for the next cycle.
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
        }
        *release = true;
        EXPECT_FALSE(*c.flag);
        const Lines lines = log.lines();
        ASSERT_GE(lines.size(), c.logTail.size());
        // Only the tail is compared, because the lines before it depend on how many cycles ran.
        EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.logTail.size()), lines.end()), c.logTail);
        EXPECT_EQ(console.messages().back(), c.consoleLast);
        std::this_thread::sleep_for(30ms);  // lets the abandoned command end
    }
}

// A fault inside the initialisation task must end the run from the task itself, with code 5 and
// the fault text on the console.
TEST_F(RemoteStage, FaultInTheInitialisationTaskEndsTheRunFromTheTask) {
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> taskCode{0};
    // The clean-up called from the task ends the process; here the task is
    // parked instead and the main loop runs into its time limit.
    stageCalls().failedClean = [&](int code) {
        // On the task's thread, the code is recorded and the thread never returns. The main thread
        // still throws to end its call.
        if (std::this_thread::get_id() != mainThread) {
            taskCode = code;
            for (;;) {
                std::this_thread::sleep_for(1h);
            }
        }
        throw Exited{code};
    };
    // The short limit makes the main loop end with its own clean-up soon after the task is parked.
    stageCalls().maxWait = 300ms;
    stageCalls().prepare = [] { return Result<config::Tree>::success({}); };
    stageCalls().initRemoteRsyncServer = [](std::int64_t) -> Result<config::Tree> {
        throw UnexpectedFault("interface conversion: Formart is number, not string");
    };

    EXPECT_EQ(exitCodeOf(initRemoteServer), 5);

    EXPECT_EQ(taskCode, 5);
    const Lines messages = console_.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "error: Initialize remote server failed: interface conversion: Formart is number, not string"),
              messages.end());
}

}  // namespace
}  // namespace lumaport::procedures
