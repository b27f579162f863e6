/*
 * Drives the sync stage against scripted hooks and checks the progress output, exit codes, log
 * lines and shared flags it leaves behind. Each test replaces stageCalls().transmittedSize, which
 * answers the stage's size questions, and stageCalls().syncFile, which plays the transfer.
 * ScriptedTransfer ties the two together so that the transfer ends only after every scripted
 * answer has been used. The stop tests run a second thread that sends "cancel syncing" on
 * gStopSyncChannel once gSyncStage turns true, and a pass that answers the stage's "kill rsync" on
 * gStopRsyncChannel. Between steps they read gFsSize, gLastProgress, gSyncStage and gStoppedRsync.
 */
#include "procedures/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "config/state.h"
#include "record/state.h"
#include "support/stage.h"

namespace lumaport::procedures {
namespace {

using lumaport::testsupport::ConsoleCapture;
using lumaport::testsupport::LogCapture;
using lumaport::testsupport::sendWhen;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Reply = Result<config::Tree>;

// The message is passed as a tree value. Text such as "555.5" is parsed as a count, while a number
// such as amount(55) makes getTransmittedSize throw UnexpectedFault (see TransmittedSizeErrors).
Reply amount(const config::Tree& message) {
    return Reply::success(config::Tree{{"Status", "SUCCESS"}, {"Message", message}});
}
// A failed call. getTransmittedSize logs "ERROR: Call API[transmitted_size] failed: ..." and
// returns this error with a value of 0.
const Reply kNoAnswer = Reply::failure("http request failed");

// The worker answers the size questions in the given order (the last answer
// repeats); the transfer ends once every answer has been given.
class ScriptedTransfer {
public:
    explicit ScriptedTransfer(std::vector<Reply> answers) : answers_(std::move(answers)) {
        // Runs on the stage's questioning side. It counts each question under mu_ and wakes
        // syncFile, which waits for the count to reach the number of answers.
        stageCalls().transmittedSize = [this] {
            std::lock_guard lock(mu_);
            // The index is clamped, so with three answers the fourth and fifth questions both get
            // answers_[2]. The answer list must not be empty, since size() - 1 is the upper bound.
            const Reply reply = answers_[std::min(asked_, answers_.size() - 1)];
            ++asked_;
            cv_.notify_all();
            return reply;
        };
        // Both lambdas capture this, so the object has to outlive the sync call that uses them.
        stageCalls().syncFile = [this]() -> Status {
            std::unique_lock lock(mu_);
            // If the stage stops asking before every answer is used, the 5 s wait runs out and the
            // pass fails. The test then fails instead of hanging.
            if (!cv_.wait_for(lock, 5s, [this] { return asked_ >= answers_.size(); })) {
                return fail("transfer never finished");
            }
            return std::nullopt;
        };
    }

private:
    // Guards asked_, which the question side writes and the transfer side reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> answers_;
    std::size_t asked_ = 0;
};

// Keeps only status lines drawn as a bar, "[###  ] NN% | hh:mm:ss", and returns their per cents in
// order. Elapsed-time lines such as "Used: ..." are skipped.
std::vector<int> barPercentages(const ConsoleCapture& console) {
    std::vector<int> out;
    static const std::regex bar(R"(^\[[# ]*\] (\d+)% \| \d\d:\d\d:\d\d$)");
    for (const auto& line : console.statusLines()) {
        std::smatch m;
        if (std::regex_match(line, m, bar)) {
            out.push_back(std::stoi(m[1]));
        }
    }
    return out;
}

class SyncStage : public lumaport::testsupport::StageTest {
protected:
    void SetUp() override {
        StageTest::SetUp();
        // Shortens the stage's cycle so the scripted answers are used up within milliseconds.
        stageCalls().cycle = 30ms;
    }
};

// With gFsSize 1000, the "counts" case turns 555.5 into 55 %. The zero answers "0" and "abc" add
// no bar, 2000 is held at 99, and the end draws 100. The "resumed" case starts from gLastProgress
// 40, so 100 (10 %) draws 40, 420 draws 42, and 300 (30 %) redraws 42 instead of falling.
TEST_F(SyncStage, ProgressBarNeverMovesBackwardsAndEndsAtHundred) {
    struct Case {
        const char* name;
        int lastProgress;
        std::vector<Reply> answers;  // the first answers the probe
        std::vector<int> bars;
    };
    const Case cases[] = {
        {"counts", 0, {amount("1"), amount("\n555.5\n"), amount("0"), amount("abc"), amount("2000")}, {55, 99, 100}},
        {"resumed", 40, {amount("1"), amount("100"), amount("420"), amount("300")}, {40, 42, 42, 100}},
        {"failed question draws nothing", 0, {amount("1"), amount("700"), kNoAnswer, amount("800")}, {70, 80, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        gFsSize = 1000;
        gLastProgress = c.lastProgress;
        ScriptedTransfer transfer(c.answers);

        // -1 is the code every successful run in this file gives; failed runs give 6.
        EXPECT_EQ(exitCodeOf(sync), -1);

        EXPECT_EQ(barPercentages(console), c.bars);
        EXPECT_EQ(gLastProgress, 100);
        EXPECT_FALSE(gSyncStage);
        EXPECT_EQ(console.messages(), (Lines{"info: Transmitting files...", "info: Transmit files successfully."}));
    }
}

TEST_F(SyncStage, ElapsedTimeInsteadOfBarWhenSizeUnknown) {
    struct Case {
        const char* name;
        double fsSize;
        std::vector<Reply> answers;
    };
    const Case cases[] = {
        {"no size", 0, {amount("1"), amount("500"), amount("600")}},
        {"first question failed", 1000, {kNoAnswer, amount("500"), amount("600")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        gFsSize = c.fsSize;
        // Clears the status record so that progress starts unset. Setting the sync stage is what
        // lets the check below see whether the stage writes a per cent.
        record::status().reset();
        record::status().setStage(record::RunStage::sync);
        ScriptedTransfer transfer(c.answers);
        // Without the bar no further question is asked, and status.json
        // shows no per cent either.
        std::optional<int> progressDuring = -1;
        // Replaces the scripted syncFile with a fixed 150 ms pass, so the transfer no longer waits
        // for the answers. The scripted transmittedSize stays in place.
        stageCalls().syncFile = [&progressDuring]() -> Status {
            std::this_thread::sleep_for(150ms);
            progressDuring = record::status().fields().progress;
            return std::nullopt;
        };

        EXPECT_EQ(exitCodeOf(sync), -1);
        EXPECT_FALSE(progressDuring.has_value()) << *progressDuring;
        EXPECT_EQ(record::status().fields().progress, 100);
        record::status().reset();

        EXPECT_TRUE(barPercentages(console).empty());
        EXPECT_FALSE(console.statusLines().empty());
        for (const auto& line : console.statusLines()) {
            // The run lasts well under a second, so every elapsed-time line reads zero.
            EXPECT_EQ(line, "Used: 00:00:00 | Please wait...");
        }
        EXPECT_EQ(gLastProgress, 0);
    }
}

TEST_F(SyncStage, SuccessClearsThePasswordInTheTree) {
    ScriptedTransfer transfer({amount("1")});
    EXPECT_EQ(exitCodeOf(sync), -1);
    EXPECT_EQ(config::gClientConfig.getString("Client.Rsync.Password"), "");
    // A successful pass is logged as "<nil>".
    EXPECT_EQ(log_.lines(), (Lines{"INFO: receive: <nil>"}));
}

// A pass that fails and a pass that throws both end with 6. The thrown fault is caught and logged,
// unlike a fault in the size answer (see FaultInTheWorkersAnswerEndsTheStage).
TEST_F(SyncStage, FailedOrFaultedTransferEndsWithSix) {
    struct Case {
        const char* name;
        std::function<Status()> syncFile;
        Lines log;
    };
    const Case cases[] = {
        {"failed pass",
         [] { return fail("exception raised from `rsync`"); },
         {"INFO: receive: exception raised from `rsync`", "ERROR: Files transmission failed."}},
        {"fault",
         []() -> Status { throw UnexpectedFault("interface conversion: Scripts is nil, not object"); },
         {"ERROR: Transmit files failed: interface conversion: Scripts is nil, not object",
          "INFO: receive: transmit files failed", "ERROR: Files transmission failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        LogCapture log;
        // Every size question fails here, so no bar is drawn.
        stageCalls().transmittedSize = [] { return kNoAnswer; };
        stageCalls().syncFile = c.syncFile;

        EXPECT_EQ(exitCodeOf(sync), 6);

        EXPECT_FALSE(gSyncStage);
        EXPECT_FALSE(gStoppedRsync);
        Lines lines = log.lines();
        // The number of size-error lines depends on timing, so they are removed before the log is
        // compared.
        lines.erase(
            std::remove(lines.begin(), lines.end(), "ERROR: Call API[transmitted_size] failed: http request failed"),
            lines.end());
        EXPECT_EQ(lines, c.log);
        EXPECT_EQ(console.messages().back(), "error: Files transmission failed.");
    }
}

// A transfer runner that takes "kill rsync" while its pass runs, answers
// with `killError`, and then ends with "rsync stopped".
Status stoppablePass(Status killError) {
    // Waits up to 5 s for the stage's kill request. It replies with killError, or with a default
    // Error when none was given.
    auto request = gStopRsyncChannel.recvFor(5s);
    if (!request) {
        return fail("no stop request came");
    }
    EXPECT_EQ(request->text, "kill rsync");
    gStopRsyncChannel.sendFor(killError.value_or(Error{}), 2s);
    if (killError) {
        std::this_thread::sleep_for(5s);  // rsync goes on; the run ends first
    }
    return fail("rsync stopped");
}

TEST_F(SyncStage, StopRequestStopsThePassAndKeepsTheStageFlag) {
    stageCalls().transmittedSize = [] { return kNoAnswer; };
    stageCalls().syncFile = [] { return stoppablePass(std::nullopt); };
    // The cancel is sent only once gSyncStage is set, that is, while the stage is running.
    std::thread user = sendWhen(gStopSyncChannel, "cancel syncing", [] { return gSyncStage.load(); });

    EXPECT_EQ(exitCodeOf(sync), 6);
    user.join();

    // A user stop leaves gSyncStage set and marks gStoppedRsync.
    EXPECT_TRUE(gSyncStage);
    EXPECT_TRUE(gStoppedRsync);
    Lines lines = log_.lines();
    lines.erase(
        std::remove(lines.begin(), lines.end(), "ERROR: Call API[transmitted_size] failed: http request failed"),
        lines.end());
    // In order, the log shows the user's cancel, the kill reply, and the pass's own result.
    EXPECT_EQ(lines, (Lines{"INFO: receive: cancel syncing", "INFO: receive: <nil>", "INFO: receive: rsync stopped",
                            "INFO: Files transmission stopped."}));
    EXPECT_EQ(console_.messages(), (Lines{"info: Transmitting files...", "warn: Stopping files transmission.",
                                          "warn: Files transmission stopped."}));
}

TEST_F(SyncStage, FailedKillEndsWithSixAndKeepsTheStageFlag) {
    stageCalls().transmittedSize = [] { return kNoAnswer; };
    stageCalls().syncFile = [] { return stoppablePass(Error{"operation not permitted"}); };
    std::thread user = sendWhen(gStopSyncChannel, "cancel syncing", [] { return gSyncStage.load(); });

    EXPECT_EQ(exitCodeOf(sync), 6);
    user.join();

    EXPECT_TRUE(gSyncStage);
    EXPECT_FALSE(gStoppedRsync);
    const Lines lines = log_.lines();
    // Only the last two lines are compared, because the size-error lines before them vary with
    // timing.
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
              (Lines{"INFO: receive: operation not permitted", "ERROR: Kill `rsync` failed: operation not permitted"}));
    EXPECT_EQ(console_.messages().back(), "warn: Stopping files transmission.");
}

// After the last pass no rsync runs that could take the request: the stage
// finishes with the transfer's result instead of waiting for ever.
TEST_F(SyncStage, StopAfterTheLastPassFinishesWithTheTransferResult) {
    struct Case {
        const char* name;
        Status result;
        int code;
    };
    const Case cases[] = {
        {"copy complete", std::nullopt, -1},
        {"post-script then failure", Error{"exception raised from `rsync`"}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stopTaken{false};
        stageCalls().transmittedSize = [] { return kNoAnswer; };
        // Plays a closing hook script that runs after the last pass. It waits up to 3 s for the
        // stop to be taken, then 100 ms more, and returns the case's result.
        stageCalls().syncFile = [&]() -> Status {
            // The closing hook script: no rsync runs any more.
            const auto deadline = std::chrono::steady_clock::now() + 3s;
            while (!stopTaken && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(100ms);
            return c.result;
        };
        std::thread user([&] {
            while (!gSyncStage) {
                std::this_thread::sleep_for(5ms);
            }
            // sendFor reports whether the stage took the message within 2 s. The stage must still
            // receive on this channel after its last pass.
            stopTaken = gStopSyncChannel.sendFor(Error{"cancel syncing"}, 2s);
        });

        EXPECT_EQ(exitCodeOf(sync), c.code);
        user.join();
        EXPECT_TRUE(stopTaken);
        EXPECT_FALSE(gStoppedRsync);
        // The flag can stay set after a stop. It is cleared here, or the next case's user thread
        // would send before that run's stage had started.
        gSyncStage = false;
    }
}

TEST_F(SyncStage, FaultInTheWorkersAnswerEndsTheStage) {
    gFsSize = 1000;
    // A bare number as the message makes getTransmittedSize throw. The 100 ms pass keeps the
    // transfer running while that happens.
    stageCalls().transmittedSize = [] { return amount(55); };
    stageCalls().syncFile = []() -> Status {
        std::this_thread::sleep_for(100ms);
        return std::nullopt;
    };
    EXPECT_THROW(sync(), UnexpectedFault);
    EXPECT_FALSE(gSyncStage);
}

// rsync leads its own process group: a fault that ends the run must end
// it too, and let the transfer task run its post-script before going on.
// That is no stop by the user, so the migration is not kept resumable.
TEST_F(SyncStage, AFaultOnTheMainTaskEndsTheRunningRsyncAndWaitsForTheTransfer) {
    gFsSize = 1000;
    std::atomic<bool> killed{false};
    std::atomic<bool> postScriptRan{false};
    std::atomic<bool> stageDuringWait{false};
    stageCalls().transmittedSize = [] { return amount(55); };
    // Acts as the rsync runner. It takes the kill, marks gStoppedRsync, replies, and then runs a
    // 200 ms post-script before reporting the stop.
    stageCalls().syncFile = [&]() -> Status {
        if (auto request = gStopRsyncChannel.recvFor(5s)) {
            killed = request->text == "kill rsync";
            gStoppedRsync = true;  // as the runner does after its kill
            gStopRsyncChannel.sendFor(Error{}, 2s);
        }
        std::this_thread::sleep_for(200ms);
        // A Ctrl-C now goes to the stage, which takes it once the wait is
        // over, not to a clean-up that would keep the kill's mark.
        stageDuringWait = gSyncStage.load();
        postScriptRan = true;
        return fail("rsync stopped");
    };
    // The fault reaches the caller only after the kill and the post-script. gSyncStage is held
    // during the wait and cleared afterwards, and gStoppedRsync is cleared too, so the run is not
    // kept resumable.
    EXPECT_THROW(sync(), UnexpectedFault);
    EXPECT_TRUE(killed);
    EXPECT_TRUE(postScriptRan);
    EXPECT_TRUE(stageDuringWait);
    EXPECT_FALSE(gSyncStage);
    EXPECT_FALSE(gStoppedRsync);
    const auto lines = console_.textLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warn: Ending the transfer after a fault: waiting for rsync to stop and for the post-script "
                        "(up to 5.5 minutes)."),
              lines.end());
}

TEST_F(SyncStage, TransmittedSizeReadsTheWorkersCount) {
    struct Case {
        config::Tree message;
        double value;
    };
    // Leading and trailing newlines are dropped, but spaces are not. Values that do not parse,
    // "nan", "inf" and "" all give 0, "1e3" gives 1000, and a negative value passes through.
    const Case cases[] = {
        {"123.5\n", 123.5}, {"\n\n42\n", 42}, {"0", 0},   {"0\n", 0}, {"1e3", 1000}, {"abc", 0},
        {" 12", 0},         {"12 ", 0},       {"nan", 0}, {"inf", 0}, {"", 0},       {"-5", -5},
    };
    for (const auto& c : cases) {
        // Each case is traced by its message tree's dump.
        SCOPED_TRACE(c.message.dump());
        stageCalls().transmittedSize = [&] { return amount(c.message); };
        const auto got = getTransmittedSize();
        EXPECT_TRUE(got.ok());
        EXPECT_EQ(got.value, c.value);
    }
}

TEST_F(SyncStage, TransmittedSizeErrors) {
    stageCalls().transmittedSize = [] { return kNoAnswer; };
    const auto got = getTransmittedSize();
    // The error is passed up unchanged, with a value of 0, and the call is logged once.
    EXPECT_EQ(got.err, Error{"http request failed"});
    EXPECT_EQ(got.value, 0);
    EXPECT_EQ(log_.lines(), (Lines{"ERROR: Call API[transmitted_size] failed: http request failed"}));

    stageCalls().transmittedSize = [] { return amount(12); };
    EXPECT_THROW(getTransmittedSize(), UnexpectedFault);
}

}  // namespace
}  // namespace lumaport::procedures
