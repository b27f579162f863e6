/*
 * Tests the transfer module's rsync and hook-script handling. The areas covered are the rsync
 * argument list built from the Client.Rsync settings, the pass count, how each rsync exit code is
 * classified or retried, and how syncFile orders passes, the pre- and post-scripts, the password
 * file, the last-pass report and the downtime record. FakeRunners swaps both external runners for
 * recorders that append to one shared event list, so a test can compare the exact order of passes
 * and scripts. Every test first installs its settings with useRsyncSettings and sets gCurDir,
 * because rsyncArgs, calCounts and syncFile read these globals rather than taking arguments.
 */
#include "transfer/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/fault.h"
#include "config/json_encode.h"
#include "config/state.h"
#include "process/state.h"
#include "record/state.h"
#include "support/files.h"
#include "support/scratch.h"
#include "support/worker_agent.h"
#include "transfer/output_tail.h"
#include "transfer/state.h"

namespace lumaport::transfer {
namespace {

using config::gClientConfig;
using config::Tree;
using testsupport::Scratch;
namespace fs = std::filesystem;

// Replaces rsync and the hook-script runner with fakes that record, in one
// list, what would have run.
class FakeRunners {
public:
    // Saves both runner functions so the destructor can put them back. It then clears the transfer
    // globals a previous test may have left set and drops the retry pause to zero, so retry cases
    // finish without waiting.
    FakeRunners() : savedRsync_(executeRsync), savedExecute_(process::execute) {
        // Each fake pass takes its exit code from the front of codes, and an empty queue means 0.
        // For example, codes {10, 0} gives 10, then 0, then 0 for any further pass.
        executeRsync = [this](const std::string& command, const std::vector<std::string>& args) {
            std::lock_guard lock(mu_);
            events.push_back(command);
            lastArgs = args;
            // duringPass runs before the exit code is chosen. A hook that throws therefore ends
            // the pass without consuming a queued code.
            if (duringPass) {
                duringPass();
            }
            const int code = codes.empty() ? 0 : codes.front();
            if (!codes.empty()) {
                codes.pop_front();
            }
            return process::ExecResult{"o", "e", code};
        };
        // Records the command plus only the script's file name, for example "sh pre.sh", so
        // expectations do not depend on the scratch folder's path. args.at(0) throws if the runner
        // is called with no arguments.
        process::execute = [this](const std::string& command, const std::vector<std::string>& args) {
            std::lock_guard lock(mu_);
            events.push_back(command + " " + fs::path(args.at(0)).filename().string());
            if (duringScript) {
                duringScript();
            }
            // "so" and "se" are the out and err text that the ERROR entries in HookScripts expect.
            return process::ExecResult{"so", "se", scriptCode};
        };
        // A stale progress value or stop flag would change how exit codes are reported, for
        // example the disk-space console line for code 12.
        gLastProgress = 0;
        gStoppedRsync = false;
        gDiskStats = {0.0};
        setRetryPause(std::chrono::milliseconds(0));
    }
    // Restores the real runners and a five-second retry pause, so later tests see the defaults.
    ~FakeRunners() {
        executeRsync = savedRsync_;
        process::execute = savedExecute_;
        setRetryPause(std::chrono::seconds(5));
    }
    // The installed lambdas capture this, so a copy would leave the runners pointing at the
    // original object.
    FakeRunners(const FakeRunners&) = delete;
    FakeRunners& operator=(const FakeRunners&) = delete;

    std::vector<std::string> events;
    std::vector<std::string> lastArgs;
    // Consumed one per rsync pass, in order.
    std::deque<int> codes;
    int scriptCode = 0;
    std::function<void()> duringPass;
    std::function<void()> duringScript;

private:
    // Serialises both fakes, because execRsync can run on a separate thread, as in the
    // stop-request test.
    std::mutex mu_;
    process::ExecuteFn savedRsync_;
    process::ExecuteFn savedExecute_;
};

// Replaces the whole client configuration with {"Client":{"Rsync":...}}. Keys set by an earlier
// call therefore do not carry over.
void useRsyncSettings(const std::string& rsyncJson) {
    Tree client = {{"Client", {{"Rsync", Tree::parse(rsyncJson)}}}};
    gClientConfig.replace(client);
}

// The arguments rsyncArgs puts first, in this order, when gCurDir is /opt/lumaport. Index 3 is the
// program-folder exclusion.
const std::vector<std::string> kFixedArgs = {
    "-avzSXHA",
    "--partial",
    "--delete",
    "--exclude=/opt/lumaport",
    "--exclude-from=rsync_excludes_linux.txt",
    "--password-file=pwd.txt",
    "--log-file=rsync.log",
    "--port=443",
};

// Empty strings, false, null and absent keys all add nothing. The present options always come in
// the order bwlimit, checksum, protocol, whatever their order in the JSON. They are followed by
// the source "/" and the destination root@<RemoteIp>::disk1/.
TEST(TransferArgs, AddsOptionalSettingsRightAfterPortInFixedOrder) {
    struct Case {
        const char* rsync;
        std::vector<std::string> optional;
    };
    const Case cases[] = {
        {R"({"RemoteIp":"10.0.0.7"})", {}},
        {R"({"RemoteIp":"10.0.0.7","BandwidthLimit":"","Protocol":"","Checksum":false})", {}},
        {R"({"RemoteIp":"10.0.0.7","BandwidthLimit":null,"Protocol":null,"Checksum":null})", {}},
        {R"({"RemoteIp":"10.0.0.7","Protocol":"30","Checksum":true,"BandwidthLimit":"2048"})",
         {"--bwlimit=2048", "--checksum", "--protocol=30"}},
        {R"({"RemoteIp":"10.0.0.7","Checksum":true})", {"--checksum"}},
    };
    // Makes the program-folder exclusion match the "--exclude=/opt/lumaport" entry in kFixedArgs.
    gCurDir = "/opt/lumaport";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rsync);
        useRsyncSettings(c.rsync);
        std::vector<std::string> expected = kFixedArgs;
        expected.insert(expected.end(), c.optional.begin(), c.optional.end());
        expected.push_back("/");
        expected.push_back("root@10.0.0.7::disk1/");
        EXPECT_EQ(rsyncArgs(), expected);
    }
}

TEST(TransferArgs, ProgramDirectoryIsExcludedLiterally) {
    struct Case {
        const char* dir;
        const char* exclude;
    };
    // Backslashes escape only in a pattern that has a wildcard character.
    const Case cases[] = {
        {"/opt/lp*x", R"(--exclude=/opt/lp\*x)"},
        {"/opt/lp?x", R"(--exclude=/opt/lp\?x)"},
        {"/opt/lp[x]", R"(--exclude=/opt/lp\[x])"},
        {R"(/opt/lp\x)", R"(--exclude=/opt/lp\x)"},
        {R"(/opt/a\b/c*[d]?)", R"(--exclude=/opt/a\\b/c\*\[d]\?)"},
        {"/opt/lp x]", "--exclude=/opt/lp x]"},
    };
    // The escaping rule is applied to the whole pattern. For example, "/opt/a\b/c*[d]?" has
    // wildcards, so its backslash is doubled and *, [ and ? are escaped. "/opt/lp\x" has none and
    // passes unchanged, and a lone "]" is never escaped.
    useRsyncSettings(R"({"RemoteIp":"10.0.0.7"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        gCurDir = c.dir;
        // Index 3 is where the program-folder exclusion sits in kFixedArgs.
        EXPECT_EQ(rsyncArgs().at(3), c.exclude);
    }
}

// Reached through a link, the program folder is met by rsync at its real
// path, which holds user.json and pwd.txt: both paths are left out.
TEST(TransferArgs, ProgramDirectoryReachedThroughALinkIsExcludedByItsRealPathToo) {
    useRsyncSettings(R"({"RemoteIp":"10.0.0.7"})");
    testsupport::TempDir dir;
    // opt is a link to srv, so opt/lumaport resolves to srv/lumaport, which is the real path.
    std::filesystem::create_directories(dir.file("srv/lumaport"));
    std::filesystem::create_directory_symlink(dir.file("srv"), dir.file("opt"));
    const std::string real = std::filesystem::canonical(dir.file("srv/lumaport")).string();
    gCurDir = dir.file("opt/lumaport");
    const std::vector<std::string> args = rsyncArgs();
    // Both exclusions, the path as given and then the resolved path, come before the exclude-from
    // file.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 6),
              (std::vector<std::string>{"--exclude=" + gCurDir, "--exclude=" + real,
                                        "--exclude-from=rsync_excludes_linux.txt"}));
    // When gCurDir is already the real path, only one exclusion is added, which shifts
    // exclude-from to index 4.
    gCurDir = real;
    EXPECT_EQ(rsyncArgs().at(4), "--exclude-from=rsync_excludes_linux.txt");
}

// A number for BandwidthLimit, a string for Checksum and a number for RemoteIp are each rejected
// with UnexpectedFault rather than coerced.
TEST(TransferArgs, WrongTypesAreFaults) {
    for (const char* rsync : {R"({"RemoteIp":"10.0.0.7","BandwidthLimit":100})",
                              R"({"RemoteIp":"10.0.0.7","Checksum":"true"})", R"({"RemoteIp":7})"}) {
        SCOPED_TRACE(rsync);
        useRsyncSettings(rsync);
        EXPECT_THROW(rsyncArgs(), UnexpectedFault);
    }
}

// Rules shown by the cases. With no usable Count, passes follow disk activity, and the logged Disk
// io figure is the mean of the samples: {0, 10.5} logs 5.25 and gives 7 passes. A single zero
// sample gives 3 passes with no Disk io entry. A Count of 4.7 gives 4 and 0.5 gives 1, while 0, -2
// and null fall back to 3. A Count of 11 is ignored in favour of disk activity.
TEST(PassCount, ComesFromTheSettingOrFromDiskActivity) {
    struct Case {
        const char* count;  // JSON value or nullptr for absent
        std::vector<double> samples;
        int passes;
        const char* diskIoLine;  // nullptr: no such line
    };
    const Case cases[] = {
        {nullptr, {0.0}, 3, nullptr},
        {nullptr, {0.0, 4.0}, 5, "INFO Disk io: 2."},
        {nullptr, {0.0, 2.0}, 3, "INFO Disk io: 1."},
        {nullptr, {0.0, 10.5}, 7, "INFO Disk io: 5.25."},
        {nullptr, {0.0, 20.0}, 7, "INFO Disk io: 10."},
        {nullptr, {0.0, 40.0}, 9, "INFO Disk io: 20."},
        {nullptr, {0.0, 41.0}, 10, "INFO Disk io: 20.5."},
        {"4.7", {0.0, 41.0}, 4, nullptr},
        {"10", {0.0}, 10, nullptr},
        {"0.5", {0.0}, 1, nullptr},
        {"0", {0.0}, 3, nullptr},
        {"-2", {0.0}, 3, nullptr},
        {"11", {0.0, 4.0}, 5, "INFO Disk io: 2."},
        {"null", {0.0}, 3, nullptr},
    };
    // Each case gets its own Scratch, so the log check sees only that case's entries.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count ? c.count : "absent");
        Scratch scratch;
        // A null count pointer leaves the Count key out entirely, which tests the absent case
        // apart from JSON null.
        useRsyncSettings(c.count ? std::string(R"({"Count":)") + c.count + "}" : "{}");
        gDiskStats = c.samples;
        EXPECT_EQ(calCounts(), c.passes);
        bool anyDiskIo = false;
        for (const auto& e : scratch.log()) {
            // rfind with position 0 only matches at the start, making this a prefix test for any
            // Disk io entry.
            anyDiskIo = anyDiskIo || e.rfind("INFO Disk io", 0) == 0;
        }
        EXPECT_EQ(anyDiskIo, c.diskIoLine != nullptr);
        if (c.diskIoLine) {
            EXPECT_TRUE(scratch.logged(c.diskIoLine));
        }
    }
    // A numeric string for Count is a type fault, unlike the out-of-range numbers above, which
    // fall back.
    useRsyncSettings(R"({"Count":"5"})");
    EXPECT_THROW(calCounts(), UnexpectedFault);
    // Restores the single zero sample that FakeRunners also sets, so later tests start from the
    // same disk figures.
    gDiskStats = {0.0};
}

// Shows how each exit code is classified. 0 succeeds; 23 and 24 are logged as ignorable and count
// as success; 99 maps to "rsync stopped"; any other code fails. Code 12 prints the disk-space
// console line only once progress is nonzero (40 here). Codes 10, 30 and 35 are connection
// failures, retried up to three times, so four runs of code 10 end in failure. In {35, 10, 24},
// two retries end on an ignorable code and succeed.
TEST(RsyncExitCodes, ClassifyEachPass) {
    struct Case {
        std::deque<int> codes;
        int progress;
        std::size_t runs;
        const char* error;  // nullptr: the pass succeeded
        std::vector<std::string> entries;
        bool diskSpaceLine;
    };
    // The exit code is appended to this prefix per case, for example failed + "12".
    const std::string failed = "ERROR Exception raised from `rsync`, err: e, exit_code: ";
    const Case cases[] = {
        {{0}, 0, 1, nullptr, {"INFO rsync exit code: 0"}, false},
        {{23},
         0,
         1,
         nullptr,
         {"INFO Ignorable exception raised from `rsync`, exit_code: 23, err: e",
          "DEBUG Ignorable exception raised from `rsync`, exit_code: 23, err: e, out: o"},
         false},
        {{24}, 0, 1, nullptr, {"INFO Ignorable exception raised from `rsync`, exit_code: 24, err: e"}, false},
        {{99}, 0, 1, "rsync stopped", {"INFO Rsync stopped, err: e, exit_code: 99"}, false},
        {{12},
         0,
         1,
         "exception raised from `rsync`",
         {failed + "12", "DEBUG Exception raised from `rsync`, err: e, exit_code: 12, out: o"},
         false},
        {{12}, 40, 1, "exception raised from `rsync`", {failed + "12"}, true},
        {{1}, 40, 1, "exception raised from `rsync`", {failed + "1"}, false},
        {{-1}, 0, 1, "exception raised from `rsync`", {failed + "-1"}, false},
        {{999}, 0, 1, "exception raised from `rsync`", {failed + "999"}, false},
        // The daemon unreachable or the connection lost: run again, then fail.
        {{10, 10, 10, 10},
         0,
         4,
         "exception raised from `rsync`",
         {"INFO Connection to the target failed, exit_code: 10; running `rsync` again (1 of 3).",
          "INFO Connection to the target failed, exit_code: 10; running `rsync` again (3 of 3).", failed + "10"},
         false},
        {{30, 0},
         0,
         2,
         nullptr,
         {"INFO Connection to the target failed, exit_code: 30; running `rsync` again (1 of 3).",
          "INFO rsync exit code: 0"},
         false},
        {{35, 10, 24},
         0,
         3,
         nullptr,
         {"INFO Connection to the target failed, exit_code: 10; running `rsync` again (2 of 3).",
          "INFO Ignorable exception raised from `rsync`, exit_code: 24, err: e"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int>(c.codes.begin(), c.codes.end())));
        Scratch scratch;
        FakeRunners fake;
        fake.codes = c.codes;
        // Progress is set before the run because the disk-space line for code 12 depends on it.
        gLastProgress = c.progress;
        // The argument list is passed through to the fake unchanged. Only the run count and logs
        // are checked here.
        const Result<bool> r = execRsync({"a"});
        EXPECT_EQ(r.value, c.error == nullptr);
        // A default Status{} means no error. A failing case must carry exactly its Error text.
        EXPECT_EQ(r.err, c.error ? Status{Error{c.error}} : Status{});
        EXPECT_EQ(fake.events.size(), c.runs);
        for (const auto& e : c.entries) {
            EXPECT_TRUE(scratch.logged(e)) << e;
        }
        const bool consoleLine =
            scratch.console().find("The remote instance does not have enough disk space.") != std::string::npos;
        EXPECT_EQ(consoleLine, c.diskSpaceLine);
    }
    // Leaves progress at zero so the disk-space check does not leak into other tests.
    gLastProgress = 0;
}

TEST(RsyncExitCodes, StopRequestDuringRetryPauseStopsTheTransfer) {
    Scratch scratch;
    FakeRunners fake;
    // The first run fails with a connection code, so execRsync enters its retry pause. The queued
    // 0 would be used only if the pause ended normally.
    fake.codes = {10, 0};
    // The long pause keeps execRsync waiting while requestStop arrives. The FakeRunners destructor
    // sets the pause back afterwards.
    setRetryPause(std::chrono::seconds(20));
    Result<bool> r;
    // Joined before any check, so r is fully written when it is read.
    std::jthread runner([&] { r = execRsync({"a"}); });
    const auto answer = testsupport::requestStop(std::chrono::seconds(5));
    runner.join();
    // The stop request is answered with an empty Status, and the transfer reports "rsync stopped"
    // after a single run.
    EXPECT_EQ(answer, std::optional<Status>(Status{}));
    EXPECT_EQ(r.err, Status{Error{"rsync stopped"}});
    EXPECT_EQ(fake.events.size(), 1u);
    EXPECT_TRUE(gStoppedRsync);
    EXPECT_TRUE(scratch.logged("INFO receive: kill rsync"));
}

// Fixture for syncFile. Its FakeRunners and pass_ counter persist across all cases of one test, so
// tests clear events and hooks between cases themselves.
class SyncFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::writeText(scratch.dir() / "pre.sh", "exit 0\n");
        testsupport::writeText(scratch.dir() / "post.sh", "exit 0\n");
        // The last-pass report notice is expected to name last-pass-changes.txt under gCurDir,
        // which here is the scratch folder.
        gCurDir = scratch.dir().string();
    }
    // Fakes rsync's appends to its log: one string of "<itemize> <name>"
    // lines per pass.
    void logPasses(std::vector<std::string> passes) {
        // Each pass appends its next entry from passes, cycling with pass_ modulo the count. With
        // two entries, passes 0, 2, 4 get the first and passes 1, 3 the second. pass_ is not reset
        // between syncFile calls within a test.
        fake.duringPass = [this, passes = std::move(passes)] {
            std::string lines;
            // Every line is prefixed with a date, a time and a bracketed number, in the form rsync
            // uses in its log file, so the code under test reads the same layout.
            std::istringstream in(passes.at(pass_++ % passes.size()));
            for (std::string line; std::getline(in, line);) {
                lines += "2024/05/01 12:00:00 [77] " + line + "\n";
            }
            std::ofstream("rsync.log", std::ios::app) << lines;
        };
    }
    // count is spliced in as raw JSON text, so callers pass "2" for a number or "\"many\"" for a
    // string. Both scripts point at the files SetUp wrote.
    void configure(const std::string& count) {
        useRsyncSettings(R"({"RemoteIp":"127.0.0.9","Password":"s3cret","Count":)" + count +
                         R"(,"Scripts":{"PreScript":")" + (scratch.dir() / "pre.sh").string() + R"(","PostScript":")" +
                         (scratch.dir() / "post.sh").string() + R"("}})");
    }

    Scratch scratch;
    FakeRunners fake;
    std::size_t pass_ = 0;
};

// The pre-script runs before the last two passes, or before the only pass when Count is 1. The
// post-script always runs after the last pass. With Count 5 that gives three passes, the
// pre-script, two passes, then the post-script.
TEST_F(SyncFileTest, RunsThePreScriptBeforeTheLastPassesAndThePostScriptLast) {
    struct Case {
        const char* count;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"1", {"sh pre.sh", "rsync", "sh post.sh"}},
        {"2", {"sh pre.sh", "rsync", "rsync", "sh post.sh"}},
        {"3", {"rsync", "sh pre.sh", "rsync", "rsync", "sh post.sh"}},
        {"5", {"rsync", "rsync", "rsync", "sh pre.sh", "rsync", "rsync", "sh post.sh"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        fake.events.clear();
        configure(c.count);
        EXPECT_EQ(syncFile(), std::nullopt);
        EXPECT_EQ(fake.events, c.events);
        // The Count setting is read back unchanged after the run, so syncFile leaves it as
        // configured.
        EXPECT_EQ(config::encodeCompact(*config::lookup(gClientConfig.copy(), "Client.Rsync.Count")), c.count);
    }
    // The Scratch log accumulates across all four cases, so the last case's count of 5 is still
    // found.
    EXPECT_TRUE(scratch.logged("INFO Times of copy: 5"));
}

// var/db is written with 7 bytes so the report line can be checked as size, tab, path.
TEST_F(SyncFileTest, ReportsWhatTheLastOfSeveralPassesStillSent) {
    const fs::path source = scratch.dir() / "source";
    fs::create_directories(source / "var");
    testsupport::writeText(source / "var/db", "1234567");
    // The report looks up file sizes under this root instead of "/".
    setSourceRoot(source.string());
    // rsync appends to its log: the first pass sends two files, the last
    // one only the file that kept changing.
    logPasses({"<f+++++++++ var/old\n<f+++++++++ var/db\n", "<f.st...... var/db\n"});
    // The post-script restarts the services: it runs before the report is
    // built, not after.
    std::vector<bool> reportAtScripts;
    // Records, at each script run, whether the report already exists. {false, false} means neither
    // the pre-script nor the post-script saw it.
    fake.duringScript = [&] { reportAtScripts.push_back(fs::exists("last-pass-changes.txt")); };
    configure("2");
    EXPECT_EQ(syncFile(), std::nullopt);
    EXPECT_EQ(reportAtScripts, (std::vector<bool>{false, false}));
    // Only entries from the last pass are listed. var/old appears only in the first pass, and
    // var/db is reported with its 7-byte size.
    EXPECT_EQ(testsupport::readText("last-pass-changes.txt"), "7\t/var/db\n");
    const auto notice = record::heldLines().takeNotice();
    ASSERT_TRUE(notice);
    // The notice names the largest file still changing and the report's full path under gCurDir.
    EXPECT_TRUE(notice->starts_with("1 file was still changing during the last pass (largest: /var/db); see "))
        << *notice;
    EXPECT_NE(notice->find(gCurDir + "/last-pass-changes.txt"), std::string::npos);

    // One pass tells nothing about change, and the older report goes.
    configure("1");
    // pass_ is now 2, so this single pass logs the first entry again. A one-pass run still writes
    // no report and deletes the earlier one.
    EXPECT_EQ(syncFile(), std::nullopt);
    EXPECT_FALSE(fs::exists("last-pass-changes.txt"));
    EXPECT_FALSE(record::heldLines().takeNotice());
    // Restores the default root so later tests read sizes from "/".
    setSourceRoot("/");
}

// The program's directory may hold what others planted: the report is
// created only where nothing is, and the log is read where it was measured,
// never through a link.
TEST_F(SyncFileTest, TheReportFollowsNoPlantedLinkAndReadsTheLogItMeasured) {
    // Same 7-byte source file as the previous test, so a successful report would read
    // "7\t/var/db".
    const fs::path source = scratch.dir() / "source";
    fs::create_directories(source / "var");
    testsupport::writeText(source / "var/db", "1234567");
    setSourceRoot(source.string());
    // rsync.log is a link: its own size is not where the last pass began.
    testsupport::writeText("real.log", std::string(4096, '\n'));
    // rsync.log is a link whose own size is tiny while its target holds 4096 bytes. Reading
    // through it would start the last pass at the wrong offset.
    fs::create_symlink(scratch.dir() / "real.log", "rsync.log");
    testsupport::writeText("victim", "untouched");
    logPasses({"<f+++++++++ var/old\n<f+++++++++ var/db\n", "<f.st...... var/db\n"});
    // Keeps the plain log writer so it can be wrapped here and restored afterwards.
    const auto logPass = fake.duringPass;
    // The old report is removed first; a link planted during the copy must
    // not redirect the new one.
    fake.duringPass = [&] {
        // Still appends this pass's lines, through the link, to real.log.
        logPass();
        // The link already exists from the second pass onward, so the error is ignored on purpose.
        std::error_code ignored;
        fs::create_symlink(scratch.dir() / "victim", "last-pass-changes.txt", ignored);
    };
    configure("2");
    // The run still succeeds: a failed report write is logged, not returned.
    EXPECT_EQ(syncFile(), std::nullopt);
    // The report is opened only if nothing exists at its name, so the planted link is neither
    // followed nor replaced.
    EXPECT_EQ(testsupport::readText("victim"), "untouched");
    EXPECT_TRUE(fs::is_symlink("last-pass-changes.txt"));
    // The exact entry, including the "File exists" text, is part of the expected output.
    EXPECT_TRUE(
        scratch.logged("ERROR Write file[last-pass-changes.txt] failed: open last-pass-changes.txt: File "
                       "exists."));

    // Nor is the log read through a link: what it points at is not rsync's.
    fs::remove("last-pass-changes.txt");
    // Removes the link-planting wrapper, leaving rsync.log itself still a link.
    fake.duringPass = logPass;
    configure("2");
    EXPECT_EQ(syncFile(), std::nullopt);
    // With rsync.log a link, the log is not read, so the report is created empty.
    EXPECT_EQ(testsupport::readText("last-pass-changes.txt"), "");

    fs::remove("rsync.log");
    // A regular rsync.log with 4096 bytes already in it. The last pass must be read from where it
    // began, not from the start of the file.
    testsupport::writeText("rsync.log", std::string(4096, '\n'));
    configure("2");
    EXPECT_EQ(syncFile(), std::nullopt);
    // Reading from the measured offset finds only the last pass's var/db entry.
    EXPECT_EQ(testsupport::readText("last-pass-changes.txt"), "7\t/var/db\n");
    setSourceRoot("/");
}

TEST_F(SyncFileTest, FailedPassEndsTheTransferButStillRemovesThePasswordAndRunsThePostScript) {
    configure("3");
    // With Count 3, the first pass succeeds, the pre-script runs, and the second pass fails with
    // 5. No third pass follows.
    fake.codes = {0, 5};
    EXPECT_EQ(syncFile(), Status{Error{"exception raised from `rsync`"}});
    // The post-script still runs after the failed pass.
    EXPECT_EQ(fake.events, (std::vector<std::string>{"rsync", "sh pre.sh", "rsync", "sh post.sh"}));
    EXPECT_FALSE(fs::exists("pwd.txt"));
    const auto log = scratch.log();
    const auto failed =
        std::find(log.begin(), log.end(), "ERROR Execute `rsync` failed: exception raised from `rsync`");
    const auto exited = std::find(log.begin(), log.end(), "INFO Exit `rsync`.");
    // The failure is logged before "Exit `rsync`.", and that exit entry must be present at all.
    EXPECT_LT(failed, exited);
    EXPECT_NE(exited, log.end());
}

TEST_F(SyncFileTest, PasswordFileHoldsOnlyThePasswordOwnerOnlyAndOnlyDuringTheTransfer) {
    configure("2");
    testsupport::writeText("victim", "untouched");
    // pwd.txt starts as a link to victim. Writing the password must not follow it.
    fs::create_symlink(scratch.dir() / "victim", "pwd.txt");
    std::vector<std::string> seen;
    // Observes pwd.txt from inside each pass with lstat, so a link would show as "other" rather
    // than as its target.
    fake.duringPass = [&] {
        struct stat st {};
        ::lstat("pwd.txt", &st);
        // Mode 384 is 0600 in octal. The text is exactly the password, with nothing else around
        // it.
        seen.push_back(testsupport::readText("pwd.txt") + " " + std::to_string(st.st_mode & 07777) + " " +
                       (S_ISREG(st.st_mode) ? "file" : "other"));
    };
    EXPECT_EQ(syncFile(), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"s3cret 384 file", "s3cret 384 file"}));
    // symlink_status also catches a leftover dangling link, so the name must be entirely gone
    // afterwards.
    EXPECT_FALSE(fs::exists(fs::symlink_status("pwd.txt")));
    // The link was replaced, never written through.
    EXPECT_EQ(testsupport::readText("victim"), "untouched");
}

TEST_F(SyncFileTest, FaultAfterThePasswordIsWrittenStillRemovesIt) {
    // A string Count faults only after the password file has been written. The test checks that
    // the file is still removed.
    configure(R"("many")");
    EXPECT_THROW(syncFile(), UnexpectedFault);
    EXPECT_FALSE(fs::exists("pwd.txt"));
}

// Once the pre-script has stopped the services, a fault anywhere in the
// transfer must not leave them down: the post-script runs, once.
TEST_F(SyncFileTest, AFaultAfterThePreScriptStillRunsThePostScriptOnce) {
    // arrange runs after configure, so it can override settings or install hooks for a single
    // case.
    struct Case {
        const char* what;
        const char* count;
        std::function<void(FakeRunners&)> arrange;
        std::vector<std::string> events;
    };
    // A throw from a pass after the pre-script still triggers the post-script. A RemoteIp changed
    // to a number during the pre-script makes the next pass's argument build throw, so no further
    // rsync runs, but the post-script does. A throw in the first of three passes comes before the
    // pre-script, so no script runs. A PreScript of the wrong type faults before anything runs.
    const Case cases[] = {
        {"a fault in the pass",
         "1",
         [](FakeRunners& f) { f.duringPass = [] { throw std::runtime_error("thread could not start"); }; },
         {"sh pre.sh", "rsync", "sh post.sh"}},
        {"a configuration read that throws after the pre-script",
         "3",
         [](FakeRunners& f) {
             f.duringScript = [] { gClientConfig.update([](Tree& t) { t["Client"]["Rsync"]["RemoteIp"] = 7; }); };
         },
         {"rsync", "sh pre.sh", "sh post.sh"}},
        {"a fault before the pre-script stopped anything",
         "3",
         [](FakeRunners& f) { f.duringPass = [] { throw UnexpectedFault("interface conversion"); }; },
         {"rsync"}},
        {"a pre-script setting of the wrong type: nothing ran",
         "1",
         [](FakeRunners&) { gClientConfig.update([](Tree& t) { t["Client"]["Rsync"]["Scripts"]["PreScript"] = 7; }); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.events.clear();
        // Clears hooks left by the previous case, because the fixture's FakeRunners is shared.
        fake.duringPass = nullptr;
        fake.duringScript = nullptr;
        configure(c.count);
        c.arrange(fake);
        // Every case must propagate an exception, while pwd.txt is still removed.
        EXPECT_ANY_THROW(syncFile());
        EXPECT_EQ(fake.events, c.events);
        EXPECT_FALSE(fs::exists("pwd.txt"));
    }
}

// The window is the time between the two scripts: a post-script that is
// missing started nothing again, so there is no window to tell of.
TEST_F(SyncFileTest, DowntimeOnlyWhenBothScriptsRan) {
    // Only when both scripts exist and run is a downtime window logged and recorded. A missing
    // script on either side, or no PostScript key, gives none.
    struct Case {
        const char* pre;
        const char* post;  // nullptr: no PostScript key
        bool window;
    };
    const Case cases[] = {
        {"pre.sh", "post.sh", true},
        {"pre.sh", "missing.sh", false},
        {"missing.sh", "post.sh", false},
        {"pre.sh", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pre) + " " + (c.post ? c.post : "-"));
        record::status().reset();
        // The Scratch log accumulates across cases, so windows are compared as a before-and-after
        // difference.
        const auto windows = [this] {
            const auto log = scratch.log();
            return std::count_if(log.begin(), log.end(),
                                 [](const std::string& e) { return e.starts_with("INFO Services were stopped for "); });
        };
        const auto before = windows();
        std::string scripts = R"({"PreScript":")" + (scratch.dir() / c.pre).string() + R"(")";
        if (c.post) {
            scripts += R"(,"PostScript":")" + (scratch.dir() / c.post).string() + R"(")";
        }
        // Count is a plain JSON number here. This case builds the whole Rsync object itself
        // instead of calling configure.
        useRsyncSettings(R"({"RemoteIp":"127.0.0.9","Password":"s3cret","Count":1,"Scripts":)" + scripts + "}}");
        EXPECT_EQ(syncFile(), std::nullopt);
        EXPECT_EQ(windows() - before, c.window ? 1 : 0);
        // downtimeSeconds is only set when a window was logged. The status is reset at the start
        // of each case.
        EXPECT_EQ(record::status().fields().downtimeSeconds.has_value(), c.window);
    }
    record::status().reset();
}

// The window runs from the start of the pre-script to the start of the
// post-script: here the last pass between them takes an hour, two minutes
// and 3.6 seconds.
TEST_F(SyncFileTest, DowntimeIsTheTimeFromThePreScriptToThePostScript) {
    record::status().reset();
    // The clock moves only when advanced, so the only elapsed time is what the pass adds.
    HandMovedTime time;
    // 3,723,600 ms is 3,723.6 s, which is 1 hour, 2 minutes and 3.6 seconds.
    fake.duringPass = [&time] { time.advance(std::chrono::milliseconds(3723600)); };
    configure("1");
    EXPECT_EQ(syncFile(), std::nullopt);
    // The logged form rounds to whole seconds: 3.6 becomes 04, giving 01:02:04.
    EXPECT_TRUE(scratch.logged("INFO Services were stopped for 01:02:04 (pre-script to post-script)."));
    // The recorded value keeps the fraction.
    EXPECT_EQ(record::status().fields().downtimeSeconds, 3723.6);
    record::status().reset();
}

// The listed files are the server's own business.
TEST_F(SyncFileTest, TheLastPassReportIsForRootOnly) {
    // Two passes are needed, because a single pass writes no report.
    logPasses({"<f+++++++++ var/db\n"});
    configure("2");
    EXPECT_EQ(syncFile(), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat("last-pass-changes.txt", &st), 0);
    // Only the permission bits are compared. Owner read and write is all that may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Returns show the rules. No PreScript key, or null, returns 0 and runs nothing. An existing
// script returns its own exit code and logs out and err on failure. A missing or empty path
// returns -1 with an INFO entry. A script in a folder writable by group or others returns -1 and
// is never passed to the shell.
TEST(HookScripts, ReportMissingAndFailedScripts) {
    struct Case {
        const char* scripts;  // JSON of Client.Rsync.Scripts with PATH for an existing script
        bool post;
        int scriptCode;
        int result;
        std::string entry;
        // The scratch folder's mode: others may have been given it since
        // start-up judged the script.
        mode_t folder = 0700;
    };
    // PATH and DIR are placeholders, filled in per case with the canonical scratch folder.
    const Case cases[] = {
        {R"({})", false, 0, 0, ""},
        {R"({"PreScript":null})", false, 0, 0, ""},
        {R"({"PreScript":"PATH"})", false, 0, 0, ""},
        {R"({"PreScript":"PATH"})", false, 3, 3, "ERROR Execute pre-script failed: [return 3]\nout: so\nerr: se\n"},
        {R"({"PostScript":"PATH"})", true, 2, 2, "ERROR Execute post-script failed: [return 2]\nout: so\nerr: se\n"},
        {R"({"PreScript":"/no/such/script"})", false, 0, -1, "INFO The pre-script[/no/such/script] does not exists."},
        {R"({"PostScript":""})", true, 0, -1, "INFO The post-script[] does not exists."},
        {R"({"PreScript":"PATH"})", false, 0, -1,
         "ERROR The pre-script[PATH] is not run: Refusing to run: DIR is writable by group or others (mode 0777), so "
         "another user could change what runs as root. Run: chmod go-w DIR",
         0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scripts);
        Scratch scratch;
        FakeRunners fake;
        fake.scriptCode = c.scriptCode;
        // The script gets no execute bit. Hook scripts are handed to sh, as the "sh pre.sh" events
        // elsewhere show.
        testsupport::writeText("hook.sh", "true\n");
        ::chmod("hook.sh", 0644);
        ::chmod(scratch.dir().c_str(), c.folder);
        // Canonical, so the refusal message's folder matches the resolved path the check reports.
        const std::string dir = fs::canonical(scratch.dir()).string();
        const auto filled = [&](std::string text) {
            for (const auto& [mark, value] : {std::pair{"PATH", dir + "/hook.sh"}, std::pair{"DIR", dir}}) {
                // The search resumes after the inserted value. A value that itself contains the
                // mark is therefore not rescanned.
                for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
                    text.replace(at, std::string_view(mark).size(), value);
                }
            }
            return text;
        };
        useRsyncSettings(R"({"Scripts":)" + filled(c.scripts) + "}");
        EXPECT_EQ(c.post ? postHookScript() : preHookScript(), c.result);
        if (!c.entry.empty()) {
            EXPECT_TRUE(scratch.logged(filled(c.entry))) << filled(c.entry);
        }
        // A script that is refused or missing never reaches the shell.
        const bool runs = c.result != -1 && std::string_view(c.scripts).find("PATH") != std::string_view::npos;
        EXPECT_EQ(fake.events.size(), runs ? 1u : 0u);
        ::chmod(scratch.dir().c_str(), 0700);
    }
    // With no Scripts key at all, unlike an empty Scripts object, preHookScript throws
    // UnexpectedFault.
    useRsyncSettings(R"({})");
    EXPECT_THROW(preHookScript(), UnexpectedFault);
}

// The pieces total 22 bytes, "abcdefghijklmnopqrstuv". A capacity of 8 keeps only the last 8,
// "opqrstuv".
TEST(OutputTail, KeepsOnlyTheLastBytes) {
    OutputTail tail(8);
    for (const char* piece : {"abc", "defgh", "ij", "klmnopqrstu", "v"}) {
        tail.append(piece);
    }
    EXPECT_EQ(tail.take(), "opqrstuv");
    // Output shorter than the capacity comes back whole.
    OutputTail small(8);
    small.append("xyz");
    EXPECT_EQ(small.take(), "xyz");
}

}  // namespace
}  // namespace lumaport::transfer
