/*
 * Tests the instance procedures against a simulated cloud: entering and leaving migration mode,
 * describing the instance, reading its mode, and probing the network. A table test starts the
 * cloud with one instance per case and reloads the configuration for case i on instance i. It then
 * checks the request parameters that reached the cloud and what changed in the client
 * configuration.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudapi/cloud_api.h"
#include "config/state.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "procedures/instance.h"
#include "support/cloud_sim.h"
#include "support/program_dir.h"
#include "support/version.h"
#include "transport/http.h"

namespace lumaport::procedures {
namespace {

using testsupport::caseInstanceId;
using testsupport::CloudSim;
using testsupport::kInstanceId;
using testsupport::loadConfiguration;
using testsupport::ProgramDirTest;
using Lines = std::vector<std::string>;

// A Migrate record with no stage, state or result, which is the default for loadConfiguration
// here.
const char* const kFresh = R"({"Stage": "", "State": "", "Result": ""})";

class InstanceLive : public ProgramDirTest {
protected:
    void SetUp() override {
        ProgramDirTest::SetUp();
        // System facts reach the LiveMigrateInstance request. The space in "CentOS Linux" is
        // expected to arrive as "CentOS-Linux".
        inspect::gSysInfo = {{"SysInfo.OsType", "CentOS Linux"}, {"SysInfo.OsVersion", "7.9"}};
    }

    // Starts the cloud with the given command-line style arguments and loads one configuration for
    // the default instance.
    void startCloud(const Lines& args, int mode = 0, const char* migrate = kFresh) {
        sim_ = std::make_unique<CloudSim>(dir_, args);
        loadConfiguration(*sim_, mode, migrate);
    }

    // The run of case `index` of a table, on the cloud's `index`th instance.
    void configure(std::size_t index, int mode, const char* migrate = kFresh) {
        // The per-case checks below read the cloud's recorded calls after this reset and the
        // console after clearing it.
        sim_->reset();
        clearConsole();
        loadConfiguration(*sim_, mode, migrate, "", caseInstanceId(index));
    }

    // One --instance option for each state.
    static Lines instances(const Lines& states) {
        // For example, {"RUNNING", "STOPPED"} gives "--instance", id0 + ":RUNNING", "--instance",
        // id1 + ":STOPPED".
        Lines args;
        for (std::size_t i = 0; i < states.size(); ++i) {
            args.push_back("--instance");
            args.push_back(caseInstanceId(i) + ":" + states[i]);
        }
        return args;
    }

    std::unique_ptr<CloudSim> sim_;
};

// Modes 0 and 4 sync to the --ip address and modes 1 to 3 to the --lan-ip address. Every mode but
// 0 asks the cloud to skip its connectivity check.
TEST_F(InstanceLive, EnteringMigrationModeTakesTheAddressOfTheMode) {
    struct Case {
        int mode;
        bool ignoresConnectivity;
        const char* remoteIp;
    };
    const Case cases[] = {
        {0, false, "127.0.0.2"}, {1, true, "127.0.0.3"}, {2, true, "127.0.0.3"},
        {3, true, "127.0.0.3"},  {4, true, "127.0.0.2"},
    };
    Lines args = instances(Lines(std::size(cases), "RUNNING"));
    args.insert(args.end(), {"--ip", "127.0.0.2", "--lan-ip", "127.0.0.3"});
    sim_ = std::make_unique<CloudSim>(dir_, args);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.mode);
        configure(i, c.mode);
        liveMigrateInstance();
        ASSERT_EQ(sim_->actions(1), Lines{"LiveMigrateInstance"});
        const auto seen = sim_->requests();
        // "<absent>" is the value expected when the request does not carry the parameter at all.
        EXPECT_EQ(seen[0].param("IgnoreCheckNetworkConnectivity"), c.ignoresConnectivity ? "True" : "<absent>");
        EXPECT_EQ(seen[0].param("ClientVersion"), testsupport::kVersion);
        EXPECT_EQ(seen[0].param("InstanceId"), caseInstanceId(i));
        EXPECT_EQ(seen[0].param("SysInfo.OsType"), "CentOS-Linux");
        EXPECT_EQ(config::gClientConfig.getString("Client.Rsync.RemoteIp"), c.remoteIp);
        const std::string password = config::gClientConfig.getString("Client.Rsync.Password");
        // A fresh password is made for the transfer: it is neither empty nor the one the
        // configuration was loaded with.
        EXPECT_NE(password, "rsync-pass");
        EXPECT_FALSE(password.empty());
        // ClientVersion goes only into the request, never into the shared API configuration.
        EXPECT_FALSE(cloudapi::copyAPIConfig().contains("ClientVersion"));
    }
}

TEST_F(InstanceLive, SystemFactsOverrideOnlyTheMigrationRequest) {
    startCloud({"--instance", kInstanceId});
    // A Region among the system facts overrides the region of this one request. The shared API
    // configuration keeps "ap-guangzhou".
    inspect::gSysInfo["Region"] = "ap-shanghai";
    liveMigrateInstance();
    ASSERT_EQ(sim_->actions(1), Lines{"LiveMigrateInstance"});
    EXPECT_EQ(sim_->requests().at(0).param("Region"), "ap-shanghai");
    EXPECT_EQ(cloudapi::copyAPIConfig().at("Region"), "ap-guangzhou");
}

TEST_F(InstanceLive, RefusedMigrationModeEndsWithCodeThree) {
    startCloud({"--instance", kInstanceId + ":STOPPED"});
    sim_->failAction("LiveMigrateInstance");
    // A refused LiveMigrateInstance call ends the run with 3 after an error line.
    EXPECT_EQ(exitCodeOf([] { liveMigrateInstance(); }), 3);
    EXPECT_EQ(consoleLines().front(), "error: Call CloudAPI failed.");
    EXPECT_EQ(consoleLines().back(), "Exit.");
}

TEST_F(InstanceLive, LeavingMigrationModeReportsTheResult) {
    struct Case {
        const char* migrate;
        const char* sent;
    };
    // An empty result is sent as "fail", and "succ" is passed through. Either way it is also left
    // in the shared API configuration.
    const Case cases[] = {{R"({"Result": ""})", "fail"}, {R"({"Result": "succ"})", "succ"}};
    sim_ = std::make_unique<CloudSim>(dir_, instances(Lines(std::size(cases), "SERVICE_LIVE_MIGRATE")));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.migrate);
        configure(i, 0, c.migrate);
        // std::nullopt means leaving migration mode succeeded.
        EXPECT_EQ(exitLiveMigrateInstance(), std::nullopt);
        ASSERT_EQ(sim_->actions(1), Lines{"ExitLiveMigrateInstance"});
        EXPECT_EQ(sim_->requests()[0].param("MigrateResult"), c.sent);
        EXPECT_EQ(cloudapi::copyAPIConfig().at("MigrateResult"), c.sent);
    }
}

TEST_F(InstanceLive, FailedLeavingIsReportedToTheCaller) {
    startCloud({"--instance", kInstanceId + ":SERVICE_LIVE_MIGRATE"});
    sim_->failAction("ExitLiveMigrateInstance");
    // The failure comes back as an Error holding the action and the cloud's message, and the run
    // is not ended.
    EXPECT_EQ(exitLiveMigrateInstance(),
              Error{"Check CloudAPI[ExitLiveMigrateInstance] response failed: simulated failure"});
    EXPECT_EQ(consoleLines(), Lines{"error: Call CloudAPI failed."});
}

TEST_F(InstanceLive, DescribingAsksByTheListParameter) {
    startCloud({"--instance", kInstanceId + ":STOPPED"});
    auto described = describeInstances();
    ASSERT_TRUE(described.ok());
    ASSERT_TRUE(described.value.has_value());
    EXPECT_EQ(config::getString(*described.value, "InstanceState"), "STOPPED");
    ASSERT_EQ(sim_->actions(1), Lines{"DescribeInstances"});
    const auto seen = sim_->requests().at(0);
    // The instance goes out as the list parameter InstanceIds.0, not as InstanceId, although the
    // shared configuration holds it under InstanceId.
    EXPECT_EQ(seen.param("InstanceIds.0"), kInstanceId);
    EXPECT_FALSE(seen.has("InstanceId"));
    EXPECT_EQ(cloudapi::copyAPIConfig().at("InstanceId"), kInstanceId);
}

TEST_F(InstanceLive, MigrationModeFollowsTheDescribedState) {
    struct Case {
        const char* state;  // "" makes the describe call fail
        bool inMode;
        const char* stateSeen;
    };
    // A failed describe counts as being in migration mode with an empty state. An instance still
    // entering the mode does not count.
    const Case cases[] = {
        {"SERVICE_LIVE_MIGRATE", true, "SERVICE_LIVE_MIGRATE"},
        {"ENTER_SERVICE_LIVE_MIGRATE", false, "ENTER_SERVICE_LIVE_MIGRATE"},
        {"RUNNING", false, "RUNNING"},
        {"", true, ""},
    };
    Lines states;
    for (const auto& c : cases) {
        // A failed case still needs a valid instance, so it is registered as SERVICE_LIVE_MIGRATE.
        states.push_back(c.state[0] != '\0' ? c.state : "SERVICE_LIVE_MIGRATE");
    }
    sim_ = std::make_unique<CloudSim>(dir_, instances(states));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.state);
        configure(i, 0);
        if (c.state[0] == '\0') {
            sim_->failAction("DescribeInstances");
        }
        EXPECT_EQ(isServiceLiveMigrateMode(), std::make_pair(c.inMode, std::string(c.stateSeen)));
    }
    SCOPED_TRACE("unknown instance");
    // Index past the last case points at an instance the cloud does not know. Describing it
    // succeeds with no instance, and the mode reads as (false, "").
    configure(std::size(cases), 0);
    auto described = describeInstances();
    EXPECT_TRUE(described.ok());
    EXPECT_FALSE(described.value.has_value());
    EXPECT_EQ(isServiceLiveMigrateMode(), std::make_pair(false, std::string()));
}

TEST_F(InstanceLive, UnreachableCloudEndsWithCodeTwo) {
    // Nothing listens on this loopback address, so the probe fails at once.
    transport::setHostAddressesForTest({{cloudapi::kPublicApiHost, "127.0.0.251"}});
    // With the public API host pointed at a dead loopback address, checkNetwork ends the run with
    // 2.
    EXPECT_EQ(exitCodeOf([] { checkNetwork(); }), 2);
    // The override is cleared before the checks, so a failed expectation cannot leave it for later
    // tests.
    transport::setHostAddressesForTest({});
    EXPECT_EQ(consoleLines(), (Lines{"error: Check network failed: cannot call CloudAPI.", "Exit."}));
}

}  // namespace
}  // namespace lumaport::procedures
