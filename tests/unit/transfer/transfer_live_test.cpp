// The transfer runner with real programs: rsync against the simulated
// worker agent's daemon, and shell stand-ins for rsync where only the
// process handling matters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "config/state.h"
#include "inspect/system_facts.h"
#include "support/scratch.h"
#include "support/worker_agent.h"
#include "transfer/state.h"
#include "transfer/transfer.h"

namespace lumaport::transfer {
namespace {

using config::gClientConfig;
using config::Tree;
using testsupport::Scratch;
using testsupport::WorkerAgent;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same password goes to the agent's daemon and into the client settings, so rsync's
// authentication matches.
const std::string kPassword = "pw-transfer";

TEST(DiskStatLive, SamplesTheWholeDisksWrittenSinceThePreviousReading) {
    Scratch scratch;
    const std::string saved = inspect::systemPaths().diskStats;
    // The disk statistics path is pointed at a file in the scratch directory; it is restored at
    // the end because the setting is shared by every test.
    inspect::systemPaths().diskStats = (scratch.dir() / "diskstats").string();
    // Column 10 is sectors written; only whole disks (sda, vdb) count.
    const auto writeStats = [](long sda, long vdb) {
        // Column 10 is the sectors-written figure; sda1 and nvme0n1 carry large values so that
        // adding either of them would show in the sums below.
        testsupport::writeText("diskstats", "   8       0 sda 1 2 3 4 5 6 " + std::to_string(sda) +
                                                " 8 9 10 11\n"
                                                "   8       1 sda1 1 2 3 4 5 6 999999 8 9 10 11\n"
                                                " 252      16 vdb 1 2 3 4 5 6 " +
                                                std::to_string(vdb) +
                                                " 8 9 10 11\n"
                                                " 259       0 nvme0n1 1 2 3 4 5 6 777777 8 9 10 11\n");
    };
    writeStats(5000000, 1000000);
    startDiskStat();
    // The baseline is the sum of the two counted rows: 5,000,000 + 1,000,000 = 6,000,000 sectors.
    EXPECT_EQ(gLastSectors, 6000000);
    writeStats(5000000 + 102400, 1000000 + 102400);  // 100 MiB since the wait began
    // 204,800 new sectors × 512 bytes = 100 MiB, and 100 × 0.02 = 2.0, the value diskStat returns
    // for that interval.
    EXPECT_DOUBLE_EQ(diskStat(), 2.0);
    // Each reading becomes the new baseline, so an unchanged file reads 0.
    EXPECT_DOUBLE_EQ(diskStat(), 0.0);
    testsupport::writeText("diskstats", "");
    // An empty file reads as zero sectors, so the result is the whole previous total, 6,204,800
    // sectors, taken negative.
    EXPECT_DOUBLE_EQ(diskStat(), -(6000000.0 + 204800) * 512 * 0.02 / 1048576);
    inspect::systemPaths().diskStats = saved;
    // Reset so a later test does not start from this baseline.
    gLastSectors = 0;
}

TEST(ExecuteRsyncLive, ReportsExitStatusOutputsAndSignals) {
    struct Case {
        std::string command;
        std::vector<std::string> args;
        // exitCode holds the expected status; errorEntry is the one ERROR log entry expected, and
        // empty means no ERROR entry at all.
        process::ExecResult expected;
        std::string errorEntry;
    };
    const Case cases[] = {
        {"sh",
         {"-c", "echo out; echo err >&2; exit 23"},
         {"out\n", "err\n", 23},
         "ERROR execute rsync failed: exit status 23"},
        {"sh", {"-c", "cat; echo done"}, {"done\n", "", 0}, ""},
        // A process group of its own: a keyboard interrupt reaches only us.
        {"sh", {"-c", "test $(cut -d' ' -f5 /proc/$$/stat) = $$ && echo leader"}, {"leader\n", "", 0}, ""},
        {"sh", {"-c", "kill -9 $$"}, {"", "", -1}, "ERROR execute rsync failed: signal: killed"},
        {"no-such-program-for-lumaport", {}, {"", "", 999}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? c.command : c.args.back());
        // A fresh Scratch per case, so each case's log is checked on its own.
        Scratch scratch;
        const process::ExecResult r = executeRsyncDefault(c.command, c.args);
        EXPECT_EQ(r.out, c.expected.out);
        EXPECT_EQ(r.err, c.expected.err);
        EXPECT_EQ(r.exitCode, c.expected.exitCode);
        bool anyError = false;
        for (const auto& e : scratch.log()) {
            anyError = anyError || e.rfind("ERROR", 0) == 0;
        }
        EXPECT_EQ(anyError, !c.errorEntry.empty());
        EXPECT_TRUE(c.errorEntry.empty() || scratch.logged(c.errorEntry));
    }
}

TEST(ExecuteRsyncLive, KeepsOnlyABoundedTailOfHugeOutput) {
    Scratch scratch;
    const process::ExecResult r = executeRsyncDefault(
        "sh", {"-c", "head -c 20000000 /dev/zero | tr '\\0' x; echo END; head -c 3000000 /dev/zero >&2"});
    EXPECT_EQ(r.exitCode, 0);
    // Only the last kOutputTailBytes of each stream are kept, so the kept tail ends with END.
    EXPECT_EQ(r.out.size(), kOutputTailBytes);
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "xxEND\n");
    // Standard error is cut to the same bound, so kOutputTailBytes is at most 3,000,000.
    EXPECT_EQ(r.err, std::string(kOutputTailBytes, '\0'));
}

TEST(ExecuteRsyncLive, StopRequestKillsTheRunningProcessAndIsAnsweredOnce) {
    Scratch scratch;
    gStoppedRsync = false;
    process::ExecResult r;
    const auto start = Clock::now();
    // exec makes sleep keep the shell's pid, so child.pid names the process the stop must kill.
    std::jthread runner([&] { r = executeRsyncDefault("sh", {"-c", "echo $$ > child.pid; exec sleep 60"}); });
    while (testsupport::readText("child.pid").empty() && Clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const pid_t child = std::atoi(testsupport::readText("child.pid").c_str());
    // The stop request is sent only once the child is known to be running.
    const auto answer = testsupport::requestStop(std::chrono::seconds(10));
    runner.join();
    EXPECT_EQ(answer, std::optional<Status>(Status{}));
    // A stopped run reports 99 with empty outputs, unlike the -1 of a plain signal death.
    EXPECT_EQ(r.exitCode, 99);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(gStoppedRsync);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(scratch.logged("INFO receive: kill rsync"));
    // The waiter reaps the killed child by itself.
    while (::kill(child, 0) == 0 && Clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(::kill(child, 0), 0);
    // The request is answered once; nothing is left queued on the channel.
    EXPECT_FALSE(gStopRsyncChannel.tryRecv().has_value());
    gStoppedRsync = false;
}

// A worker agent whose daemon is up, a source tree, and the settings of a
// transfer from one to the other.
class TransferLive : public ::testing::Test {
protected:
    void SetUp() override {
        // The scratch directory is the working directory, so the exclude list is copied there by a
        // relative name.
        fs::copy_file(fs::path(LUMAPORT_SOURCE_DIR) / "dist" / "rsync_excludes_linux.txt", "rsync_excludes_linux.txt");
        source = scratch.dir() / "source";
        fs::create_directories(source / "etc" / "app");
        fs::create_directories(source / "tmp" / "junk");
        fs::create_directories(source / "var" / "empty");
        testsupport::writeText(source / "etc" / "app" / "app.conf", "key = value\n");
        testsupport::writeText(source / "tmp" / "junk" / "scratch", "volatile\n");
        // Random, so that compression cannot shrink it below the bandwidth limit.
        std::ifstream random("/dev/urandom", std::ios::binary);
        // 4 MiB of random data, read in full into one buffer.
        std::string big(4 << 20, '\0');
        random.read(big.data(), static_cast<std::streamsize>(big.size()));
        testsupport::writeText(source / "big", big);
        // The unusual mode, the symlink and the hard link below are each checked on the target
        // after the copy.
        fs::permissions(source / "etc" / "app" / "app.conf", fs::perms(0640));
        fs::create_symlink("/usr/share/zoneinfo/UTC", source / "etc" / "localtime");
        fs::create_hard_link(source / "big", source / "big.link");
        // The trailing slash makes rsync copy the contents of source rather than the directory
        // itself.
        setSourceRoot(source.string() + "/");
        // No pause between connection retries, so the retry test does not wait; TearDown restores
        // the 5 s pause.
        setRetryPause(std::chrono::milliseconds(0));
        gStoppedRsync = false;
        gLastProgress = 0;
        gDiskStats = {0.0};
    }
    void TearDown() override {
        setSourceRoot("/");
        setRetryPause(std::chrono::seconds(5));
        // executeRsync is shared state replaced by countPasses and the memory test, so it is put
        // back here.
        executeRsync = executeRsyncDefault;
    }

    void configure(const std::string& remoteIp, const std::string& extraRsync,
                   const std::string& preScript = "exit 0\n", const std::string& postScript = "exit 0\n") {
        testsupport::writeText("pre.sh", preScript);
        testsupport::writeText("post.sh", postScript);
        // extraRsync is spliced inside the Rsync object, so it must begin with a comma or be
        // empty.
        gClientConfig.replace(Tree::parse(R"({"Client":{"Rsync":{"RemoteIp":")" + remoteIp + R"(","Password":")" +
                                          kPassword + "\"," + R"("Scripts":{"PreScript":")" +
                                          (scratch.dir() / "pre.sh").string() + R"(","PostScript":")" +
                                          (scratch.dir() / "post.sh").string() + "\"}" + extraRsync + "}}}"));
    }

    // An agent whose daemon runs, and the settings to copy to it.
    std::unique_ptr<WorkerAgent> readyAgent(const std::string& extraRsync, const std::string& preScript = "exit 0\n",
                                            const std::string& postScript = "exit 0\n") {
        auto agent =
            std::make_unique<WorkerAgent>(scratch.dir(), std::vector<std::string>{"--rsync-password=" + kPassword});
        configure(agent->address(), extraRsync, preScript, postScript);
        return agent;
    }

    // Counts the passes that reach the real runner.
    std::atomic<int> passes{0};
    // Wraps the runner so each pass that reaches it is counted; it still runs the real program.
    void countPasses() {
        executeRsync = [this](const std::string& command, const std::vector<std::string>& args) {
            ++passes;
            return executeRsyncDefault(command, args);
        };
    }

    // A member, so it is constructed before SetUp runs and the scratch directory is already the
    // working directory when SetUp copies files there.
    Scratch scratch;
    fs::path source;
};

TEST_F(TransferLive, CopiesTheTreeToTheDaemonModule) {
    const auto agent = readyAgent(R"(,"Count":2)");
    // Success is a status that holds no error.
    ASSERT_EQ(syncFile(), std::nullopt);

    const fs::path target = agent->target();
    EXPECT_EQ(testsupport::readText(target / "etc" / "app" / "app.conf"), "key = value\n");
    EXPECT_EQ(fs::status(target / "etc" / "app" / "app.conf").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::read_symlink(target / "etc" / "localtime"), "/usr/share/zoneinfo/UTC");
    EXPECT_TRUE(fs::equivalent(target / "big", target / "big.link"));
    EXPECT_TRUE(fs::is_directory(target / "var" / "empty"));
    EXPECT_TRUE(fs::is_directory(target / "tmp"));
    // tmp arrives as a directory while its contents are not copied.
    EXPECT_FALSE(fs::exists(target / "tmp" / "junk"));
    // The password file is removed once the transfer ends.
    EXPECT_FALSE(fs::exists("pwd.txt"));
    EXPECT_TRUE(fs::exists("rsync.log"));
    EXPECT_TRUE(scratch.logged("INFO rsync exit code: 0"));
}

TEST_F(TransferLive, StopDuringAPassKillsRsyncThenRemovesThePasswordAndRunsThePostScript) {
    // A 64 bandwidth limit and 4 MiB of random data keep the single pass running long enough for
    // the stop to land during it.
    const auto agent = readyAgent(R"(,"Count":1,"BandwidthLimit":"64")", "exit 0\n", "touch post.ran\n");
    countPasses();
    Status result;
    const auto start = Clock::now();
    std::jthread transfer([&] { result = syncFile(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto answer = testsupport::requestStop(std::chrono::seconds(20));
    transfer.join();
    EXPECT_EQ(answer, std::optional<Status>(Status{}));
    EXPECT_EQ(result, Status{Error{"rsync stopped"}});
    // The stop ends the transfer with no further pass or retry.
    EXPECT_EQ(passes, 1);
    EXPECT_TRUE(gStoppedRsync);
    EXPECT_FALSE(fs::exists("pwd.txt"));
    // The post-script runs even after a stop.
    EXPECT_TRUE(fs::exists("post.ran"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(TransferLive, StopRequestBetweenPassesIsTakenByTheNextPass) {
    // With three passes the pre-script runs between the first and the second.
    const auto agent = readyAgent(R"(,"Count":3)", "touch pre.started; sleep 1\n");
    countPasses();
    Status result;
    std::jthread transfer([&] { result = syncFile(); });
    const auto start = Clock::now();
    while (!fs::exists("pre.started") && Clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto answer = testsupport::requestStop(std::chrono::seconds(20));
    transfer.join();
    EXPECT_EQ(answer, std::optional<Status>(Status{}));
    EXPECT_EQ(result, Status{Error{"rsync stopped"}});
    // The request waits on the channel until the second pass starts; that pass takes it, and the
    // third never runs.
    EXPECT_EQ(passes, 2);
}

TEST_F(TransferLive, UnreachableDaemonIsRetriedAndThenFails) {
    // A fresh loopback address with no agent behind it, so every connection fails.
    configure(testsupport::freshLoopbackAddress(), R"(,"Count":1)");
    countPasses();
    EXPECT_EQ(syncFile(), Status{Error{"exception raised from `rsync`"}});
    // One first attempt plus kConnectionRetries retries, after which the transfer fails.
    EXPECT_EQ(passes, 1 + kConnectionRetries);
    EXPECT_TRUE(scratch.logged("INFO Connection to the target failed, exit_code: 10; running `rsync` again (3 of 3)."));
    EXPECT_FALSE(fs::exists("pwd.txt"));
}

// Returns the number after field in /proc/self/status, in kB, or -1 when the field is missing.
long statusKiB(const char* field) {
    std::istringstream in(testsupport::readText("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return -1;
}

// rsync -v prints a line per file; the client must not keep that stream.
// LUMAPORT_MEMORY_FILES sets the size of the fixture (a few thousand files
// keep the suite fast; the measured figure used 200,000).
TEST_F(TransferLive, PassOverManyFilesKeepsPeakMemoryNearIdle) {
    const char* env = std::getenv("LUMAPORT_MEMORY_FILES");
    const int files = env ? std::atoi(env) : 3000;
    fs::remove_all(source);
    // Directories of up to 1000 files each: 3000 files give (3000 + 999) / 1000 = 3 directories.
    for (int d = 0; d < (files + 999) / 1000; ++d) {
        const fs::path dir = source / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = d * 1000; f < std::min(files, (d + 1) * 1000); ++f) {
            testsupport::writeText(dir / ("a-rather-long-file-name-to-make-the-listing-longer-" + std::to_string(f)),
                                   "x");
        }
    }
    const auto agent = readyAgent(R"(,"Count":1)");
    // A few thousand files make a few hundred KB of output, too little to
    // show a stream that is kept: before the real pass, a stand-in prints
    // 50 MB of itemized lines on the same output.
    executeRsync = [](const std::string& command, const std::vector<std::string>& args) {
        // Inside sh -c, $0 is the real command and "$@" its arguments, so after the 50 MB of
        // repeated itemized lines exec runs the real rsync on the same output.
        std::vector<std::string> shell{
            "-c",
            "yes '>f+++++++++ d0/a-rather-long-file-name-to-make-the-listing-longer' | head -c 50000000; "
            "exec \"$0\" \"$@\"",
            command};
        shell.insert(shell.end(), args.begin(), args.end());
        return executeRsyncDefault("sh", shell);
    };
    // Writing 5 to clear_refs resets the peak resident size, so VmHWM below counts only this
    // transfer.
    testsupport::writeText("/proc/self/clear_refs", "5");  // restart the peak from now
    const long idle = statusKiB("VmRSS:");
    ASSERT_EQ(syncFile(), std::nullopt);
    const long peak = statusKiB("VmHWM:");
    RecordProperty("files", files);
    RecordProperty("idle_kib", static_cast<int>(idle));
    RecordProperty("peak_kib", static_cast<int>(peak));
    std::fprintf(stderr, "files %d: idle %ld KiB, peak %ld KiB, growth %ld KiB\n", files, idle, peak, peak - idle);
    // Growth above the idle resident size must stay under 4 MiB, which is far less than the 50 MB
    // of output.
    EXPECT_LT(peak - idle, 4 * 1024);
}

}  // namespace
}  // namespace lumaport::transfer
