/*
 * Tests validateBeforeStartRunning against a simulated cloud. start() describes one target
 * instance to CloudSim and writes the user and client configuration; each case then runs the
 * check. Refused targets must end with exit code 2, the expected console and log lines, an
 * untouched client.json and a lone DescribeInstances call. Accepted targets must print nothing,
 * and a third test checks which size lines reach the log. Each loop resets the simulator and the
 * program folder between cases.
 */
#include "main/preflight.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../procedures/cleanup_test_cloud.h"
#include "../procedures/cleanup_test_fixture.h"
#include "config/json_encode.h"
#include "config/state.h"

namespace lumaport::run {
namespace {

using testsupport::CloudSim;
using testsupport::kInstanceId;
using testsupport::loadConfiguration;
using testsupport::ProgramDirTest;
using testsupport::readText;
using testsupport::writeText;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// A migration record with every field empty, so the run starts from scratch; kResumed differs only
// in its State, which lets a SERVICE_LIVE_MIGRATE target pass in mode 0.
const char* const kFresh = R"({"Stage": "", "State": "", "Result": ""})";
const char* const kResumed = R"({"Stage": "", "State": "File Transmission Stopped", "Result": ""})";

// What the cloud tells about the target.
struct Target {
    std::string state = "RUNNING";
    const char* publicIps = R"(["203.0.113.7"])";  // nullptr: the member is missing
    int dataDisks = 0;
    // Becomes SystemDisk.DiskSize; the size test expects it logged as GiB times 1048576, so 0.5
    // becomes 524288 and 1 becomes 1048576.
    double systemDiskGiB = 50;
};

class PreflightLive : public ProgramDirTest {
protected:
    void SetUp() override {
        ProgramDirTest::SetUp();
        // openLog returns a failure value, so a false result means the log opened.
        ASSERT_FALSE(logging::openLog(path("log").string()));
        // Reset on every SetUp, because the size test sets it per case and the loops call SetUp
        // again between cases.
        gFsSize = 0;
    }

    // `mountPoints` become user.json's DataDisks.
    void start(const Target& target, int mode, const char* migrate, const Lines& mountPoints = {},
               const std::string& id = kInstanceId) {
        config::Tree instance = {{"InstanceId", id},
                                 {"InstanceState", target.state},
                                 {"SystemDisk", {{"DiskSize", target.systemDiskGiB}}},
                                 {"DataDisks", config::Tree::array()}};
        // With nullptr the member is left out entirely; "[]" writes it as an empty array, and the
        // refusal cases test both.
        if (target.publicIps != nullptr) {
            instance["PublicIpAddresses"] = config::Tree::parse(target.publicIps);
        }
        for (int i = 0; i < target.dataDisks; ++i) {
            // Every target data disk is 50, whatever the user config lists.
            instance["DataDisks"].push_back({{"DiskSize", 50}});
        }
        writeText(path("instances.json"), config::encodeCompact(config::Tree::array({instance})));
        sim_ = std::make_unique<CloudSim>(dir_, Lines{"--instances-json", path("instances.json").string()});
        config::Tree disks = config::Tree::array();
        for (std::size_t i = 0; i < mountPoints.size(); ++i) {
            // Indexes count from 1, so two mount points give Index 1 and 2.
            disks.push_back({{"Index", i + 1}, {"Size", 50}, {"MountPoint", mountPoints[i]}});
        }
        // The disks are passed as an extra member appended to the user configuration text.
        loadConfiguration(*sim_, mode, migrate, R"(, "DataDisks": )" + config::encodeCompact(disks));
        // A snapshot of the loaded client config, which the refusal cases compare before and after
        // validation to prove that a refusal writes nothing.
        writeText(path("client.json"), config::encodeIndented(config::gClientConfig.copy()));
    }

    std::unique_ptr<CloudSim> sim_;
};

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
    const Case cases[] = {
        {"describing fails", {}, 0, kFresh, 0, {"error: Call CloudAPI failed.", "error: Call CloudAPI failed."},
         "[ERROR] Validate failed: cannot call cloud api."},
        {"unknown instance", {}, 0, kFresh, 0, {"error: Cannot find remote instance[ins-abcd1234]."},
         "[ERROR] Validate failed: cannot find remote instance ins-abcd1234."},
        {"state in lower case", {.state = "running"}, 0, kFresh, 0,
         {"error: The current remote instance state[running] does not allow migration."},
         "[ERROR] Validate failed: the state of remote instance is running."},
        {"migration mode without a resumed transfer", {.state = "SERVICE_LIVE_MIGRATE"}, 1, kFresh, 0,
         {"error: The current remote instance state[SERVICE_LIVE_MIGRATE] does not allow migration."},
         "[ERROR] Validate failed: the state of remote instance is SERVICE_LIVE_MIGRATE."},
        {"staged run whose target is only entering migration mode",
         {.state = "ENTER_SERVICE_LIVE_MIGRATE"}, 1, R"({"Stage": "stage1", "State": ""})", 0,
         {"error: The current remote instance state[ENTER_SERVICE_LIVE_MIGRATE] does not allow migration."},
         "[ERROR] Validate failed: the state of remote instance is ENTER_SERVICE_LIVE_MIGRATE."},
        {"no public address", {.publicIps = "[]"}, 0, kFresh, 0,
         {"error: The public ip address of the remote instance is null."},
         "[ERROR] Validate failed: the public ip address of the remote instance is null."},
        {"public addresses missing", {.publicIps = nullptr}, 0, kFresh, 0,
         {"error: The public ip address of the remote instance is null."},
         "[ERROR] Validate failed: the public ip address of the remote instance is null."},
        {"no data disk", {}, 0, kFresh, 2, {"error: No data disk attached on the remote machine."},
         "[ERROR] Validate failed: no data disk attached on the remote machine."},
        {"too few data disks", {.dataDisks = 1}, 0, kFresh, 2,
         {"error: The number of `DataDisks` does not match the number of data disks on the remote machine."},
         "[ERROR] Validate failed: the number of data disks on the remote instance is 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Each listed disk mounts dir_; for "unknown instance" the cloud lists a different id from
        // the configured one, so the lookup finds nothing.
        start(c.target, c.mode, c.migrate, Lines(static_cast<std::size_t>(c.userDisks), dir_.string()),
              name == "unknown instance" ? "ins-00000000" : kInstanceId);
        if (name == "describing fails") {
            // Makes DescribeInstances fail, which the console reports twice before exiting.
            sim_->failAction("DescribeInstances");
        }
        const std::string before = readText(path("client.json"));

        EXPECT_EQ(exitCodeOf([] { validateBeforeStartRunning(); }), 2);

        Lines console = c.console;
        // Every refusal ends its console output with this line.
        console.push_back("Exit.");
        EXPECT_EQ(consoleLines(), console);
        EXPECT_EQ(logLines(path("log")).back(), c.log);
        EXPECT_EQ(readText(path("client.json")), before);
        // Validation stops after describing the instance, whatever the reason for refusing.
        EXPECT_EQ(sim_->actions(1), Lines{"DescribeInstances"});

        sim_.reset();
        ProgramDirTest::TearDown();
        // Loop cases share one test, so teardown and SetUp give each case a fresh folder and log.
        SetUp();
    }
}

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
        {"staged run after stage 1", {.state = "SERVICE_LIVE_MIGRATE", .publicIps = "[]"}, 1,
         R"({"Stage": "stage1", "State": ""})", 0},
        {"staged run after stage 2", {.state = "SERVICE_LIVE_MIGRATE", .publicIps = "[]"}, 1,
         R"({"Stage": "stage2"})", 0},
        {"private route without public address", {.publicIps = nullptr}, 2, kFresh, 0},
        {"more data disks than listed", {.dataDisks = 3}, 0, kFresh, 2},
        {"no data disks listed", {.dataDisks = 0}, 3, kFresh, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Validation reads the exclude list, so an empty one must exist for a case to pass.
        writeText(path("rsync_excludes_linux.txt"), "");
        start(c.target, c.mode, c.migrate, Lines(static_cast<std::size_t>(c.userDisks), dir_.string()));
        validateBeforeStartRunning();
        // An empty console means the target was accepted; a refusal prints at least one line.
        EXPECT_EQ(consoleLines(), Lines{});
        sim_.reset();
        ProgramDirTest::TearDown();
        SetUp();
    }
}

TEST_F(PreflightLive, LogsTheSizesOfBothSides) {
    struct Case {
        double fsSize;
        double systemDiskGiB;
        Lines report;
    };
    const Case cases[] = {
        {100, 0.5,
         {"[INFO]  The size of data disk on the source machine is %d",
          "[INFO]  The size of system disk on the remote machine is 524288"}},
        {100, 1,
         {"[INFO]  The size of data disk on the source machine is %d",
          "[INFO]  The size of system disk on the remote machine is 1048576"}},
        {0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.systemDiskGiB);
        writeText(path("rsync_excludes_linux.txt"), "");
        const fs::path data = path("data");
        fs::create_directory(data);
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        // st_blocks counts 512-byte units; the expected size is KiB rounded up, so 8 blocks give
        // (4096 + 1023) / 1024 = 4.
        const std::string dataSize = std::to_string((st.st_blocks * 512 + 1023) / 1024);
        const std::string missing = path("missing").string();
        // The second mount point does not exist, so its size logs as 0 and then an error, while
        // checking goes on.
        start({.dataDisks = 2, .systemDiskGiB = c.systemDiskGiB}, 0, kFresh, {data.string(), missing});
        // Set after start() so the value is not reset by SetUp.
        gFsSize = c.fsSize;
        // Only lines written by this validation are compared.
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
        // The report lines appear only when gFsSize is non-zero, as the third case with no report
        // shows; the data size they show is the measured one, not gFsSize.
        for (std::string line : c.report) {
            if (auto at = line.find("%d"); at != std::string::npos) {
                line.replace(at, 2, dataSize);
            }
            expected.push_back(line);
        }
        EXPECT_EQ(sizes, expected);
        sim_.reset();
        ProgramDirTest::TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace lumaport::run
