// A run in a program directory at the point where its clean-up begins, and
// the simulated cloud that the clean-up talks to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cloud_sim.h"
#include "config/files.h"
#include "config/tree.h"
#include "files.h"
#include "logging/log.h"
#include "process/lock.h"
#include "program_dir.h"

namespace lumaport::testsupport {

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
        if (!std::filesystem::exists(path("lumaport.lock"))) {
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
    void startCloud(const std::vector<std::string>& states) {
        std::vector<std::string> args;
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
        EXPECT_FALSE(std::filesystem::exists(path("lumaport.lock")));
        EXPECT_FALSE(std::filesystem::exists(path("pwd.txt")));
    }

    config::Tree written() { return config::decode(readText(path("client.json"))).value; }

    std::unique_ptr<CloudSim> sim_;
};

}  // namespace lumaport::testsupport
