/*
 * Runs the validation done before a start against a simulated cloud, and checks what it prints and
 * logs and what it leaves behind. startCloud writes one instance per case into a JSON file that
 * the simulator serves. configure points the run at a case's instance, sets its mode and Migrate
 * state, and writes client.json. Each test calls startCloud once, then configure and
 * validateBeforeStartRunning for each case in turn. Refusals must exit with code 2 and leave
 * client.json unchanged, and acceptances print nothing. Two further tests check where the capacity
 * warning appears and which sizes are logged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/json_encode.h"
#include "config/state.h"
#include "inspect/state.h"
#include "main/preflight.h"
#include "support/cloud_sim.h"
#include "support/program_dir.h"

namespace lumaport::run {
namespace {

using testsupport::caseInstanceId;
using testsupport::CloudSim;
using testsupport::loadConfiguration;
using testsupport::ProgramDirTest;
using testsupport::readText;
using testsupport::writeText;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// kFresh is the Migrate state of a run that has not started; kResumed carries a stopped file
// transmission in State.
const char* const kFresh = R"({"Stage": "", "State": "", "Result": ""})";
const char* const kResumed = R"({"Stage": "", "State": "File Transmission Stopped", "Result": ""})";

// What the cloud tells about the target.
struct Target {
    // The defaults make a target that every test can accept: running, with one public address, no
    // data disks and a 50 GiB system disk.
    std::string state = "RUNNING";
    const char* publicIps = R"(["203.0.113.7"])";  // nullptr: the member is missing
    int dataDisks = 0;
    double systemDiskGiB = 50;
};

class PreflightLive : public ProgramDirTest {
protected:
    void SetUp() override {
        ProgramDirTest::SetUp();
        // Each test logs to its own file, which the checks below read back.
        ASSERT_FALSE(logging::openLog(path("log").string()));
        // du measures only with the exclude list beside the program.
        writeText(path("rsync_excludes_linux.txt"), "");
        // The host's own mounts are not the case's.
        writeText(path("mountinfo"), "");
        // Mount points are read from this empty file instead of /proc/self/mountinfo. TearDown
        // restores the path because the global outlives the test.
        inspect::gMountInfoPath = path("mountinfo").string();
    }

    void TearDown() override {
        inspect::gMountInfoPath = "/proc/self/mountinfo";
        ProgramDirTest::TearDown();
    }

    // One simulated cloud that knows the target of every case.
    void startCloud(const std::vector<Target>& targets) {
        // The instance for case i gets the id caseInstanceId(i), so configure(i, ...) picks it
        // out. Each data disk is 50 GiB.
        config::Tree instances = config::Tree::array();
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const Target& t = targets[i];
            config::Tree instance = {{"InstanceId", caseInstanceId(i)},
                                     {"InstanceState", t.state},
                                     {"SystemDisk", {{"DiskSize", t.systemDiskGiB}}},
                                     {"DataDisks", config::Tree::array()}};
            if (t.publicIps != nullptr) {
                instance["PublicIpAddresses"] = config::Tree::parse(t.publicIps);
            }
            for (int d = 0; d < t.dataDisks; ++d) {
                instance["DataDisks"].push_back({{"DiskSize", 50}});
            }
            instances.push_back(instance);
        }
        writeText(path("instances.json"), config::encodeCompact(instances));
        // A new simulator replaces any earlier one and serves the instances from that file.
        sim_ = std::make_unique<CloudSim>(dir_, Lines{"--instances-json", path("instances.json").string()});
    }

    // The run of case `index`; `mountPoints` become user.json's DataDisks.
    void configure(std::size_t index, int mode, const char* migrate, const Lines& mountPoints) {
        // Resetting the simulator and clearing the console keep one case's checks free of the
        // previous case's calls and lines.
        sim_->reset();
        clearConsole();
        config::Tree disks = config::Tree::array();
        for (std::size_t i = 0; i < mountPoints.size(); ++i) {
            // Index counts from 1, and each listed disk is 50 GiB.
            disks.push_back({{"Index", i + 1}, {"Size", 50}, {"MountPoint", mountPoints[i]}});
        }
        loadConfiguration(*sim_, mode, migrate, R"(, "DataDisks": )" + config::encodeCompact(disks),
                          caseInstanceId(index));
        // client.json is written from the loaded configuration, so a test can compare it before
        // and after validation.
        writeText(path("client.json"), config::encodeIndented(config::gClientConfig.copy()));
    }

    std::unique_ptr<CloudSim> sim_;
};

// Each case gets target i, except the unknown instance, which asks for id 9999; startCloud lists
// no such id. A refusal must exit with code 2, print its lines and then Exit., end the log with
// the reason, leave client.json unchanged, and record DescribeInstances as the only action. State
// names are compared case-sensitively. A target that is only entering migration mode is refused
// even for a staged run past stage 1.
TEST_F(PreflightLive, RefusesATargetThatCannotTakeTheMigration) {
    struct Case {
        const char* name;
        Target target;
        int mode;
        const char* migrate;
        int userDisks;
        Lines console;
        std::string log;
    };
    const std::string unknown = "unknown instance";
    const std::string failing = "describing fails";
    const Case cases[] = {
        {"describing fails",
         {},
         0,
         kFresh,
         0,
         {"error: Call CloudAPI failed.", "error: Call CloudAPI failed."},
         "[ERROR] Validate failed: cannot call cloud api."},
        {"unknown instance",
         {},
         0,
         kFresh,
         0,
         {"error: Cannot find remote instance[ins-case9999]."},
         "[ERROR] Validate failed: cannot find remote instance ins-case9999."},
        {"state in lower case",
         {.state = "running"},
         0,
         kFresh,
         0,
         {"error: The current remote instance state[running] does not allow migration."},
         "[ERROR] Validate failed: the state of remote instance is running."},
        {"migration mode without a resumed transfer",
         {.state = "SERVICE_LIVE_MIGRATE"},
         1,
         kFresh,
         0,
         {"error: The current remote instance state[SERVICE_LIVE_MIGRATE] does not allow migration."},
         "[ERROR] Validate failed: the state of remote instance is SERVICE_LIVE_MIGRATE."},
        {"staged run whose target is only entering migration mode",
         {.state = "ENTER_SERVICE_LIVE_MIGRATE"},
         1,
         R"({"Stage": "stage1", "State": ""})",
         0,
         {"error: The current remote instance state[ENTER_SERVICE_LIVE_MIGRATE] does not allow migration."},
         "[ERROR] Validate failed: the state of remote instance is ENTER_SERVICE_LIVE_MIGRATE."},
        {"no public address",
         {.publicIps = "[]"},
         0,
         kFresh,
         0,
         {"error: The public ip address of the remote instance is null."},
         "[ERROR] Validate failed: the public ip address of the remote instance is null."},
        {"public addresses missing",
         {.publicIps = nullptr},
         0,
         kFresh,
         0,
         {"error: The public ip address of the remote instance is null."},
         "[ERROR] Validate failed: the public ip address of the remote instance is null."},
        {"no data disk",
         {},
         0,
         kFresh,
         2,
         {"error: No data disk attached on the remote machine."},
         "[ERROR] Validate failed: no data disk attached on the remote machine."},
        {"too few data disks",
         {.dataDisks = 1},
         0,
         kFresh,
         2,
         {"error: The number of `DataDisks` does not match the number of data disks on the remote machine."},
         "[ERROR] Validate failed: the number of data disks on the remote instance is 1."},
    };
    std::vector<Target> targets;
    for (const auto& c : cases) {
        targets.push_back(c.target);
    }
    startCloud(targets);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Every user disk points at the test directory, so only the number of disks matters to the
        // checks.
        configure(c.name == unknown ? 9999 : i, c.mode, c.migrate,
                  Lines(static_cast<std::size_t>(c.userDisks), dir_.string()));
        if (c.name == failing) {
            // Making the describe action fail turns the cloud call into an error, and the console
            // then shows that failure twice.
            sim_->failAction("DescribeInstances");
        }
        const std::string before = readText(path("client.json"));

        EXPECT_EQ(exitCodeOf([] { validateBeforeStartRunning(); }), 2);

        Lines console = c.console;
        console.push_back("Exit.");
        EXPECT_EQ(consoleLines(), console);
        EXPECT_EQ(logLines(path("log")).back(), c.log);
        EXPECT_EQ(readText(path("client.json")), before);
        EXPECT_EQ(sim_->actions(1), Lines{"DescribeInstances"});
    }
}

// Accepted cases cover a running or stopped target, and a target in migration mode when the run
// resumes a stopped transfer or is a staged run past stage 1 or 2. A staged run may also lack a
// public address, and so may mode 2. More target disks than listed disks is fine, and so is no
// disks on either side.
TEST_F(PreflightLive, AcceptsATargetThatCanTakeTheMigration) {
    struct Case {
        const char* name;
        Target target;
        int mode;
        const char* migrate;
        int userDisks;
    };
    const Case cases[] = {
        {"running", {}, 0, kFresh, 0},
        {"stopped", {.state = "STOPPED"}, 0, kFresh, 0},
        {"resumed transfer", {.state = "SERVICE_LIVE_MIGRATE"}, 0, kResumed, 0},
        {"staged run after stage 1",
         {.state = "SERVICE_LIVE_MIGRATE", .publicIps = "[]"},
         1,
         R"({"Stage": "stage1", "State": ""})",
         0},
        {"staged run after stage 2",
         {.state = "SERVICE_LIVE_MIGRATE", .publicIps = "[]"},
         1,
         R"({"Stage": "stage2"})",
         0},
        {"private route without public address", {.publicIps = nullptr}, 2, kFresh, 0},
        {"more data disks than listed", {.dataDisks = 3}, 0, kFresh, 2},
        {"no data disks listed", {.dataDisks = 0}, 3, kFresh, 0},
    };
    std::vector<Target> targets;
    for (const auto& c : cases) {
        targets.push_back(c.target);
    }
    startCloud(targets);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        configure(i, c.mode, c.migrate, Lines(static_cast<std::size_t>(c.userDisks), dir_.string()));
        validateBeforeStartRunning();
        EXPECT_EQ(consoleLines(), Lines{});
    }
}

// Only a run that copies this machine's files compares its disks with the
// target: stages 1 and 3 of the staged mode run on the gateway.
TEST_F(PreflightLive, WarnsAboutCapacityOnlyWhereThisMachineIsCopied) {
    struct Case {
        const char* name;
        int mode;
        const char* migrate;
        bool warned;
    };
    const Case cases[] = {
        {"online", 0, kFresh, true},
        {"private route", 2, kFresh, true},
        {"relay", 3, kFresh, true},
        {"proxy", 4, kFresh, true},
        {"stage 1", 1, kFresh, false},
        {"stage 2", 1, R"({"Stage": "stage1", "State": ""})", true},
        {"stage 3", 1, R"({"Stage": "stage2", "State": ""})", false},
    };
    std::vector<Target> targets;
    for (const auto& c : cases) {
        // Staged cases past the first stage need a target already in migration mode to get
        // through. Every target has a 1 GiB system disk.
        const bool staged = c.mode == 1 && std::string(c.migrate) != kFresh;
        targets.push_back({.state = staged ? "SERVICE_LIVE_MIGRATE" : "RUNNING",
                           .publicIps = R"(["203.0.113.7"])",
                           .systemDiskGiB = 1});
    }
    startCloud(targets);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        configure(i, c.mode, c.migrate, {});
        // gFsSize is in KiB: 4 × 1048576 KiB is 4 GiB, four times the target's system disk, so
        // every run that compares disks warns exactly once.
        gFsSize = 4 * 1048576.0;
        validateBeforeStartRunning();
        const Lines console = consoleLines();
        EXPECT_EQ(console.size(), c.warned ? 1u : 0u) << ::testing::PrintToString(console);
        if (c.warned && !console.empty()) {
            EXPECT_NE(console[0].find("The source uses 4.0 GiB but the target's system disk holds 1.0 GiB"),
                      std::string::npos)
                << console[0];
        }
    }
}

TEST_F(PreflightLive, LogsTheSizesOfBothSides) {
    struct Case {
        double fsSize;
        double systemDiskGiB;
        const char* systemDiskKiB;  // nullptr: no size report
    };
    // System disk sizes in GiB are logged in KiB, so 0.5 GiB gives 0.5 × 1048576 = 524288. A
    // source size of 0 leaves out the comparison, and with it the last two size lines.
    const Case cases[] = {{100, 0.5, "524288"}, {100, 1, "1048576"}, {0, 1, nullptr}};
    const fs::path data = path("data");
    fs::create_directory(data);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The empty directory's expected size in KiB is its allocated 512-byte blocks rounded up to
    // KiB. For example, 8 blocks are 4096 bytes and read as 4.
    const std::string dataSize = std::to_string((st.st_blocks * 512 + 1023) / 1024);
    // A mount point that does not exist is sized as 0 and logs a failure, yet the later size lines
    // still follow.
    const std::string missing = path("missing").string();
    std::vector<Target> targets;
    for (const auto& c : cases) {
        targets.push_back({.dataDisks = 2, .systemDiskGiB = c.systemDiskGiB});
    }
    startCloud(targets);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.systemDiskGiB);
        configure(i, 0, kFresh, {data.string(), missing});
        gFsSize = c.fsSize;
        // Only the lines this case's validation adds to the log are compared.
        const auto before = logLines(path("log")).size();

        validateBeforeStartRunning();

        const auto log = logLines(path("log"));
        Lines sizes;
        for (auto it = log.begin() + static_cast<long>(before); it != log.end(); ++it) {
            if (it->find("size") != std::string::npos) {
                sizes.push_back(*it);
            }
        }
        Lines expected = {
            "[INFO]  The size of fs[" + data.string() + "] is " + dataSize,
            "[INFO]  The size of fs[" + missing + "] is 0",
            "[ERROR] Validate failed: get size of file system " + missing + " failed: get size of file system failed",
        };
        if (c.systemDiskKiB != nullptr) {
            expected.push_back("[INFO]  The size of data disk on the source machine is " + dataSize);
            expected.push_back(std::string("[INFO]  The size of system disk on the remote machine is ") +
                               c.systemDiskKiB);
        }
        EXPECT_EQ(sizes, expected);
    }
}

}  // namespace
}  // namespace lumaport::run
