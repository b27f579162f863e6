/*
 * Checks startup when the file-system size cannot be measured: the size lines in the log must
 * report 0 and then a failure, and gFsSize must drop to 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloudapi/cloud_api.h"
#include "config/files.h"
#include "config/state.h"
#include "config/tree.h"
#include "inspect/state.h"
#include "inspect/system_facts.h"
#include "main/startup.h"
#include "process/command.h"
#include "process/state.h"
#include "support/program_dir.h"
#include "support/startup.h"
#include "transport/http.h"
#include "transport/state.h"

namespace lumaport::run {
namespace {

using testsupport::StartupTest;
namespace fs = std::filesystem;

// Runs du.
class StartupSizeLive : public StartupTest {};

TEST_F(StartupSizeLive, AnUnmeasurableRootLeavesTheSizeUnknown) {
    // Without the exclude list beside the program, du cannot measure.
    gFsSize = 1;
    std::string logFile;
    gForceClean = false;
    initClient(logFile);
    const auto log = startupLog(logFile);
    // The two size lines sit just before the last line of the startup log.
    const std::vector<std::string> sizeLines(log.end() - 3, log.end() - 1);
    EXPECT_EQ(sizeLines,
              (std::vector<std::string>{"[INFO]  The size of fs is 0", "[INFO]  get size of file system failed"}));
    EXPECT_EQ(gFsSize.load(), 0);
}

}  // namespace
}  // namespace lumaport::run
