#include "process/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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

TEST(ShellQuote, MakesOneWordOfAnyText) {
    EXPECT_EQ(shellQuote("/data"), "'/data'");
    EXPECT_EQ(shellQuote("/mnt/it's $(x)"), "'/mnt/it'\\''s $(x)'");
}
