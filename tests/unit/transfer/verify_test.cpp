/*
 * Tests the rsync verify-output parsing. itemizedDifference turns one itemized line into its flags
 * and a path rooted at "/". comparedFiles reads the regular-file count from a "Number of files"
 * line. VerifyCollector takes output in chunks of any size through feed, is closed with
 * endOfOutput, and then answers queries or writes a report readable only by its owner. The order
 * used throughout is feed calls, then endOfOutput, then writeReport and the counters.
 */
#include "transfer/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/files.h"

using namespace lumaport::transfer;
using lumaport::testsupport::readLines;
using lumaport::testsupport::readText;
using lumaport::testsupport::TempDir;

// The flags are the first field, and "*deleting" is a flags value on its own. Paths gain a leading
// "/", and "./" becomes "/". Link arrows stay part of the path. A line with flags but no path, an
// empty line, and rsync's summary lines are not differences.
TEST(Verify, ReadsEveryKindOfItemizedDifferenceAndNothingElse) {
    struct Case {
        const char* line;
        const char* flags;  // nullptr: no difference
        const char* path;
    };
    // In the escaped case, \#011 becomes a tab and \#012 a newline in the returned path.
    const Case cases[] = {
        {"<fc........ var/lib/db", "<fc........", "/var/lib/db"},
        {"<f+++++++++ etc/new file", "<f+++++++++", "/etc/new file"},
        {".f...p..... etc/shadow", ".f...p.....", "/etc/shadow"},
        {".d..t...... ./", ".d..t......", "/"},
        {"cd+++++++++ var/cache/x/", "cd+++++++++", "/var/cache/x/"},
        {"cL+++++++++ etc/localtime -> /usr/share/zoneinfo/UTC", "cL+++++++++",
         "/etc/localtime -> /usr/share/zoneinfo/UTC"},
        {"hf+++++++++ a => b", "hf+++++++++", "/a => b"},
        {"*deleting   var/tmp/stale", "*deleting", "/var/tmp/stale"},
        // rsync's escapes of bytes that are not printable are undone.
        {"<fc........ tmp/a\\#011b\\#012c", "<fc........", "/tmp/a\tb\nc"},
        {"sending incremental file list", nullptr, nullptr},
        {"Number of files: 6 (reg: 4, dir: 2)", nullptr, nullptr},
        {"sent 230 bytes  received 35 bytes  530.00 bytes/sec", nullptr, nullptr},
        {"total size is 20  speedup is 0.08 (DRY RUN)", nullptr, nullptr},
        {"<fc........ ", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // An empty optional means the line is not a difference.
        const auto d = itemizedDifference(c.line);
        if (c.flags == nullptr) {
            EXPECT_FALSE(d);
        } else {
            ASSERT_TRUE(d);
            EXPECT_EQ(d->flags, c.flags);
            EXPECT_EQ(d->path, c.path);
        }
    }
}

// Thousands separators are dropped, whether commas or dots. A breakdown without "reg:" counts 0. A
// line without a breakdown gives its total. Other "Number of ..." lines return nullopt.
TEST(Verify, CountsTheRegularFilesCompared) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> files;
    };
    const Case cases[] = {
        {"Number of files: 6 (reg: 4, dir: 2)", 4},
        {"Number of files: 1,234,567 (reg: 1,000,001, dir: 234,566)", 1000001},
        {"Number of files: 1.234 (reg: 1.200, dir: 34)", 1200},
        {"Number of files: 1 (dir: 1)", 0},
        // Older rsync gives no breakdown.
        {"Number of files: 812", 812},
        {"Number of created files: 1 (reg: 1)", std::nullopt},
        {"Number of regular files transferred: 2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(comparedFiles(c.line), c.files);
    }
}

TEST(Verify, ReportHoldsEachDifferenceWhateverTheChunksAndOnlyRootMayReadIt) {
    TempDir dir;
    VerifyCollector found(dir.file(""));
    // A 70 KiB line of x's sits between real entries. It must be flagged as overlong without
    // swallowing the line after it.
    const std::string output =
        "sending incremental file list\n*deleting   old\n<fc........ a\\#011tab\n"
        "Number of files: 9 (reg: 7, dir: 2)\n" +
        std::string(70 * 1024, 'x') + "\n<f.s....... back\\slash";
    // Line ends fall inside chunks and between them.
    for (std::size_t at = 0; at < output.size(); at += 5) {
        // Five-byte pieces put line ends both inside chunks and exactly at chunk boundaries.
        found.feed(std::string_view(output).substr(at, 5));
    }
    found.endOfOutput();
    ASSERT_TRUE(found.writeReport());

    EXPECT_EQ(found.differences(), 3u);
    EXPECT_EQ(found.files(), 7u);
    // The long line sets overlongLine and adds no difference, so three differences remain.
    EXPECT_TRUE(found.overlongLine());
    EXPECT_EQ(found.firstPaths(), (std::vector<std::string>{"/old", "/a\ttab", "/back\\slash"}));
    // In the report file a tab is written as \t and a backslash as \\, while firstPaths keeps the
    // raw characters.
    EXPECT_EQ(readText(dir.file(kVerifyReport)),
              "*deleting\t/old\n<fc........\t/a\\ttab\n<f.s.......\t/back\\\\slash\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(kVerifyReport).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the report remains in the folder after writing, with no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("")), {}), 1) << "temporary files left";
}

TEST(Verify, LongReportIsCutWithTheFullCountFirst) {
    TempDir dir;
    // An earlier report, and a link planted where the temporary file goes.
    lumaport::testsupport::writeText(dir.file(kVerifyReport), "old\n");
    // A link sits at the temporary name, pointing at a file that does not exist.
    std::filesystem::create_symlink(dir.file("elsewhere"), dir.file(".verify-report.txt.tmp"));
    VerifyCollector found(dir.file(""));
    // Five more entries than the listing limit. The header states the full count, 10005 here.
    for (std::size_t i = 0; i < kVerifyListed + 5; ++i) {
        found.feed("<fc........ f" + std::to_string(i) + "\n");
    }
    found.endOfOutput();
    ASSERT_TRUE(found.writeReport());

    const auto lines = readLines(dir.file(kVerifyReport));
    ASSERT_EQ(lines.size(), kVerifyListed + 1);
    // The header line comes first, then the first kVerifyListed entries in input order, f0 through
    // f9999.
    EXPECT_EQ(lines[0], "# 10005 differences; the first 10000 are listed");
    EXPECT_EQ(lines[1], "<fc........\t/f0");
    EXPECT_EQ(lines.back(), "<fc........\t/f9999");
    // The link's target was never created, so the planted link was not followed. The old report is
    // replaced entirely.
    EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere")));
}

// Only rsync's closing statistics prove that the output was read to its
// end; anything short of them gives no verdict.
TEST(Verify, AVerdictNeedsTheClosingStatisticsAndNoLineTooLong) {
    // A complete closing block: the file count, sizes, the sent and received line, and the final
    // "total size is" line.
    const std::string stats =
        "Number of files: 9 (reg: 7, dir: 2)\nTotal file size: 20 bytes\n\n"
        "sent 230 bytes  received 35 bytes  530.00 bytes/sec\ntotal size is 20  speedup is 0.08 (DRY RUN)\n";
    struct Case {
        const char* what;
        std::string output;
        bool statistics;
        bool overlong;
        bool everyEntry;
    };
    // statisticsRead needs both the "Number of files" count and the final "total size is" line.
    // Either one alone, or output cut anywhere before the end, gives no verdict. An overlong line
    // still lets the statistics be read but is reported. A count without a breakdown sets
    // countsEveryEntry.
    const Case cases[] = {
        {"complete", "<fc........ a\n" + stats, true, false, false},
        {"nothing at all", "", false, false, false},
        {"ended before the statistics", "sending incremental file list\n<fc........ a\n", false, false, false},
        {"ended inside them", stats.substr(0, stats.find("sent")), false, false, false},
        {"a closing line without the count", "total size is 20  speedup is 0.08 (DRY RUN)\n", false, false, false},
        {"a line too long", std::string(70 * 1024, 'x') + "\n" + stats, true, true, false},
        {"older rsync counts every entry", "Number of files: 812\ntotal size is 20  speedup is 0.08 (DRY RUN)", true,
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        VerifyCollector found(dir.file(""));
        found.feed(c.output);
        found.endOfOutput();
        EXPECT_EQ(found.statisticsRead(), c.statistics);
        EXPECT_EQ(found.overlongLine(), c.overlong);
        EXPECT_EQ(found.countsEveryEntry(), c.everyEntry);
    }
}

// The cut report copies what the collector wrote, from its own descriptor:
// the temporary's name may point elsewhere by then.
TEST(Verify, CutReportIsCopiedFromTheDescriptorNotTheName) {
    // One entry over the limit, so the report is cut and its body is copied from the temporary
    // file.
    TempDir dir;
    VerifyCollector found(dir.file(""));
    for (std::size_t i = 0; i < kVerifyListed + 1; ++i) {
        found.feed("<fc........ f" + std::to_string(i) + "\n");
    }
    found.endOfOutput();
    const auto body = dir.file(".verify-report.body.tmp");
    // The body temporary is swapped for different content after feeding and before writing.
    std::filesystem::remove(body);
    lumaport::testsupport::writeText(body, "<fc........\t/forged\n");
    ASSERT_TRUE(found.writeReport());
    const auto lines = readLines(dir.file(kVerifyReport));
    ASSERT_EQ(lines.size(), kVerifyListed + 1);
    // The first listed entry is still f0, which shows the copy came from the collector's open
    // descriptor and not from the file now at that name.
    EXPECT_EQ(lines[1], "<fc........\t/f0");
}
