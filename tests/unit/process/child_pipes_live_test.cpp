#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "process/child_pipes.h"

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

// Under a user-mode emulator the spawn's exec failure reaches the child
// only (it runs as a plain fork): this needs the real kernel.
TEST(SpawnPipedLive, ProgramThatCannotStartGivesItsErrno) {
    PipedChild child;
    EXPECT_EQ(spawnPiped({"no-such-program-for-lumaport"}, Group::own, child), ENOENT);
    EXPECT_FALSE(child.out.valid());
    EXPECT_FALSE(child.err.valid());
}

}  // namespace
}  // namespace lumaport::process
