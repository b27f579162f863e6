/*
 * Runs failedClean and forceClean against a simulated cloud and checks how each one ends. Each
 * table case runs on its own instance, whose state is fixed once when the cloud starts. Each case
 * then checks the exit code, the cloud calls, the console lines, and the Migrate record and rsync
 * fields written back. The last two tests end a real process, so they run in a child process
 * through EXPECT_EXIT.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/files.h"
#include "config/state.h"
#include "logging/console.h"
#include "procedures/cleanup.h"
#include "process/lock.h"
#include "support/cleanup.h"

namespace lumaport::procedures {
namespace {

using testsupport::CleanupTest;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

class FailedCleanLive : public CleanupTest {};

// For example, the first case has a stopped rsync during the sync stage. It expects only
// DescribeInstances and "Exit.", a State of "File Transmission Stopped" with Progress 37 taken
// from gLastProgress, and the password "rsync-pass" and count 3 left as they were. The second case
// cannot kill rsync, so it leaves Migrate fresh and clears the password and count.
TEST_F(FailedCleanLive, RecordsTheStateAndLeavesMigrationModeWhenDue) {
    // A case gives the code passed to failedClean and expected back, the mode and Migrate JSON it
    // is configured with, and the rsync and sync-stage flags. It also gives the cloud calls,
    // console lines, Migrate record, password and count expected afterwards.
    struct Case {
        const char* name;
        int code;
        int mode;
        std::string state;  // of the instance; "" makes describing it fail
        const char* migrate;
        bool stoppedRsync;
        bool syncStage;
        Lines actions;
        Lines console;
        const char* migrateAfter;
        const char* passwordAfter;
        int countAfter;
    };
    const char* fresh = R"({"Stage": "", "State": "", "Result": "", "Progress": 0})";
    const Lines describe = {"DescribeInstances"};
    const Lines describeAndLeave = {"DescribeInstances", "ExitLiveMigrateInstance"};
    const Lines left = {"Clean temporary data successfully.", "Migration failed.", "Exit."};
    // A failed transfer, SkipExit on an instance in migration mode, and a failed describe each end
    // with ExitLiveMigrateInstance and "Migration failed.". A running instance, or one still
    // entering the mode, is never asked to leave.
    const Case cases[] = {
        {"transfer stopped by the user",
         6,
         0,
         "SERVICE_LIVE_MIGRATE",
         fresh,
         true,
         true,
         describe,
         {"Exit."},
         R"({"Stage": "", "State": "File Transmission Stopped", "Result": "", "Progress": 37})",
         "rsync-pass",
         3},
        {"stop that could not kill rsync",
         6,
         0,
         "SERVICE_LIVE_MIGRATE",
         fresh,
         false,
         true,
         describe,
         {"Exit."},
         fresh,
         "",
         0},
        {"failed transfer", 6, 0, "SERVICE_LIVE_MIGRATE", fresh, false, false, describeAndLeave, left,
         R"({"Stage": "", "State": "", "Result": "fail", "Progress": 0})", "", 0},
        {"staged run failing in stage 1",
         5,
         1,
         "RUNNING",
         R"({"Stage": "stage1", "State": "", "Result": ""})",
         false,
         false,
         describe,
         {"warn: Please execute '--clean' option manually at gateway machine.", "Exit."},
         R"({"Stage": "stage2", "State": "", "Result": "fail", "Progress": 37})",
         "",
         0},
        {"SkipExit with the instance running", 4, 0, "RUNNING", fresh, false, false, describe, {"Exit."}, fresh, "", 0},
        {"SkipExit with the instance in migration mode", 5, 0, "SERVICE_LIVE_MIGRATE", fresh, false, false,
         describeAndLeave, left, R"({"Stage": "", "State": "", "Result": "fail", "Progress": 0})", "", 0},
        {"describing the instance fails",
         7,
         2,
         "",
         fresh,
         false,
         false,
         describeAndLeave,
         {"error: Call CloudAPI failed.", "Clean temporary data successfully.", "Migration failed.", "Exit."},
         R"({"Stage": "", "State": "", "Result": "fail", "Progress": 0})",
         "",
         0},
        {"instance entering migration mode",
         4,
         0,
         "ENTER_SERVICE_LIVE_MIGRATE",
         fresh,
         false,
         false,
         describeAndLeave,
         {"warn: The remote instance is entering migration mode.", "error: Call CloudAPI failed.",
          "error: Clean temporary data failed.", "warn: Please execute '--clean' option manually.", "Migration failed.",
          "Exit."},
         R"({"Stage": "", "State": "", "Result": "fail", "Progress": 0})",
         "",
         0},
    };
    // The cloud needs a real state for every instance, so a case whose describe must fail still
    // registers SERVICE_LIVE_MIGRATE. The failure itself comes from the last argument to
    // configure.
    Lines states;
    for (const auto& c : cases) {
        states.push_back(c.state.empty() ? "SERVICE_LIVE_MIGRATE" : c.state);
    }
    // The cloud starts once for the whole table; case i then works on the instance at index i.
    startCloud(states);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The last argument asks for describing the instance to fail when the case has no state.
        configure(i, c.mode, c.migrate, c.state.empty());
        // SkipExit cases are picked out by their name prefix and turn the flag on in the client
        // configuration.
        if (std::string(c.name).starts_with("SkipExit")) {
            config::gClientConfig.set("Client.Api.SkipExit", true);
        }
        gStoppedRsync = c.stoppedRsync;
        gSyncStage = c.syncStage;
        // Progress 37 is the value the stopped-transfer and stage 1 cases expect to see written
        // into Migrate.
        gLastProgress = 37;

        // failedClean must end the run with exactly the code it was given, whatever the instance
        // state.
        EXPECT_EQ(exitCodeOf([&] { failedClean(c.code); }), c.code);

        EXPECT_EQ(sim_->actions(c.actions.size()), c.actions);
        // Whenever failedClean leaves migration mode, it must report the migration as failed.
        for (const auto& r : sim_->requests()) {
            if (r.action == "ExitLiveMigrateInstance") {
                EXPECT_EQ(r.param("MigrateResult"), "fail");
            }
        }
        EXPECT_EQ(consoleLines(), c.console);
        // written() is what ended up on disk, so these checks cover the saved state, not only the
        // in-memory one.
        const config::Tree after = written();
        EXPECT_EQ(after.at("Migrate"), config::decode(c.migrateAfter).value);
        EXPECT_EQ(config::getString(after, "Client.Rsync.Password"), c.passwordAfter);
        EXPECT_EQ(config::getNumber(after, "Client.Rsync.Count"), c.countAfter);
        expectLeftClean();
    }
}

class ForceCleanLive : public CleanupTest {};

// Whatever the instance state, forceClean ends with 0. The Migrate record loses its stage, state
// and "succ" result and is marked "fail", while Progress 55 is kept. The rsync password and count
// are cleared.
TEST_F(ForceCleanLive, ResetsTheStateAndEndsWithZero) {
    struct Case {
        std::string state;  // "" makes describing the instance fail
        Lines actions;
        Lines console;
        std::string lastLog;
    };
    const Lines describe = {"DescribeInstances"};
    const Lines describeAndLeave = {"DescribeInstances", "ExitLiveMigrateInstance"};
    const Case cases[] = {
        {"SERVICE_LIVE_MIGRATE",
         describeAndLeave,
         {"Clean temporary data successfully."},
         "[INFO]  Clean temporary data successfully."},
        {"RUNNING", describe, {"Clean temporary data successfully."}, "[INFO]  Clean temporary data successfully."},
        {"",
         describeAndLeave,
         {"error: Call CloudAPI failed.", "Clean temporary data successfully."},
         "[INFO]  Clean temporary data successfully."},
        {"ENTER_SERVICE_LIVE_MIGRATE",
         describe,
         {"warn: The remote instance is entering migration mode.", "error: Clean temporary data failed.",
          "warn: Please execute '--clean' option manually."},
         "[ERROR] Clean temporary data failed."},
    };
    Lines states;
    for (const auto& c : cases) {
        states.push_back(c.state.empty() ? "SERVICE_LIVE_MIGRATE" : c.state);
    }
    startCloud(states);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.state);
        // Mode 1 with a Migrate record in stage2 and Result "succ" is the state that each case
        // must reset.
        configure(i, 1,
                  R"({"Stage": "stage2", "State": "File Transmission Stopped", "Result": "succ", "Progress": 55})",
                  c.state.empty());

        // Even the ENTER_SERVICE_LIVE_MIGRATE case, whose clean-up fails, still ends with 0.
        EXPECT_EQ(exitCodeOf([] { forceClean(); }), 0);

        EXPECT_EQ(sim_->actions(c.actions.size()), c.actions);
        EXPECT_EQ(consoleLines(), c.console);
        // Only the last log line is checked; a failed clean-up ends the log with an ERROR line.
        EXPECT_EQ(logLines(path("log")).back(), c.lastLog);
        const config::Tree after = written();
        EXPECT_EQ(after.at("Migrate"),
                  config::decode(R"({"Stage": "", "State": "", "Result": "fail", "Progress": 55})").value);
        EXPECT_EQ(config::getString(after, "Client.Rsync.Password"), "");
        EXPECT_EQ(config::getNumber(after, "Client.Rsync.Count"), 0);
        expectLeftClean();
    }
}

// After a release that failed, or SkipExit, the copy on that VM is
// complete and may go into service: the clean-up must not open the way for
// a run that formats it again.
TEST_F(ForceCleanLive, KeepsAFinishedMigrationRefusedAndSaysSo) {
    // Unlike the table above, Stage is empty and Result is "succ" with Progress 100. The expected
    // warning shows forceClean leaves this record untouched.
    startCloud({"SERVICE_LIVE_MIGRATE"});
    configure(0, 1, R"({"Stage": "", "State": "", "Result": "succ", "Progress": 100})", false);

    EXPECT_EQ(exitCodeOf([] { forceClean(); }), 0);

    EXPECT_EQ(consoleLines(),
              (Lines{"warn: The copy and its reconfiguration had completed: client.json keeps the finished migration, "
                     "so a default run stays refused until \"Result\" in \"Migrate\" is set to \"\" on purpose.",
                     "Clean temporary data successfully."}));
    // The finished record must come back from disk exactly as it was configured.
    EXPECT_EQ(written().at("Migrate"),
              config::decode(R"({"Stage": "", "State": "", "Result": "succ", "Progress": 100})").value);
    expectLeftClean();
}

// These end a real process, so each runs in a fresh copy of the test program.
class FailedCleanExitLive : public ::testing::Test {
protected:
    // The "threadsafe" style starts the test program afresh for the child instead of forking it as
    // it is, which is needed when the death statement starts its own thread.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// failedClean called from a thread other than main must still end the whole process with code 5.
// Console output goes to stderr so that EXPECT_EXIT can match "Exit.".
TEST_F(FailedCleanExitLive, EndsTheProcessFromABackgroundThread) {
    EXPECT_EXIT(
        {
            logging::setConsoleWriter([](const std::string& text) { std::fputs(text.c_str(), stderr); });
            std::thread([] { failedClean(5); }).join();
        },
        ::testing::ExitedWithCode(5), "Exit\\.");
}

// A stale lock file is removed first, so the child really creates it. The child ends only through
// failedClean(8) once it holds the lock and the file exists.
TEST_F(FailedCleanExitLive, BeforeTheConfigurationIsLoadedReleasesTheLockAndEndsWithEight) {
    const std::string lock = ::testing::TempDir() + "lumaport-exit-test.lock";
    std::remove(lock.c_str());
    EXPECT_EXIT(
        {
            logging::setConsoleWriter([](const std::string& text) { std::fputs(text.c_str(), stderr); });
            process::setLockPath(lock);
            if (process::getLock() && fs::exists(lock)) {
                failedClean(8);
            }
        },
        ::testing::ExitedWithCode(8), "Exit\\.");
    // This runs in the parent after the child has ended: its exit must have removed the lock file.
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace lumaport::procedures
