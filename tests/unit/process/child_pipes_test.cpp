#include "process/child_pipes.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace lumaport::process {
namespace {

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
