#include "main/status_command.h"

#include <gtest/gtest.h>

#include "support/files.h"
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
    EXPECT_EQ(summarizeStatus(running, true), "lumaport " + std::string(kVersion) +
                                                  ", process 4321: migrate, mode 0\n"
                                                  "State: running\n"
                                                  "Stage: sync, pass 2 of 3\n"
                                                  "Copy: 45% (1.0 MiB of 4.0 GiB), 2.0 MiB/s, about 00:02:03 left\n"
                                                  "Started: 2019-03-07T13:05:09Z, updated: 2019-03-07T13:07:09Z\n");
    EXPECT_NE(summarizeStatus(running, false).find("State: ended without a final status (killed or crashed)\n"),
              std::string::npos);

    config::Tree stopped = running;
    stopped["State"] = "stopped";
    stopped["ExitCode"] = 6;
    stopped["Message"] = "Files transmission stopped.";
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
    EXPECT_EQ(showStatus(dir.file("")), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No migration has run from this directory.\n");
}
