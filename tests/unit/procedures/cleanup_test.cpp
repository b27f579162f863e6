#include "procedures/cleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cleanup_test_cloud.h"
#include "cleanup_test_fixture.h"
#include "config/files.h"
#include "config/state.h"
#include "logging/console.h"
#include "process/lock.h"

namespace lumaport::procedures {
namespace {

using testsupport::caseInstanceId;
using testsupport::CloudSim;
using testsupport::Exited;
using testsupport::loadConfiguration;
using testsupport::ProgramDirTest;
using testsupport::readText;
using testsupport::writeText;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// A run in the program directory that holds the lock and has left a
// password file behind.
class CleanupTest : public ProgramDirTest {
protected:
    void SetUp() override {
        ProgramDirTest::SetUp();
        process::setLockPath(path("lumaport.lock").string());
        ASSERT_FALSE(logging::openLog(path("log").string()));
        startRun();
    }

    // What a run has left when its clean-up begins.
    void startRun() {
        if (!fs::exists(path("lumaport.lock"))) {
            ASSERT_TRUE(process::getLock());
        }
        writeText(path("pwd.txt"), "rsync-pass");
        writeText(path("client.json"), "{}");
        clearConsole();
    }
    void TearDown() override {
        process::releaseLock();
        ProgramDirTest::TearDown();
    }

    // One simulated cloud with an instance in each of `states`.
    void startCloud(const Lines& states) {
        Lines args;
        for (std::size_t i = 0; i < states.size(); ++i) {
            args.push_back("--instance");
            args.push_back(caseInstanceId(i) + ":" + states[i]);
        }
        sim_ = std::make_unique<CloudSim>(dir_, args);
    }

    // The run of case `index`, whose instance is the cloud's `index`th.
    // With `describeFails` every describe request is refused.
    void configure(std::size_t index, int mode, const char* migrate, bool describeFails) {
        startRun();
        sim_->reset();
        if (describeFails) {
            sim_->failAction("DescribeInstances");
        }
        loadConfiguration(*sim_, mode, migrate, "", caseInstanceId(index));
    }

    void expectLeftClean() {
        EXPECT_FALSE(fs::exists(path("lumaport.lock")));
        EXPECT_FALSE(fs::exists(path("pwd.txt")));
    }

    config::Tree written() { return config::decode(readText(path("client.json"))).value; }

    std::unique_ptr<CloudSim> sim_;
};

TEST_F(CleanupTest, StartupAndPreflightFailuresOnlyReleaseTheLock) {
    for (int code : {1, 2}) {
        SCOPED_TRACE(code);
        startRun();
        config::gClientConfig.replace(config::decode(R"({"Migrate": {"State": "x"}})").value);
        EXPECT_EQ(exitCodeOf([&] { failedClean(code); }), code);
        EXPECT_EQ(readText(path("client.json")), "{}");
        expectLeftClean();
        EXPECT_EQ(consoleLines(), Lines{"Exit."});
    }
}

class FailedCleanLive : public CleanupTest {};

TEST_F(FailedCleanLive, RecordsTheStateAndLeavesMigrationModeWhenDue) {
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
    Lines states;
    for (const auto& c : cases) {
        states.push_back(c.state.empty() ? "SERVICE_LIVE_MIGRATE" : c.state);
    }
    startCloud(states);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        configure(i, c.mode, c.migrate, c.state.empty());
        if (std::string(c.name).starts_with("SkipExit")) {
            config::gClientConfig.set("Client.Api.SkipExit", true);
        }
        gStoppedRsync = c.stoppedRsync;
        gSyncStage = c.syncStage;
        gLastProgress = 37;

        EXPECT_EQ(exitCodeOf([&] { failedClean(c.code); }), c.code);

        EXPECT_EQ(sim_->actions(c.actions.size()), c.actions);
        for (const auto& r : sim_->requests()) {
            if (r.action == "ExitLiveMigrateInstance") {
                EXPECT_EQ(r.param("MigrateResult"), "fail");
            }
        }
        EXPECT_EQ(consoleLines(), c.console);
        const config::Tree after = written();
        EXPECT_EQ(after.at("Migrate"), config::decode(c.migrateAfter).value);
        EXPECT_EQ(config::getString(after, "Client.Rsync.Password"), c.passwordAfter);
        EXPECT_EQ(config::getNumber(after, "Client.Rsync.Count"), c.countAfter);
        expectLeftClean();
    }
}

class ForceCleanLive : public CleanupTest {};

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
        configure(i, 1,
                  R"({"Stage": "stage2", "State": "File Transmission Stopped", "Result": "succ", "Progress": 55})",
                  c.state.empty());

        EXPECT_EQ(exitCodeOf([] { forceClean(); }), 0);

        EXPECT_EQ(sim_->actions(c.actions.size()), c.actions);
        EXPECT_EQ(consoleLines(), c.console);
        EXPECT_EQ(logLines(path("log")).back(), c.lastLog);
        const config::Tree after = written();
        EXPECT_EQ(after.at("Migrate"),
                  config::decode(R"({"Stage": "", "State": "", "Result": "fail", "Progress": 55})").value);
        EXPECT_EQ(config::getString(after, "Client.Rsync.Password"), "");
        EXPECT_EQ(config::getNumber(after, "Client.Rsync.Count"), 0);
        expectLeftClean();
    }
}

TEST_F(CleanupTest, ASecondCallerWaitsForTheFirstClean) {
    std::atomic<int> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    setExitHookForTest([&](int code) {
        if (entered++ == 0) {
            released.wait();
        }
        throw Exited{code};
    });
    auto clean = [](int code) {
        try {
            failedClean(code);
        } catch (const Exited&) {
        }
    };
    std::thread first(clean, 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (entered == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        clean(1);
        secondDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(entered.load(), 1);
    EXPECT_FALSE(secondDone.load());
    release.set_value();
    first.join();
    second.join();
    EXPECT_EQ(entered.load(), 2);
}

// These end a real process, so each runs in a fresh copy of the test program.
class FailedCleanExitLive : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FailedCleanExitLive, EndsTheProcessFromABackgroundThread) {
    EXPECT_EXIT(
        {
            logging::setConsoleWriter([](const std::string& text) { std::fputs(text.c_str(), stderr); });
            std::thread([] { failedClean(5); }).join();
        },
        ::testing::ExitedWithCode(5), "Exit\\.");
}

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
    EXPECT_FALSE(fs::exists(lock));
}

}  // namespace
}  // namespace lumaport::procedures
