#include "process/child_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lumaport::process {
namespace {

std::string readAll(int fd) {
    std::string text;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// A client started with a closed standard stream gets its first pipe at that
// number; the child's set-up puts /dev/null and the pipes on 0, 1 and 2 and
// must not overwrite an end it still needs.
TEST(SpawnPiped, PipeEndsStayAboveTheStandardDescriptors) {
    const int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(savedIn, 0);
    ::close(0);
    PipedChild child;
    const int failure = spawnPiped({"sh", "-c", "echo out; echo err >&2; readlink /proc/self/fd/0"}, Group::own, child);
    ::dup2(savedIn, 0);
    ::close(savedIn);
    ASSERT_EQ(failure, 0);
    EXPECT_GE(child.out.get(), 3);
    EXPECT_GE(child.err.get(), 3);
    EXPECT_EQ(readAll(child.out.get()), "out\n/dev/null\n");
    EXPECT_EQ(readAll(child.err.get()), "err\n");
    int status = 0;
    ASSERT_EQ(waitChild(child.pid, status), 0);
    EXPECT_EQ(describeEnd(status).exitCode, 0);
}

// Live: under a user-mode emulator the spawn's exec failure reaches the
// child only (it runs as a plain fork), so this needs the real kernel.
TEST(SpawnPipedLive, ProgramThatCannotStartGivesItsErrno) {
    PipedChild child;
    EXPECT_EQ(spawnPiped({"no-such-program-for-lumaport"}, Group::own, child), ENOENT);
    EXPECT_FALSE(child.out.valid());
    EXPECT_FALSE(child.err.valid());
}

// Both runners word a child's end this way in their log lines.
TEST(DescribeEnd, WordsExitStatusesAndSignals) {
    struct Case {
        int status;
        int exitCode;
        const char* failure;
    };
    const Case cases[] = {
        {0, 0, ""},
        {3 << 8, 3, "exit status 3"},
        {255 << 8, 255, "exit status 255"},
        {SIGKILL, -1, "signal: killed"},
        {SIGTERM, -1, "signal: terminated"},
        {SIGSEGV | 0x80, -1, "signal: segmentation fault"},  // with a core dump
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        const ChildEnd end = describeEnd(c.status);
        EXPECT_EQ(end.exitCode, c.exitCode);
        EXPECT_EQ(end.failure, c.failure);
    }
}

}  // namespace
}  // namespace lumaport::process
