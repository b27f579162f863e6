/*
 * Tests encodeMetrics, which turns a StatusFields record into the Prometheus text format, and
 * metricsPath, which finds where that file goes. finishedRun gives a complete record whose
 * encoding is pinned line by line. The other tests change it to check several rules. Families such
 * as state, stage and verdict get one sample per known value, with 1 on the current one. Unset
 * fields drop their whole family. Label values are escaped. KiB and percent fields come out as
 * bytes and ratios.
 */
#include "record/metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/version.h"

using namespace lumaport::record;
namespace config = lumaport::config;
using lumaport::testsupport::kVersion;

namespace {

// A complete record of an ended migration, with every optional member set, so that every family
// the encoder knows for an ended run shows up below.
StatusFields finishedRun() {
    StatusFields f;
    f.pid = 42;
    f.version = "2.1.3";
    f.kind = "migrate";
    f.mode = 0;
    f.stage = "done";
    f.state = "success";
    f.exitCode = 0;
    f.message = "Migrate successfully.";
    f.pass = 2;
    f.passes = 2;
    // Progress is kept as a percentage; 100 is encoded as the ratio 1.
    f.progress = 100;
    // Sizes are kept in KiB and encoded in bytes: 2048 KiB gives 2097152 and 4096 KiB gives
    // 4194304.
    f.transmittedKiB = 2048;
    f.totalKiB = 4096;
    // Times are UTC strings that are encoded as epoch seconds: this one gives 1551963909, and the
    // update an hour later gives 1551967509.
    f.startedAt = "2019-03-07T13:05:09Z";
    f.updatedAt = "2019-03-07T14:05:09Z";
    // One of identical, differs and failed; this one gets the 1 and the other two get 0.
    f.verify = "differs";
    f.verifyDifferences = 3;
    f.verifyFiles = 1200;
    f.verifySeconds = 12.5;
    f.downtimeSeconds = 61.2;
    f.lastPassSeconds = 30.1;
    return f;
}

}  // namespace

// Pins the whole text: the order of the families, their HELP and TYPE lines, and one sample per
// known state and stage. Decimals such as 61.2 and 30.1 are printed as they are stored.
TEST(MetricsEncoding, AFinishedRunInTheTextFormat) {
    EXPECT_EQ(encodeMetrics(finishedRun()),
              "# HELP lumaport_run_info The program's version and the kind of run (migrate, stage1 to stage3, clean).\n"
              "# TYPE lumaport_run_info gauge\n"
              "lumaport_run_info{version=\"2.1.3\",kind=\"migrate\"} 1\n"
              "# HELP lumaport_state The run's state: 1 for the current one, 0 for the others.\n"
              "# TYPE lumaport_state gauge\n"
              "lumaport_state{state=\"running\"} 0\n"
              "lumaport_state{state=\"success\"} 1\n"
              "lumaport_state{state=\"failed\"} 0\n"
              "lumaport_state{state=\"stopped\"} 0\n"
              "# HELP lumaport_stage The run's stage: 1 for the current one, 0 for the others.\n"
              "# TYPE lumaport_stage gauge\n"
              "lumaport_stage{stage=\"precheck\"} 0\n"
              "lumaport_stage{stage=\"wait\"} 0\n"
              "lumaport_stage{stage=\"init\"} 0\n"
              "lumaport_stage{stage=\"sync\"} 0\n"
              "lumaport_stage{stage=\"verify\"} 0\n"
              "lumaport_stage{stage=\"reconfigure\"} 0\n"
              "lumaport_stage{stage=\"release\"} 0\n"
              "lumaport_stage{stage=\"done\"} 1\n"
              "# HELP lumaport_progress_ratio The copy's progress, from 0 to 1.\n"
              "# TYPE lumaport_progress_ratio gauge\n"
              "lumaport_progress_ratio 1\n"
              "# HELP lumaport_copy_transmitted_bytes Bytes the target has received in this pass.\n"
              "# TYPE lumaport_copy_transmitted_bytes gauge\n"
              "lumaport_copy_transmitted_bytes 2097152\n"
              "# HELP lumaport_copy_size_bytes Bytes in use on the source, the amount the copy expects to move.\n"
              "# TYPE lumaport_copy_size_bytes gauge\n"
              "lumaport_copy_size_bytes 4194304\n"
              "# HELP lumaport_copy_pass The copy pass running or last run, from 1.\n"
              "# TYPE lumaport_copy_pass gauge\n"
              "lumaport_copy_pass 2\n"
              "# HELP lumaport_copy_passes The copy passes this run makes.\n"
              "# TYPE lumaport_copy_passes gauge\n"
              "lumaport_copy_passes 2\n"
              "# HELP lumaport_exit_code The status the run ended with (0: success).\n"
              "# TYPE lumaport_exit_code gauge\n"
              "lumaport_exit_code 0\n"
              "# HELP lumaport_downtime_seconds Seconds from the pre-script to the post-script: the services' "
              "downtime.\n"
              "# TYPE lumaport_downtime_seconds gauge\n"
              "lumaport_downtime_seconds 61.2\n"
              "# HELP lumaport_last_pass_seconds Seconds the last of two or more copy passes took.\n"
              "# TYPE lumaport_last_pass_seconds gauge\n"
              "lumaport_last_pass_seconds 30.1\n"
              "# HELP lumaport_verify_verdict The verification's verdict: 1 for the one given, 0 for the others.\n"
              "# TYPE lumaport_verify_verdict gauge\n"
              "lumaport_verify_verdict{verdict=\"identical\"} 0\n"
              "lumaport_verify_verdict{verdict=\"differs\"} 1\n"
              "lumaport_verify_verdict{verdict=\"failed\"} 0\n"
              "# HELP lumaport_verify_differences Files in which the copy differs from the source.\n"
              "# TYPE lumaport_verify_differences gauge\n"
              "lumaport_verify_differences 3\n"
              "# HELP lumaport_verify_files Files the verification compared.\n"
              "# TYPE lumaport_verify_files gauge\n"
              "lumaport_verify_files 1200\n"
              "# HELP lumaport_verify_duration_seconds Seconds the verification took.\n"
              "# TYPE lumaport_verify_duration_seconds gauge\n"
              "lumaport_verify_duration_seconds 12.5\n"
              "# HELP lumaport_start_timestamp_seconds When the run started, in seconds since the epoch.\n"
              "# TYPE lumaport_start_timestamp_seconds gauge\n"
              "lumaport_start_timestamp_seconds 1551963909\n"
              "# HELP lumaport_last_update_timestamp_seconds When the run last recorded its state, in seconds since "
              "the epoch; it stops moving when a run hangs or dies.\n"
              "# TYPE lumaport_last_update_timestamp_seconds gauge\n"
              "lumaport_last_update_timestamp_seconds 1551967509\n");
}

// A run that has just begun has no copy, no verdict and no end yet: those
// families are left out whole, and every sample keeps its HELP and TYPE.
TEST(MetricsEncoding, FamiliesWithoutAValueAreLeftOutWhole) {
    // Only what a run has right after it starts: no kind, mode, copy, verdict or exit code.
    StatusFields f;
    f.pid = 7;
    f.version = kVersion;
    f.stage = "precheck";
    f.state = "running";
    f.startedAt = "2019-03-07T13:05:09Z";
    f.updatedAt = "2019-03-07T13:05:11Z";
    const std::string text = encodeMetrics(f);
    std::set<std::string> described;
    std::set<std::string> sampled;
    std::istringstream in(text);
    // Collects family names from the TYPE lines and from the sample lines, cutting each sample
    // name at its first brace or space.
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            described.insert(line.substr(7, line.find(' ', 7) - 7));
        } else if (line[0] != '#') {
            sampled.insert(line.substr(0, line.find_first_of("{ ")));
        }
    }
    // Equal sets mean that no sample lacks a TYPE line and no TYPE line stands without a sample.
    EXPECT_EQ(sampled, described);
    EXPECT_EQ(sampled,
              (std::set<std::string>{"lumaport_run_info", "lumaport_state", "lumaport_stage",
                                     "lumaport_start_timestamp_seconds", "lumaport_last_update_timestamp_seconds"}));
    // An unset kind is still encoded, as an empty label value.
    EXPECT_NE(text.find("lumaport_run_info{version=\"" + std::string(kVersion) + "\",kind=\"\"} 1\n"),
              std::string::npos);
    // The last line is also ended with a newline.
    EXPECT_EQ(text.back(), '\n');
}

TEST(MetricsEncoding, LabelValuesAreEscaped) {
    StatusFields f = finishedRun();
    f.kind = "a\"b\\c\nd";
    EXPECT_NE(encodeMetrics(f).find("kind=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos);
}

// metricsPath reads Client.Extra.MetricsDir; anything other than a non-empty string there gives no
// metrics file.
TEST(MetricsEncoding, TheFolderComesFromTheClientFileAndAbsentMeansNone) {
    struct Case {
        const char* name;
        config::Tree client;
        std::optional<std::string> path;
    };
    // An absolute folder is used as it is, a relative one is joined to the second argument, and
    // both get lumaport.prom added.
    const Case cases[] = {
        {"absent", {{"Client", {{"Extra", {{"Daemon", false}}}}}}, std::nullopt},
        {"no Extra", {{"Client", {{"Net", {{"Mode", 0}}}}}}, std::nullopt},
        {"empty", {{"Client", {{"Extra", {{"MetricsDir", ""}}}}}}, std::nullopt},
        {"not a string", {{"Client", {{"Extra", {{"MetricsDir", 5}}}}}}, std::nullopt},
        {"Extra not an object", {{"Client", {{"Extra", "x"}}}}, std::nullopt},
        {"absolute", {{"Client", {{"Extra", {{"MetricsDir", "/var/lib/node"}}}}}}, "/var/lib/node/lumaport.prom"},
        {"relative", {{"Client", {{"Extra", {{"MetricsDir", "metrics"}}}}}}, "/opt/migrate/metrics/lumaport.prom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metricsPath(c.client, "/opt/migrate"), c.path);
    }
}

// A copy that is still running: running and sync get the 1, and the rate and remaining-time
// families appear.
TEST(MetricsEncoding, ACopyInProgressInBaseUnits) {
    StatusFields f = finishedRun();
    f.state = "running";
    f.stage = "sync";
    f.exitCode.reset();
    // 37 percent is encoded as lumaport_progress_ratio 0.37.
    f.progress = 37;
    // 12.5 KiB/s times 1024 gives 12800 bytes per second.
    f.rateKiBps = 12.5;
    f.etaSeconds = 246;
    const std::string text = encodeMetrics(f);
    for (const char* sample : {"lumaport_progress_ratio 0.37\n", "lumaport_copy_rate_bytes_per_second 12800\n",
                               "lumaport_copy_remaining_seconds 246\n", "lumaport_state{state=\"running\"} 1\n",
                               "lumaport_stage{stage=\"sync\"} 1\n"}) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample;
    }
    // With no exit code yet, the exit code family is left out entirely.
    EXPECT_EQ(text.find("lumaport_exit_code"), std::string::npos);
}
