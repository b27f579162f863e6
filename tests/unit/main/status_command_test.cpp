/*
 * Checks how a run's status tree becomes text and how -status reads status.json from a directory.
 * summarizeStatus is called directly with a tree and a flag telling whether the run's process is
 * alive; showStatus is called on a directory through statusOf, which captures what it prints along
 * with its exit status. The file tests plant odd files, pids and bytes and expect either a refusal
 * with exit status 1 or a summary in which control and direction characters are escaped.
 */
#include "main/status_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "base/units.h"
#include "config/json_encode.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/version.h"

using namespace lumaport::run;
namespace config = lumaport::config;
using lumaport::testsupport::kVersion;

TEST(StatusSummary, SaysWhatTheRunDoesOrHowItEnded) {
    const config::Tree running = {{"Pid", 4321},
                                  {"Version", kVersion},
                                  {"Kind", "migrate"},
                                  {"Mode", 0},
                                  {"Stage", "sync"},
                                  {"State", "running"},
                                  {"Pass", 2},
                                  {"Passes", 3},
                                  {"Progress", 45},
                                  {"TransmittedKiB", 1024},
                                  {"TotalKiB", 4194304},
                                  {"RateKiBps", 2048},
                                  {"EtaSeconds", 123},
                                  {"StartedAt", "2019-03-07T13:05:09Z"},
                                  {"UpdatedAt", "2019-03-07T13:07:09Z"}};
    // Sizes are in KiB: 1024 KiB prints as 1.0 MiB, 4194304 KiB as 4.0 GiB, a rate of 2048 KiB/s
    // as 2.0 MiB/s, and 123 seconds left as 00:02:03.
    EXPECT_EQ(summarizeStatus(running, true), "lumaport " + std::string(kVersion) +
                                                  ", process 4321: migrate, mode 0\n"
                                                  "State: running\n"
                                                  "Stage: sync, pass 2 of 3\n"
                                                  "Copy: 45% (1.0 MiB of 4.0 GiB), 2.0 MiB/s, about 00:02:03 left\n"
                                                  "Started: 2019-03-07T13:05:09Z, updated: 2019-03-07T13:07:09Z\n");
    // With the flag false a running state cannot hold, so the line reports the run as ended
    // without a final status.
    EXPECT_NE(summarizeStatus(running, false).find("State: ended without a final status (killed or crashed)\n"),
              std::string::npos);

    config::Tree stopped = running;
    stopped["State"] = "stopped";
    stopped["ExitCode"] = 6;
    stopped["Message"] = "Files transmission stopped.";
    // With no rate or time left, the Copy line ends after the sizes; a stopped state adds that the
    // copy resumes on the next run.
    stopped.erase("RateKiBps");
    stopped.erase("EtaSeconds");
    const std::string text = summarizeStatus(stopped, false);
    EXPECT_NE(text.find("State: stopped (the copy resumes on the next run), exit code 6\n"), std::string::npos);
    EXPECT_NE(text.find("Copy: 45% (1.0 MiB of 4.0 GiB)\n"), std::string::npos);
    EXPECT_NE(text.find("Message: Files transmission stopped.\n"), std::string::npos);
}

TEST(StatusSummary, ShowsTheVerificationOnceThereIsOne) {
    config::Tree done = {{"Version", kVersion}, {"Stage", "done"}, {"State", "success"}};
    EXPECT_EQ(summarizeStatus(done, false).find("Verify"), std::string::npos);
    struct Case {
        config::Tree members;
        const char* line;
    };
    const Case cases[] = {
        {{{"Verify", "identical"}, {"VerifyDifferences", 0}, {"VerifyFiles", 1200}, {"VerifySeconds", 65.4}},
         "Verify: identical, 1200 files compared in 00:01:05\n"},
        {{{"Verify", "differs"}, {"VerifyDifferences", 3}, {"VerifyFiles", 1200}, {"VerifySeconds", 2}},
         "Verify: differs in 3 files (see verify-report.txt), 1200 files compared in 00:00:02\n"},
        {{{"Verify", "failed"}, {"VerifySeconds", 1}}, "Verify: failed after 00:00:01; see the log\n"},
    };
    for (const auto& c : cases) {
        config::Tree status = done;
        status.update(c.members);
        EXPECT_NE(summarizeStatus(status, false).find(c.line), std::string::npos) << summarizeStatus(status, false);
    }
}

TEST(StatusSummary, NoFileMeansNoRunAndStatus1) {
    lumaport::testsupport::TempDir dir;
    testing::internal::CaptureStdout();
    // An empty directory has no status.json, which means no run and exit status 1.
    EXPECT_EQ(showStatus(dir.file("")), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No migration has run from this directory.\n");
}

namespace {

// -status on the directory: exit status and output.
std::pair<int, std::string> statusOf(const lumaport::testsupport::TempDir& dir) {
    // stdout is captured around the call so the printed text and the exit status can be compared
    // as one pair.
    testing::internal::CaptureStdout();
    const int code = showStatus(dir.path().string());
    return {code, testing::internal::GetCapturedStdout()};
}

// A finished, successful run; tests copy it and change only the members they probe.
const config::Tree kEnded = {{"Pid", 1},
                             {"Version", "1.0"},
                             {"Stage", "done"},
                             {"State", "success"},
                             {"ExitCode", 0},
                             {"Message", "Migrate successfully."},
                             {"StartedAt", "2019-03-07T13:05:09Z"},
                             {"UpdatedAt", "2019-03-07T13:07:09Z"}};

}  // namespace

// The file may be planted by anyone who can write to the directory: -status
// neither waits on it, nor follows it, nor reads it without end.
TEST(StatusSummary, ReadsOnlyARegularFileOfBoundedSize) {
    lumaport::testsupport::TempDir dir;
    const std::string path = dir.file("status.json");
    const std::string good = config::encodeIndented(kEnded);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    };
    // Each plant leaves something other than a plain file at status.json: FIFOs and directories
    // are refused as not regular, and a symbolic link is refused even when it points at a valid
    // file.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, path + " is not a regular file"},
        {"a directory", [&] { std::filesystem::create_directory(path); }, path + " is not a regular file"},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         path + " is a symbolic link"},
        {"a link to a good file",
         [&] {
             lumaport::testsupport::writeText(dir.file("elsewhere"), good);
             std::filesystem::create_symlink(dir.file("elsewhere"), path);
         },
         path + " is a symbolic link"},
        {"a file over 1 MiB", [&] { lumaport::testsupport::writeText(path, good + std::string(1 << 20, ' ')); },
         path + " is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the previous case planted, a directory included, so each
        // plant starts from nothing.
        std::filesystem::remove_all(path);
        c.plant();
        EXPECT_EQ(statusOf(dir), std::make_pair(1, "status.json cannot be read: " + c.reason + "\n"));
    }
    std::filesystem::remove_all(path);
    // The valid file padded to exactly 1 << 20 bytes is accepted, while the refused case is that
    // file plus 1 MiB of spaces, so a file of 1 MiB itself is within the limit.
    lumaport::testsupport::writeText(path, good + std::string((1 << 20) - good.size(), ' '));
    EXPECT_EQ(statusOf(dir).first, 0);
}

// Pid 0 or a fraction would make kill(2) test the caller's own process
// group, which always exists, and show a dead run as running.
TEST(StatusSummary, OnlyAWholePidFromOneUpNamesAProcess) {
    lumaport::testsupport::TempDir dir;
    // 0.5 is a fraction, 0 and -1 are below one, 1e300 and 4294967297 (2^32 + 1) lie beyond a
    // process id's range, "4321" is a string, and null removes Pid; all get the same refusal.
    const config::Tree pids[] = {0.5, 0, -1, 1e300, 4294967297.0, "4321", nullptr};
    for (const auto& pid : pids) {
        SCOPED_TRACE(pid.dump());
        config::Tree status = kEnded;
        status["State"] = "running";
        if (pid.is_null()) {
            status.erase("Pid");
        } else {
            status["Pid"] = pid;
        }
        lumaport::testsupport::writeText(dir.file("status.json"), config::encodeIndented(status));
        EXPECT_EQ(statusOf(dir),
                  std::make_pair(1, std::string("status.json cannot be read: its Pid is not a process id (a whole "
                                                "number from 1 up)\n")));
    }
}

// A pid outlives its process: once the run is gone the number may belong to
// any program, or to the -status run itself. Only a live process of this
// program is the run.
TEST(StatusSummary, ARunningRunIsALiveProcessOfThisProgram) {
    lumaport::testsupport::TempDir dir;
    const std::string named = dir.file("lumaport");
    // A copy of sleep under this program's name is a live process whose name matches; a plain
    // sleep is live but foreign, and the test's own pid is neither.
    std::filesystem::copy_file("/bin/sleep", named);
    ::chmod(named.c_str(), 0755);
    const pid_t ours = lumaport::testsupport::spawnInGroup({named, "30"});
    const pid_t other = lumaport::testsupport::spawnInGroup({"/bin/sleep", "30"});
    ASSERT_GT(ours, 0);
    ASSERT_GT(other, 0);
    // Under an emulator the spawn comes back before the child has run the
    // program: until then it still bears the test's name.
    const std::string comm = "/proc/" + std::to_string(ours) + "/comm";
    // Waits up to 1000 rounds of 10 ms, ten seconds in all, for the child's comm to read lumaport.
    for (int i = 0; i < 1000 && lumaport::testsupport::readText(comm) != "lumaport\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::pair<pid_t, const char*> cases[] = {
        {ours, "State: running\n"},
        {other, "State: ended without a final status (killed or crashed)\n"},
        {::getpid(), "State: ended without a final status (killed or crashed)\n"},
    };
    for (const auto& [pid, line] : cases) {
        SCOPED_TRACE(pid);
        config::Tree status = kEnded;
        status["State"] = "running";
        // Every pid here passes the whole-number check, so each case exits with 0 and only the
        // State line differs.
        status["Pid"] = static_cast<double>(pid);
        lumaport::testsupport::writeText(dir.file("status.json"), config::encodeIndented(status));
        const auto [code, text] = statusOf(dir);
        EXPECT_EQ(code, 0);
        EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    lumaport::testsupport::killGroup(ours);
    lumaport::testsupport::killGroup(other);
}

TEST(StatusSummary, ForeignTextAndNumbersAreShownSafely) {
    config::Tree status = kEnded;
    // The message mixes escape sequences, raw C1 bytes, a direction override and a newline that
    // would start a fake State line.
    status["Message"] =
        "done\x1b]0;owned\x07\x1b[2J\nState: success\r\xc2\x9b"
        "1m\u00e9 \x9b"
        "2J \xe2\x80\xae"
        "evil";
    status["Kind"] = "mi\tgrate";
    // Values that are huge, negative or infinite print as ?, while Passes, a plain 3, prints as
    // given and the sizes still pass through humanSize.
    status["Mode"] = -1e300;
    status["ExitCode"] = 1e300;
    status["Pass"] = std::numeric_limits<double>::infinity();
    status["Passes"] = 3;
    status["Progress"] = -1e19;
    status["EtaSeconds"] = 1e300;
    status["TransmittedKiB"] = 1e300;
    status["TotalKiB"] = 1e300;
    EXPECT_EQ(summarizeStatus(status, false),
              "lumaport 1.0, process 1: mi\\tgrate, mode ?\n"
              "State: success, exit code ?\n"
              "Stage: done, pass ? of 3\n"
              "Copy: ?% (" +
                  lumaport::humanSize(1e300 * 1024) + " of " + lumaport::humanSize(1e300 * 1024) +
                  ")\n"
                  "Message: done\\x1b]0;owned\\x07\\x1b[2J\\nState: success\\r\\u009b1m\u00e9 \\x9b2J "
                  "\\u202eevil\n"
                  "Started: 2019-03-07T13:05:09Z, updated: 2019-03-07T13:07:09Z\n");
}

// A file that is not JSON: the parser's excerpt would print its bytes, a
// lone 0x9b (CSI to an 8-bit terminal) among them.
TEST(StatusSummary, AnUnreadableFileIsReportedWithoutItsBytes) {
    lumaport::testsupport::TempDir dir;
    // The text breaks off mid-object after a message holding raw terminal bytes, so parsing fails
    // partway through.
    lumaport::testsupport::writeText(dir.file("status.json"),
                                     "{\"Message\": \"x\x9b"
                                     "2J\x1b[31m\xe2\x80\xae\", Pid}");
    const auto [code, text] = statusOf(dir);
    EXPECT_EQ(code, 1);
    // The report names the full path and the parse position but quotes none of the raw bytes, not
    // even the printable 2J that follows them.
    EXPECT_EQ(text.rfind("The status file " + dir.path().string() + "/status.json cannot be read: parse error at ", 0),
              0u)
        << text;
    for (const char* raw : {"\x9b", "\x1b", "\xe2\x80\xae", "2J"}) {
        EXPECT_EQ(text.find(raw), std::string::npos) << text;
    }
}
