/*
 * Starts real child processes through execute, runcmd and runcmdWithin, and checks their outputs,
 * exit codes and the log text each produces. execute returns both streams and a code: the child's
 * exit status, -1 when a signal ended it, or 999 when it could not start. runcmd and runcmdWithin
 * run a whole shell line and return its standard output only on success; runcmdWithin also ends it
 * after a time limit. Further tests cover what a child inherits, which process group it joins, the
 * output cap, shell quoting, and the pathExists and commandExist checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "process/command.h"
#include "process/state.h"
#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using lumaport::process::commandExist;
using lumaport::process::execute;
using lumaport::process::pathExists;
using lumaport::process::runcmd;
using lumaport::process::shellQuote;
using namespace lumaport::testsupport;

TEST(CommandLive, ScriptGivesBothOutputsAndItsStatus) {
    TempDir dir;
    const std::string script = dir.write("s.sh", "printf 'to out\\n'\nprintf 'to err' >&2\nexit 3\n");
    LogCapture log;
    const auto r = execute("sh", {script});
    EXPECT_EQ(r.out, "to out\n");
    EXPECT_EQ(r.err, "to err");
    EXPECT_EQ(r.exitCode, 3);
    // The start line shows the command and its arguments. A non-zero exit adds an ERROR line, and
    // the result block lists the code and both streams.
    EXPECT_EQ(log.text(), "[DEBUG] Start to execute `sh " + script + "`.\n" +
                              "[ERROR] Execute `sh` failed: exit status 3.\n" +
                              "[DEBUG] Result of command execution: [return: 3]\nout: to out\n\nerr: to err\n\n");
}

TEST(CommandLive, SplitsTheCommandTextAtSpaces) {
    LogCapture log;
    const auto r = execute("uname -r", {});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.out.empty());
    // The start line joins the command text and the empty argument list with a space, which leaves
    // the trailing space in "`uname -r `".
    EXPECT_EQ(log.text(),
              "[DEBUG] Start to execute `uname -r `.\n"
              "[DEBUG] Result of command execution: [return: 0]\nout: " +
                  r.out + "\nerr: \n\n");
}

// The quiet run logs no start line and no outputs; its failure still shows.
TEST(CommandLive, QuietRunLogsOnlyItsFailure) {
    LogCapture log;
    const auto ok = execute("sh", {"-c", "echo listing"}, lumaport::process::Verbosity::quiet);
    EXPECT_EQ(ok.out, "listing\n");
    EXPECT_EQ(log.text(), "");
    const auto failed = execute("sh", {"-c", "echo listing; exit 2"}, lumaport::process::Verbosity::quiet);
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_EQ(failed.out, "listing\n");
    EXPECT_EQ(log.text(), "[ERROR] Execute `sh` failed: exit status 2.\n");
}

TEST(CommandLive, ProgramThatCannotRunGives999) {
    LogCapture log;
    const auto r = execute("no-such-program-here --flag", {"x"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, 999);
    // The error names only the command text, without its arguments, and gives the errno message.
    EXPECT_EQ(log.text(),
              "[DEBUG] Start to execute `no-such-program-here --flag x`.\n"
              "[ERROR] Execute `no-such-program-here --flag` failed: No such file or directory.\n"
              "[DEBUG] Result of command execution: [return: 999]\nout: \nerr: \n\n");
}

TEST(CommandLive, ChildEndedBySignalGivesMinusOne) {
    TempDir dir;
    const std::string script = dir.write("s.sh", "echo before\nkill -9 $$\n");
    LogCapture log(1);
    const auto r = execute("sh", {script});
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.out, "before\n");
    // With this capture only the ERROR line is expected; the DEBUG lines seen above do not appear.
    EXPECT_EQ(log.text(), "[ERROR] Execute `sh` failed: signal: killed.\n");
}

TEST(CommandLive, LargeOutputOnBothStreamsDoesNotHang) {
    TempDir dir;
    // The watchdog kills the whole group should the runner stop reading one
    // pipe, so a fault shows as a failure instead of a hang.
    const std::string script = dir.write("s.sh",
                                         "( sleep 20; kill -9 0 ) >/dev/null 2>&1 &\nw=$!\n"
                                         "i=0\nwhile [ $i -lt 4 ]; do\n"
                                         "  head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                                         "  head -c 300000 /dev/zero | tr '\\0' o\n"
                                         "  i=$((i+1))\ndone\nkill $w\n");
    // Each stream gets 4 × 300000 = 1200000 bytes, far more than a pipe buffer holds. This passes
    // only while kOutputLimit is at least 1200000.
    const auto r = execute("sh", {script});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string(1200000, 'o'));
    EXPECT_EQ(r.err, std::string(1200000, 'e'));
}

TEST(CommandLive, ChildGetsNullInputCleanSignalsAndNoInheritedDescriptors) {
    // A descriptor opened without close-on-exec, a blocked and an ignored
    // signal: none of them may reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t savedMask;
    ::pthread_sigmask(SIG_BLOCK, &block, &savedMask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedAction {};
    ::sigaction(SIGUSR2, &ignore, &savedAction);

    // Prints what the child's fd 0 points to, the descriptors it has open, and its blocked and
    // ignored signal masks.
    const std::string probe =
        "readlink /proc/self/fd/0; ls /proc/self/fd | tr '\\n' ' '; echo; grep -E '^Sig(Blk|Ign)' /proc/self/status";
    // Descriptor 3 is the directory that ls opens to list /proc/self/fd. The leaky descriptor must
    // not appear, and both masks must be empty.
    const std::string expected = "/dev/null\n0 1 2 3 \nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
    // Both runs happen while the mask and the handler are changed. The parent's state is restored
    // before the checks, so a failing check cannot leave it altered.
    const auto viaExecute = execute("sh", {"-c", probe});
    const std::string viaRuncmd = runcmd(probe);

    ::sigaction(SIGUSR2, &savedAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::close(leaky);
    EXPECT_EQ(viaExecute.out, expected);
    EXPECT_EQ(viaRuncmd, expected);
}

TEST(CommandLive, ExecuteStartsANewProcessGroupAndRuncmdStaysInOurs) {
    // Reads the shell's own pid and process group from its /proc stat entry.
    const std::string probe = "read -r pid _ _ _ pgrp _ < /proc/$$/stat; echo $pid $pgrp";
    const auto r = execute("sh", {"-c", probe});
    const std::string pid = r.out.substr(0, r.out.find(' '));
    // Under execute, the shell leads its own group, so both numbers match.
    EXPECT_EQ(r.out, pid + " " + pid + "\n");
    const std::string own = runcmd(probe);
    EXPECT_EQ(own.substr(own.find(' ') + 1), std::to_string(::getpgrp()) + "\n");
}

TEST(CommandLive, RuncmdGivesOutputOnlyOnSuccess) {
    LogCapture log;
    EXPECT_EQ(runcmd("echo word"), "word\n");
    EXPECT_EQ(runcmd("echo partial; echo oops >&2; exit 1"), "");
    // The output written before the failure is dropped, and the log names the whole shell line.
    EXPECT_EQ(log.text(), "[ERROR] Execute `echo partial; echo oops >&2; exit 1` failed: exit status 1.\n");
}

// A pipeline whose last member outlives the shell keeps the pipes open: the
// limit must end the whole group, not wait for the pipes to close.
TEST(CommandLive, RuncmdWithinEndsALineThatOutlivesItsLimit) {
    using lumaport::process::runcmdWithin;
    using namespace std::chrono_literals;
    LogCapture log;
    EXPECT_EQ(runcmdWithin("echo word", 10s), "word\n");
    EXPECT_EQ(runcmdWithin("echo partial; exit 1", 10s), "");
    const auto start = std::chrono::steady_clock::now();
    // cat keeps the pipe open until sleep ends, so only ending the group returns within the 10 s
    // bound. nullopt marks a line that ran out of time, while a failed line gives an empty string.
    EXPECT_EQ(runcmdWithin("sleep 30 | cat", 200ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(log.text(),
              "[ERROR] Execute `echo partial; exit 1` failed: exit status 1.\n"
              "[ERROR] Execute `sleep 30 | cat` failed: no end within 200 ms.\n");
}

TEST(CommandLive, PathAndCommandTests) {
    TempDir dir;
    dir.write("bin/tool", "#!/bin/sh\n", 0755);
    dir.write("bin/plain", "text\n", 0644);
    std::filesystem::create_directories(dir.file("bin/folder"));
    const std::string regular = dir.write("regular", "x");
    LogCapture log;

    EXPECT_TRUE(pathExists(dir.path().string()));
    EXPECT_FALSE(pathExists(dir.file("missing")));
    EXPECT_EQ(log.text(), "");
    // A missing path gives false without a log line. A path through a regular file is logged at
    // DEBUG with its errno message.
    EXPECT_FALSE(pathExists(regular + "/below"));
    EXPECT_EQ(log.text(), "[DEBUG] Path[" + regular + "/below] check failed: Not a directory.\n");

    const std::string savedPath = ::getenv("PATH");
    ::setenv("PATH", ("/nonexistent:" + dir.file("bin")).c_str(), 1);
    const bool tool = commandExist("tool");
    const bool plain = commandExist("plain");
    const bool folder = commandExist("folder");
    const bool missing = commandExist("missing");
    // Only an executable regular file counts, found either on PATH or given as a direct path.
    const bool direct = commandExist(dir.file("bin/tool"));
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_TRUE(tool);
    EXPECT_FALSE(plain);
    EXPECT_FALSE(folder);
    EXPECT_FALSE(missing);
    EXPECT_TRUE(direct);
}

TEST(CommandLive, QuotedWordReachesTheShellUnchanged) {
    const std::string nasty = "/mnt/a b'c\"$(touch /tmp/x)`d`;e";
    // The quotes, $( ) and backticks must reach printf as literal text, so the output equals the
    // input.
    EXPECT_EQ(runcmd("printf %s " + shellQuote(nasty)), nasty);
}

TEST(CommandLive, OutputBeyondTheLimitIsDroppedAndReported) {
    const std::size_t limit = lumaport::process::kOutputLimit;
    LogCapture log(1);
    // The child writes 10 bytes past the limit and then a line on stderr.
    const auto r = execute("sh", {"-c", "head -c " + std::to_string(limit + 10) + " /dev/zero; echo done >&2"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.size(), limit);
    EXPECT_EQ(r.err, "done\n");
    // Standard output is kept at exactly the limit, stderr is still read in full, and the cut is
    // logged once.
    EXPECT_EQ(log.text(), "[ERROR] Output of `sh` cut at " + std::to_string(limit) + " bytes.\n");
}
