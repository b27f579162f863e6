/*
 * Exercises the online workflow defaultNetMode and the staged workflow intranetMode1 with their
 * steps replaced by recorders. The Workflow fixture fills workflowSteps() with lambdas that add
 * their names to calls_, keep each tree handed to writeClientConfig in written_, and let a test
 * choose what leaving the instance returns; it seeds gClientConfig with a fresh migration, and
 * TearDown restores the steps. Each test sets members of client.json, runs a workflow through
 * exitCodeOf, then checks the call order, the console and log lines from StageTest, the trees
 * written and the exit code.
 */
#include "main/workflows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fault.h"
#include "config/state.h"
#include "support/stage.h"

namespace lumaport::run {
namespace {

using config::Tree;
using Lines = std::vector<std::string>;

// Records which procedures ran, in order, and every client.json written.
class Workflow : public lumaport::testsupport::StageTest {
protected:
    // Tests that loop over cases call SetUp again, so every field is cleared here instead of
    // relying on construction.
    void SetUp() override {
        StageTest::SetUp();
        calls_.clear();
        written_.clear();
        exitError_.reset();
        progressAtSync_ = -1;
        auto& s = workflowSteps();
        // record builds a step that only appends its name.
        auto record = [this](const char* name) { return [this, name] { calls_.push_back(name); }; };
        s.checkNetwork = record("checkNetwork");
        s.checkEnv = record("checkEnv");
        // Filling the Rsync password and remote address lets tests see which of them each write
        // keeps or clears.
        s.liveMigrateInstance = [this] {
            calls_.push_back("liveMigrateInstance");
            config::gClientConfig.set("Client.Rsync.Password", "secret");
            config::gClientConfig.set("Client.Rsync.RemoteIp", "10.0.0.7");
        };
        s.waitRemoteMachine = record("waitRemoteMachine");
        s.initRemoteServer = record("initRemoteServer");
        // sync notes gLastProgress as it starts and sets Count to 3, so a later written 0 proves
        // the count was reset.
        s.sync = [this] {
            calls_.push_back("sync");
            progressAtSync_ = gLastProgress;
            config::gClientConfig.set("Client.Rsync.Count", config::number(3));
        };
        s.afterSync = record("afterSync");
        // Returns exitError_: empty for a successful leave, or an Error to make leaving fail.
        s.exitLiveMigrateInstance = [this]() -> Status {
            calls_.push_back("exitLiveMigrateInstance");
            return exitError_;
        };
        s.writeClientConfig = [this](const Tree& tree) {
            calls_.push_back("write");
            written_.push_back(tree);
        };
        s.releaseLock = record("releaseLock");
        // An empty Stage, State and Result make a fresh migration; IgnoreCheck false lets checkEnv
        // run.
        config::gClientConfig.replace(Tree::parse(R"({
            "Client": {"Net": {"Mode": 0}, "Extra": {"IgnoreCheck": false}, "Api": {"ProxyApiSvr": ""},
                       "Rsync": {"Password": "", "RemoteIp": "", "Count": 0}},
            "Migrate": {"Stage": "", "State": "", "Result": "", "Progress": 0}})"));
    }
    // resetWorkflowSteps undoes the replacements made in SetUp.
    void TearDown() override {
        resetWorkflowSteps();
        StageTest::TearDown();
    }

    void setClient(const char* path, Tree value) { config::gClientConfig.set(path, std::move(value)); }
    // The Migrate subtree of the tree from the given write; at throws if fewer writes happened.
    Tree migrate(std::size_t write) const { return written_.at(write)["Migrate"]; }

    Lines calls_;
    std::vector<Tree> written_;
    Status exitError_;
    int progressAtSync_ = -1;
};

TEST_F(Workflow, FreshOnlineMigration) {
    // exitCodeOf gives -1 here, as in every case below except the faults.
    EXPECT_EQ(exitCodeOf(defaultNetMode), -1);

    EXPECT_EQ(calls_, (Lines{"checkNetwork", "checkEnv", "liveMigrateInstance", "waitRemoteMachine", "initRemoteServer",
                             "write", "sync", "afterSync", "write", "exitLiveMigrateInstance", "releaseLock"}));
    EXPECT_EQ(console_.messages(), (Lines{"stage: [1/3] Initialize instance", "stage: [2/3] Synchronize files",
                                          "stage: [3/3] Release instance", "info: Clean temporary data successfully.",
                                          "info: Migrate successfully."}));
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Migrate successfully."}));
    ASSERT_EQ(written_.size(), 2u);
    // The first write keeps what a resumed run needs.
    EXPECT_EQ(written_[0]["Client"]["Rsync"]["Password"], "secret");
    EXPECT_EQ(written_[0]["Client"]["Rsync"]["RemoteIp"], "10.0.0.7");
    // The final write records success at 100 and clears the password and count but keeps the
    // remote address.
    EXPECT_EQ(migrate(1), Tree::parse(R"({"Stage": "", "State": "", "Result": "succ", "Progress": 100})"));
    EXPECT_EQ(written_[1]["Client"]["Rsync"]["Password"], "");
    EXPECT_EQ(written_[1]["Client"]["Rsync"]["Count"], 0);
    EXPECT_EQ(written_[1]["Client"]["Rsync"]["RemoteIp"], "10.0.0.7");
    // A fresh migration starts the copy at progress 0.
    EXPECT_EQ(progressAtSync_, 0);
}

TEST_F(Workflow, StoppedTransferResumesAtTheCopy) {
    // A stopped transfer skips everything before sync except checkNetwork; IgnoreCheck true keeps
    // checkEnv out as well.
    setClient("Migrate.State", "File Transmission Stopped");
    setClient("Migrate.Progress", 42.7);
    setClient("Client.Extra.IgnoreCheck", true);

    EXPECT_EQ(exitCodeOf(defaultNetMode), -1);

    EXPECT_EQ(calls_, (Lines{"checkNetwork", "sync", "afterSync", "write", "exitLiveMigrateInstance", "releaseLock"}));
    // The saved progress 42.7 reaches sync as 42, cut to a whole number.
    EXPECT_EQ(progressAtSync_, 42);
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Continue to transmit files...", "INFO: Migrate successfully."}));
    EXPECT_EQ(console_.messages().front(), "stage: [2/3] Synchronize files");
    // The single write clears the stopped state.
    EXPECT_EQ(migrate(0)["State"], "");
}

TEST_F(Workflow, OnlineOptions) {
    struct Case {
        const char* name;
        const char* path;
        Tree value;
        Status exitError;
        Lines calls;
        Lines consoleTail;
    };
    // SkipAfterSync drops afterSync; SkipExit drops the leave and leaves the stage lines last on
    // the console; a failing leave still records succ but prints a failure and asks for --clean;
    // IgnoreCheck drops checkEnv.
    const Case cases[] = {
        {"skip after sync",
         "Client.Api.SkipAfterSync",
         true,
         std::nullopt,
         {"checkNetwork", "checkEnv", "liveMigrateInstance", "waitRemoteMachine", "initRemoteServer", "write", "sync",
          "write", "exitLiveMigrateInstance", "releaseLock"},
         {"info: Clean temporary data successfully.", "info: Migrate successfully."}},
        {"skip exit",
         "Client.Api.SkipExit",
         true,
         std::nullopt,
         {"checkNetwork", "checkEnv", "liveMigrateInstance", "waitRemoteMachine", "initRemoteServer", "write", "sync",
          "afterSync", "write", "releaseLock"},
         {"stage: [2/3] Synchronize files", "stage: [3/3] Release instance"}},
        {"leaving fails",
         "Client.Api.SkipExit",
         false,
         Error{"http request failed"},
         {"checkNetwork", "checkEnv", "liveMigrateInstance", "waitRemoteMachine", "initRemoteServer", "write", "sync",
          "afterSync", "write", "exitLiveMigrateInstance", "releaseLock"},
         {"info: Clean temporary data failed.", "info: Migrate failed.",
          "error: Please execute '--clean' option manually."}},
        {"no checks",
         "Client.Extra.IgnoreCheck",
         true,
         std::nullopt,
         {"checkNetwork", "liveMigrateInstance", "waitRemoteMachine", "initRemoteServer", "write", "sync", "afterSync",
          "write", "exitLiveMigrateInstance", "releaseLock"},
         {"info: Clean temporary data successfully.", "info: Migrate successfully."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp resets the recorders and configuration, so each case starts from a fresh
        // migration.
        SetUp();
        lumaport::testsupport::ConsoleCapture console;
        setClient(c.path, c.value);
        exitError_ = c.exitError;

        EXPECT_EQ(exitCodeOf(defaultNetMode), -1);

        EXPECT_EQ(calls_, c.calls);
        const Lines messages = console.messages();
        // Only the last lines are compared, as many as the case lists.
        EXPECT_EQ(Lines(messages.end() - static_cast<long>(c.consoleTail.size()), messages.end()), c.consoleTail);
        // Every case, the failing leave included, writes succ as the last result.
        EXPECT_EQ(migrate(written_.size() - 1)["Result"], "succ");
    }
}

// The fault text is the one the typed read gives for the same tree.
std::string faultOf(const char* path, const Tree& value) {
    Tree tree = config::gClientConfig.copy();
    config::setMember(tree, path, value);
    try {
        (void)config::getBool(tree, path);
    } catch (const UnexpectedFault& f) {
        return f.what();
    }
    return "no fault";
}

TEST_F(Workflow, FaultEndsTheRunWithEight) {
    struct Case {
        const char* path;
        Tree value;
        void (*workflow)();
    };
    const Case cases[] = {
        {"Client.Extra.IgnoreCheck", "false", defaultNetMode},
        {"Client.Api.SkipExit", "true", defaultNetMode},
        {"Client.Api.SkipAfterSync", 1, defaultNetMode},
        {"Client.Extra.IgnoreCheck", nullptr, intranetMode1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SetUp();
        lumaport::testsupport::ConsoleCapture console;
        lumaport::testsupport::LogCapture log;
        const std::string fault = faultOf(c.path, c.value);
        setClient(c.path, c.value);
        if (c.workflow == intranetMode1) {
            // stage1 sends the staged workflow down its stage-two path, where IgnoreCheck is read.
            setClient("Migrate.Stage", "stage1");
        }

        EXPECT_EQ(exitCodeOf(c.workflow), 8);

        EXPECT_EQ(console.messages().back(), "error: Something wrong happened: " + fault);
        EXPECT_EQ(log.lines().back(), "ERROR: Something wrong happened: " + fault);
        EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "releaseLock"), 0);
    }
}

TEST_F(Workflow, StagedStageOneOnTheGateway) {
    // An empty stage on the gateway runs stage 1: it prepares the instance, writes stage1 and
    // stops, keeping the password for the source machine.
    EXPECT_EQ(exitCodeOf(intranetMode1), -1);

    EXPECT_EQ(calls_, (Lines{"checkNetwork", "liveMigrateInstance", "write", "releaseLock"}));
    EXPECT_EQ(migrate(0)["Stage"], "stage1");
    EXPECT_EQ(migrate(0)["Result"], "");
    EXPECT_EQ(written_[0]["Client"]["Rsync"]["Password"], "secret");
    EXPECT_EQ(console_.messages(), (Lines{"stage: [1/3] Initialize instance", "info: Initialize instance successfully!",
                                          "warn: Stage 1 is finished and please run next stage at source machine."}));
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Stage 1 is finished."}));
}

TEST_F(Workflow, StagedStageTwoOnTheSource) {
    setClient("Migrate.Stage", "stage1");
    setClient("Client.Rsync.Password", "secret");
    std::size_t linesAtWait = 0;
    workflowSteps().waitRemoteMachine = [&] {
        calls_.push_back("waitRemoteMachine");
        // One console line at the start of the wait shows that the stage header is printed before
        // waiting.
        linesAtWait = console_.messages().size();
    };

    EXPECT_EQ(exitCodeOf(intranetMode1), -1);

    EXPECT_EQ(calls_, (Lines{"checkEnv", "waitRemoteMachine", "initRemoteServer", "sync", "afterSync", "write",
                             "releaseLock"}));
    EXPECT_EQ(linesAtWait, 1u);
    // Stage 2 writes once, at the end, marking stage2, success and 100, and clearing the password
    // and count.
    EXPECT_EQ(migrate(0), Tree::parse(R"({"Stage": "stage2", "State": "", "Result": "succ", "Progress": 100})"));
    EXPECT_EQ(written_[0]["Client"]["Rsync"]["Password"], "");
    EXPECT_EQ(written_[0]["Client"]["Rsync"]["Count"], 0);
    EXPECT_EQ(console_.messages(), (Lines{"stage: [2/3] Synchronize files",
                                          "warn: Stage 2 is finished and please run next stage at gateway machine."}));
    EXPECT_EQ(log_.lines(), (Lines{"INFO: Stage 2 is finished."}));
}

TEST_F(Workflow, StagedStageTwoResumesAStoppedTransfer) {
    setClient("Migrate.Stage", "stage1");
    setClient("Migrate.State", "File Transmission Stopped");
    setClient("Migrate.Progress", 37);
    setClient("Client.Api.SkipAfterSync", true);

    EXPECT_EQ(exitCodeOf(intranetMode1), -1);

    // A stopped transfer skips the wait and the server set-up, and SkipAfterSync drops afterSync.
    EXPECT_EQ(calls_, (Lines{"checkEnv", "sync", "write", "releaseLock"}));
    EXPECT_EQ(progressAtSync_, 37);
    EXPECT_EQ(migrate(0)["State"], "");
}

TEST_F(Workflow, StagedStageThreeOnTheGateway) {
    struct Case {
        const char* name;
        const char* result;
        Status exitError;
        Lines calls;
        Lines console;
        Lines log;
    };
    const Case cases[] = {
        {"succeeded",
         "succ",
         std::nullopt,
         {"checkNetwork", "exitLiveMigrateInstance", "write", "releaseLock"},
         {"stage: [3/3] Release instance", "info: Clean temporary data successfully.", "info: Stage 3 is finished.",
          "info: Migrate successfully."},
         {"INFO: Stage 3 is finished.", "INFO: Migrate successfully."}},
        {"failed migration",
         "fail",
         std::nullopt,
         {"checkNetwork", "exitLiveMigrateInstance", "write", "releaseLock"},
         {"stage: [3/3] Release instance", "info: Clean temporary data successfully.", "info: Stage 3 is finished.",
          "info: Migration failed.", "info: Exit."},
         {"INFO: Stage 3 is finished.", "INFO: Migrate failed."}},
        {"leaving fails",
         "succ",
         Error{"http request failed"},
         {"checkNetwork", "exitLiveMigrateInstance", "releaseLock"},
         {"stage: [3/3] Release instance", "error: Clean temporary data failed.",
          "error: Please execute '--clean' option manually.", "info: Migration failed.", "info: Exit."},
         {"INFO: Migrate failed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        lumaport::testsupport::ConsoleCapture console;
        lumaport::testsupport::LogCapture log;
        setClient("Migrate.Stage", "stage2");
        setClient("Migrate.Result", c.result);
        exitError_ = c.exitError;

        EXPECT_EQ(exitCodeOf(intranetMode1), -1);

        EXPECT_EQ(calls_, c.calls);
        EXPECT_EQ(console.messages(), c.console);
        EXPECT_EQ(log.lines(), c.log);
        // The failing-leave case writes nothing, so the written stage is checked only when a write
        // happened.
        if (!written_.empty()) {
            EXPECT_EQ(migrate(0)["Stage"], "stage3");
        }
    }
}

TEST_F(Workflow, StagedInvalidStage) {
    // Stage values are matched exactly as strings: stage3 is no starting point, a change of case
    // is refused, and so are a number and null, each going straight to releasing the lock.
    const Tree stages[] = {"stage3", "STAGE1", 1, nullptr};
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.dump());
        SetUp();
        lumaport::testsupport::ConsoleCapture console;
        setClient("Migrate.Stage", stage);

        EXPECT_EQ(exitCodeOf(intranetMode1), -1);

        EXPECT_EQ(calls_, (Lines{"releaseLock"}));
        EXPECT_EQ(console.messages(), (Lines{"error: `Migrate.Stage` in client.json is invalid.", "info: Exit."}));
    }
}

}  // namespace
}  // namespace lumaport::run
