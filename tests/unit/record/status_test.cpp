/*
 * Tests the run's status record. It covers encodeStatus and its helpers, and the status() object,
 * which writes status.json while a migration runs, plus lumaport.prom when client.json names a
 * folder. The StatusFile fixture resets status() and the global copy state around each test,
 * silences the console, and restores replaceRecordFile, which HungDisk swaps out to act as a stuck
 * file system. Across the tests, status() writes nothing before beginMigration. setStage rewrites
 * the file, a heartbeat rewrites it once it is 2 s old, and after finish nothing writes it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "config/state.h"
#include "logging/console.h"
#include "record/state.h"
#include "support/files.h"
#include "support/version.h"

using lumaport::testsupport::TempDir;
using namespace lumaport::record;
namespace config = lumaport::config;
namespace logging = lumaport::logging;
using lumaport::testsupport::kVersion;

namespace {

// Each test gets a fresh scratch folder in dir_; beginMigration is given that folder as the place
// for status.json.
class StatusFile : public ::testing::Test {
protected:
    // status() and the copy globals outlive a test, so both are reset here; otherwise a run
    // finished in one test would silence the next.
    void SetUp() override {
        status().reset();
        lumaport::gStoppedRsync = false;
        lumaport::gLastProgress = 0;
        lumaport::gFsSize = 0;
        logging::setConsoleWriter([](const std::string&) {});
    }
    void TearDown() override {
        status().reset();
        // Puts back the real replace function in case a test routed writes through HungDisk.
        replaceRecordFile = config::replaceFile;
        lumaport::gStoppedRsync = false;
        lumaport::gFsSize = 0;
        logging::setConsoleWriter(nullptr);
    }
    config::Tree written() const { return config::Tree::parse(dir_.read("status.json")); }
    bool exists() const { return std::filesystem::exists(dir_.file("status.json")); }

    // Builds the client tree that beginMigration and migrationKind read: Client.Net.Mode and
    // Migrate.Stage.
    static config::Tree launch(double mode, const char* stage = "") {
        return config::Tree{{"Client", {{"Net", {{"Mode", mode}}}}}, {"Migrate", {{"Stage", stage}}}};
    }

    TempDir dir_;
};

// A program directory on a file system that stops answering: once hung,
// every replacement of the file blocks until the test lets it go (or a
// minute has passed, which fails the test).
struct HungDisk {
    // State shared between the writer and the test thread under mu: hung holds writers back,
    // blocked shows that one is waiting, and completed counts finished replacements so the test
    // can wait for a given number.
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool hung = false;
    static inline bool blocked = false;
    static inline int completed = 0;

    static std::optional<config::ReplaceFailure> replace(const std::string& path, const std::string& temp,
                                                         const std::string& text, unsigned mode, config::Flush flush) {
        std::unique_lock lock(mu);
        if (hung) {
            blocked = true;
            // The one-minute cap turns a wake-up that never comes into a failed test rather than a
            // hang.
            cv.wait_for(lock, std::chrono::minutes(1), [] { return !hung; });
            blocked = false;
        }
        // The real write runs without the mutex, so the test thread can take it meanwhile to clear
        // hung or read completed.
        lock.unlock();
        auto failed = config::replaceFile(path, temp, text, mode, flush);
        lock.lock();
        // Counts the finished write and wakes the test, which waits for completed to reach a
        // target.
        ++completed;
        cv.notify_all();
        return failed;
    }
};

}  // namespace

TEST(StatusEncoding, MembersWithoutAValueAreLeftOut) {
    StatusFields f;
    f.pid = 42;
    f.version = kVersion;
    f.stage = "precheck";
    f.state = "running";
    f.startedAt = "2019-03-07T13:05:09Z";
    f.updatedAt = "2019-03-07T13:05:11Z";
    // The members are in alphabetical order and indented by tabs, and the members that are unset
    // are missing.
    EXPECT_EQ(encodeStatus(f),
              "{\n\t\"Pid\": 42,\n\t\"Stage\": \"precheck\",\n\t\"StartedAt\": \"2019-03-07T13:05:09Z\",\n\t"
              "\"State\": \"running\",\n\t\"UpdatedAt\": \"2019-03-07T13:05:11Z\",\n\t\"Version\": \"" +
                  std::string(kVersion) + "\"\n}");

    f.kind = "migrate";
    f.mode = 0;
    f.pass = 2;
    f.passes = 3;
    f.progress = 45;
    f.transmittedKiB = 1024;
    f.totalKiB = 4096;
    f.rateKiBps = 12.5;
    f.etaSeconds = 246;
    // Set numbers come out as JSON numbers, the rate 12.5 keeping its fraction.
    const auto tree = config::Tree::parse(encodeStatus(f));
    EXPECT_EQ(tree["Kind"], "migrate");
    EXPECT_EQ(tree["Mode"], 0);
    EXPECT_EQ(tree["Passes"], 3);
    EXPECT_EQ(tree["RateKiBps"], 12.5);
    EXPECT_EQ(tree["EtaSeconds"], 246);
    // ExitCode and Message stay absent because they are still unset.
    EXPECT_FALSE(tree.contains("ExitCode"));
    EXPECT_FALSE(tree.contains("Message"));
}

TEST(StatusEncoding, KindFollowsTheModeAndTheStagedRunsStage) {
    struct Case {
        config::Tree launch;
        std::optional<std::string> kind;
    };
    // Modes 0 and 4 give migrate. Mode 1 is the staged run, whose next stage is named: an empty
    // Stage gives stage1, stage1 gives stage2 and stage2 gives stage3, while after stage3 no kind
    // remains. Mode 7 and a Client that is not an object give none.
    const Case cases[] = {
        {{{"Client", {{"Net", {{"Mode", 0}}}}}}, "migrate"},
        {{{"Client", {{"Net", {{"Mode", 4}}}}}}, "migrate"},
        {{{"Client", {{"Net", {{"Mode", 1}}}}}, {"Migrate", {{"Stage", ""}}}}, "stage1"},
        {{{"Client", {{"Net", {{"Mode", 1}}}}}, {"Migrate", {{"Stage", "stage1"}}}}, "stage2"},
        {{{"Client", {{"Net", {{"Mode", 1}}}}}, {"Migrate", {{"Stage", "stage2"}}}}, "stage3"},
        {{{"Client", {{"Net", {{"Mode", 1}}}}}, {"Migrate", {{"Stage", "stage3"}}}}, std::nullopt},
        {{{"Client", {{"Net", {{"Mode", 7}}}}}}, std::nullopt},
        {{{"Client", "x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.launch.dump());
        EXPECT_EQ(migrationKind(c.launch), c.kind);
    }
}

TEST(StatusEncoding, MessageDropsTheParsersEchoOfTheFile) {
    // The parser's closing "; last read: ..." echo of the text it read is cut off, and the final
    // period goes with it. A message without an echo is kept whole.
    EXPECT_EQ(publicMessage("Load user.json failed: parse error at line 3, column 20: syntax error while parsing "
                            "object - invalid literal; last read: '\"SecretKey\": \"abc'."),
              "Load user.json failed: parse error at line 3, column 20: syntax error while parsing object - "
              "invalid literal");
    EXPECT_EQ(publicMessage("Migrate successfully."), "Migrate successfully.");
}

// These calls come before any beginMigration, so the scratch folder, dir_.file(""), must stay
// empty.
TEST_F(StatusFile, NothingIsWrittenBeforeTheLockedRunBegins) {
    status().setStage(RunStage::sync);
    status().setPass(1, 2);
    status().tick();
    status().finish();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("")));
}

TEST_F(StatusFile, BeginWritesAReadableRunningFile) {
    status().beginMigration(dir_.file(""), launch(1, "stage1"));
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file("status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const auto t = written();
    EXPECT_EQ(t["Pid"], ::getpid());
    // Mode 1 after stage1 gives the kind stage2; a new run starts in precheck.
    EXPECT_EQ(t["Kind"], "stage2");
    EXPECT_EQ(t["Mode"], 1);
    EXPECT_EQ(t["Stage"], "precheck");
    EXPECT_EQ(t["State"], "running");
    // A UTC stamp of 20 characters, in the form 2019-03-07T13:05:09Z.
    EXPECT_EQ(t["StartedAt"].get<std::string>().size(), 20u);
    EXPECT_FALSE(t.contains("Progress"));
    // The temporary file is not left behind after the replacement.
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".status.json.tmp")));
}

TEST_F(StatusFile, CopyMembersAppearWithTheCopyAndRateOnlyWhileItRuns) {
    status().beginMigration(dir_.file(""), launch(0));
    // The total comes from gFsSize and the progress from gLastProgress, not from the copied
    // amount; copied(3700) only sets transmittedKiB.
    lumaport::gFsSize = 10000;
    status().setStage(RunStage::sync);
    status().setPass(2, 3);
    lumaport::gLastProgress = 37;
    status().copied(3700);
    auto f = status().fields();
    EXPECT_EQ(f.pass, 2);
    EXPECT_EQ(f.passes, 3);
    EXPECT_EQ(f.progress, 37);
    EXPECT_EQ(f.transmittedKiB, 3700);
    EXPECT_EQ(f.totalKiB, 10000);
    // A pace needs two readings, so one copied call gives no rate and no remaining time.
    EXPECT_FALSE(f.rateKiBps);  // one reading gives no pace yet
    EXPECT_FALSE(f.etaSeconds);

    // Leaving the copy keeps the last progress but drops the rate.
    status().setStage(RunStage::reconfigure);
    EXPECT_EQ(written()["Stage"], "reconfigure");
    f = status().fields();
    EXPECT_EQ(f.progress, 37);
    EXPECT_FALSE(f.rateKiBps);
}

TEST_F(StatusFile, FinalStateFollowsTheWayTheRunEnded) {
    struct Case {
        const char* name;
        int code;
        bool stopped;
        bool markedFailed;
        const char* state;
        const char* stage;
        const char* message;
    };
    // The stopped row shows that gStoppedRsync turns a nonzero status into stopped, and markFailed
    // turns status 0 into failed. Failed runs take the console error as their message; the others
    // take "Migrate successfully.", never the closing "Exit.". Only success moves the stage to
    // done.
    const Case cases[] = {
        {"success", 0, false, false, "success", "done", "Migrate successfully."},
        {"failed transfer", 6, false, false, "failed", "sync", "Files transmission failed."},
        {"stopped transfer", 6, true, false, "stopped", "sync", "Migrate successfully."},
        {"status 0 but failed", 0, false, true, "failed", "sync", "Files transmission failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts over before beginMigration, since the previous row has finished.
        status().reset();
        lumaport::gStoppedRsync = c.stopped;
        status().beginMigration(dir_.file(""), launch(0));
        status().setStage(RunStage::sync);
        logging::printConsoleError("Files transmission failed.");
        logging::printConsoleInfo("Migrate successfully.");
        logging::printConsoleInfo("Exit.");
        if (c.markedFailed) {
            status().markFailed();
        }
        status().setExitCode(c.code);
        status().finish();
        const auto t = written();
        EXPECT_EQ(t["State"], c.state);
        EXPECT_EQ(t["Stage"], c.stage);
        EXPECT_EQ(t["ExitCode"], c.code);
        EXPECT_EQ(t["Message"], c.message);
        // Nothing more is written once the run has ended.
        std::filesystem::remove(dir_.file("status.json"));
        // Once finish has run, neither setStage nor tick recreates the removed file.
        status().setStage(RunStage::release);
        status().tick();
        EXPECT_FALSE(exists());
    }
}

// Whatever the run waits on (a cloud call of a minute, a script), the file
// is rewritten without any call once it is 2 s old; after the end nothing
// writes it any more.
TEST_F(StatusFile, HeartbeatKeepsTheFileFreshUntilTheRunEnds) {
    // Time here moves only through advance, so the 2 s boundary can be reached exactly.
    lumaport::HandMovedTime time;
    status().beginMigration(dir_.file(""), launch(0));
    std::filesystem::remove(dir_.file("status.json"));
    time.advance(std::chrono::milliseconds(1999));
    // At 1999 ms, tick still leaves the removed file absent.
    status().tick();
    EXPECT_FALSE(exists());
    time.advance(std::chrono::milliseconds(1));
    // At 2000 ms the file returns without any call from the test; it is polled because something
    // other than this thread writes it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!exists() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(exists()) << "no heartbeat";
    EXPECT_EQ(written()["State"], "running");

    status().finish();
    EXPECT_EQ(written()["State"], "success");
    std::filesystem::remove(dir_.file("status.json"));
    // A writer still going would look at the time every few milliseconds.
    time.advance(std::chrono::seconds(10));
    status().tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(exists());
    status().reset();
}

// A file or hard link planted under the temporary name is set aside, never
// truncated or given the status file's mode.
TEST_F(StatusFile, APlantedTemporaryFileIsNotWrittenThrough) {
    const std::string victim = dir_.file("victim");
    lumaport::testsupport::writeText(victim, "untouched");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // A hard link to victim under the temporary name. The write must leave victim's content and
    // 0600 mode as they are and clear the temporary name.
    std::filesystem::create_hard_link(victim, dir_.file(".status.json.tmp"));
    status().beginMigration(dir_.file(""), launch(0));
    EXPECT_EQ(written()["State"], "running");
    EXPECT_EQ(lumaport::testsupport::readText(victim), "untouched");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir_.file(".status.json.tmp")));
}

// The first write comes before the log is open; its failure is logged once
// the log is, and then each time writing goes from working to failing.
TEST_F(StatusFile, AWriteFailureIsLoggedOnceTheLogIsOpenAndOnEachNewFailure) {
    // runDir does not exist yet, so the first write fails with "No such file or directory".
    const std::string runDir = dir_.file("run");
    const std::string logDir = dir_.file("logs");
    std::filesystem::create_directory(logDir);
    // Counts error lines in the log; the first search needs the full message, and later ones match
    // any failed write line.
    const auto failures = [&] {
        const std::string log = lumaport::testsupport::readText(logDir + "/log");
        std::size_t n = 0;
        for (auto at = log.find("][ERROR] Write file[" + runDir + "/status.json] failed: No such file or directory.");
             at != std::string::npos; at = log.find("][ERROR] Write file[", at + 1)) {
            ++n;
        }
        return n;
    };
    status().beginMigration(runDir, launch(0));
    ASSERT_FALSE(logging::openLog(logDir + "/log"));
    EXPECT_EQ(failures(), 0u);
    // logReady reports the failure that happened before the log was open.
    status().logReady();
    EXPECT_EQ(failures(), 1u);
    // A failure that repeats without a working write in between is not logged again.
    status().setStage(RunStage::wait);
    EXPECT_EQ(failures(), 1u);

    // With the folder present, writing works again; removing it makes the next failure a new one,
    // logged once although setStage fails twice.
    std::filesystem::create_directory(runDir);
    status().setStage(RunStage::init);
    EXPECT_TRUE(std::filesystem::exists(runDir + "/status.json"));
    std::filesystem::remove_all(runDir);
    status().setStage(RunStage::sync);
    status().setStage(RunStage::sync);
    EXPECT_EQ(failures(), 2u);
    // Ends the run and closes the log, so that neither carries over into later tests.
    status().reset();
    logging::closeLog();
}

// The copy loop, the exit status and the end of the run go on while the
// writer is stuck in the file system; the final state lands once it answers.
TEST_F(StatusFile, AHungFileSystemStallsOnlyTheWriter) {
    // Status writes now go through HungDisk, which blocks them while hung is set.
    replaceRecordFile = HungDisk::replace;
    status().beginMigration(dir_.file(""), launch(0));
    int before = 0;
    {
        // The first write has finished; before marks the count that the later writes are measured
        // against.
        std::lock_guard lock(HungDisk::mu);
        HungDisk::hung = true;
        before = HungDisk::completed;
    }
    lumaport::gFsSize = 10000;
    status().setStage(RunStage::sync);
    // These calls all return while the writer is stuck; reaching the check below shows that they
    // were not held up.
    for (int i = 1; i <= 3; ++i) {
        status().copied(1000.0 * i);
        status().tick();
    }
    status().setPass(1, 1);
    status().setExitCode(0);
    status().finish();
    {
        std::unique_lock lock(HungDisk::mu);
        // Shows that a write really was blocked, so the test measured a stall.
        EXPECT_TRUE(HungDisk::blocked);
        HungDisk::hung = false;
        HungDisk::cv.notify_all();
        // The stuck write and then the final one.
        EXPECT_TRUE(
            HungDisk::cv.wait_for(lock, std::chrono::seconds(30), [&] { return HungDisk::completed >= before + 2; }));
    }
    // The last write carries the final fields, state success and passes 1, rather than the
    // snapshot that was stuck.
    EXPECT_EQ(written()["State"], "success");
    EXPECT_EQ(written()["Passes"], 1);
}

// lumaport.prom follows every write of status.json into the folder that
// client.json names; without the key nothing but status.json is written.
TEST_F(StatusFile, MetricsGoBesideTheStatusWhereClientJsonSays) {
    std::filesystem::create_directory(dir_.file("metrics"));
    config::Tree client = launch(0);
    // A relative MetricsDir is resolved against the folder given to beginMigration.
    client["Client"]["Extra"] = {{"MetricsDir", "metrics"}};
    status().beginMigration(dir_.file(""), client);
    const auto metrics = [&] { return lumaport::testsupport::readText(dir_.file("metrics/lumaport.prom")); };
    EXPECT_NE(metrics().find("lumaport_stage{stage=\"precheck\"} 1\n"), std::string::npos);
    status().setStage(RunStage::reconfigure);
    EXPECT_NE(metrics().find("lumaport_stage{stage=\"reconfigure\"} 1\n"), std::string::npos);
    status().setExitCode(6);
    status().finish();
    EXPECT_NE(metrics().find("lumaport_exit_code 6\n"), std::string::npos);
    EXPECT_NE(metrics().find("lumaport_state{state=\"failed\"} 1\n"), std::string::npos);
    // Only lumaport.prom is in the folder, with no temporary file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("metrics")), {}), 1);

    status().reset();
    TempDir plain;
    status().beginMigration(plain.file(""), launch(0));
    status().finish();
    // Without the key, status.json is the only file in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(plain.file("")), {}), 1);
}
