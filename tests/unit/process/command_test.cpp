/*
 * Checks that shellQuote wraps text in single quotes and turns each quote inside into '\'' so that
 * the shell reads one word.
 */
#include "process/command.h"

#include <gtest/gtest.h>

#include "process/state.h"
#include "support/capture.h"
#include "support/exit.h"
#include "support/fakes.h"
#include "support/files.h"

using lumaport::process::shellQuote;
using namespace lumaport::testsupport;

TEST(ShellQuote, MakesOneWordOfAnyText) {
    EXPECT_EQ(shellQuote("/data"), "'/data'");
    EXPECT_EQ(shellQuote("/mnt/it's $(x)"), "'/mnt/it'\\''s $(x)'");
}
